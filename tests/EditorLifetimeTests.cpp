// Closing editors while their background work is still running: bounded waits,
// late jobs that do nothing, nothing left behind. These tests also run in the
// sanitizer build.

#include "common/AsyncWork.h"
#include "editor/NativeBridge.h"
#include "editor/VelmoGeneratorEditor.h"
#include "files/AudioCache.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "support/TestEnvironment.h"
#include "support/TestWebUiServer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

namespace
{
    /** Living processes whose parent is this test process. */
    int countChildProcesses()
    {
        int count = 0;

        for (const auto& process : TestEnvironment::listDescendants())
            count += process.parent == (int) ::getpid() ? 1 : 0;

        return count;
    }

    bool backgroundWorkHasEnded (int timeoutMs)
    {
        return TestEnvironment::pumpUntil ([] {
            return AsyncWork::runningWorkerCount() == 0 && AsyncWork::pendingWebViewJobs() == 0;
        },
                                           timeoutMs);
    }
} // namespace

TEST (EditorLifetime, ClosingWithAProbeAndAFileJobPendingWaitsBoundedAndLateWorkDoesNothing)
{
    TestWebUiServer page;
    page.setHealthDelayMs (2500); // the probe is still waiting when the editor closes
    const ScopedEnvironmentVariable origin ("LOOMWAVE_WEBUI_URL", page.getOrigin().toRawUTF8());

    // A file the page can ask for: its answer comes from a worker and a posted job.
    const auto cached = AudioCache::getAudioCacheFolder().getChildFile ("lifetime.wav");
    juce::MemoryBlock bytes;
    bytes.setSize (4 * 1024 * 1024, true);
    ASSERT_TRUE (cached.replaceWithData (bytes.getData(), bytes.getSize()));

    VelmoGeneratorProcessor processor;
    auto window = std::make_unique<juce::DocumentWindow> ("Loomwave test host", juce::Colours::black, 0);
    auto* editor = dynamic_cast<VelmoGeneratorEditor*> (processor.createEditorIfNeeded());
    window->setContentOwned (editor, true);
    window->setVisible (true);

    ASSERT_TRUE (backgroundWorkHasEnded (2000));

    editor->getRetryProbe().timerCallback(); // a probe thread now waits for "/health"
    EXPECT_EQ (AsyncWork::runningWorkerCount(), 1);

    // Whatever the bridge would send to the page is recorded instead.
    auto delivered = std::make_shared<std::atomic<int>> (0);
    editor->getBridge().setEmitter ([delivered] (const juce::var&) { ++*delivered; });

    // The file job, started through the editor's own bridge with a real call.
    juce::Array<juce::var> args { "lifetime.wav" };
    auto invoke = std::make_unique<juce::DynamicObject>();
    invoke->setProperty ("name", "loadCapturedFile");
    invoke->setProperty ("params", args);
    invoke->setProperty ("resultId", 1);
    editor->getBridge().handleInvoke (juce::var (invoke.release()));

    const auto started = juce::Time::getMillisecondCounter();
    window = nullptr; // destroys the editor
    const auto closeMs = juce::Time::getMillisecondCounter() - started;

    // 120 ms for queued jobs, then at most 1.5 s for the workers, plus the web view's own shutdown.
    EXPECT_LT (closeMs, 4000u);

    // The probe finishes later and posts its job: it must find the editor gone and do nothing.
    EXPECT_TRUE (backgroundWorkHasEnded (8000));
    EXPECT_FALSE (VelmoGeneratorEditor::healthProbeInFlight().load());
    TestEnvironment::pump (200);
    EXPECT_EQ (delivered->load(), 0);

    cached.deleteFile();
}

TEST (EditorLifetime, OpeningAndClosingFiftyTimesLeavesNothingRunning)
{
    TestWebUiServer page;
    const ScopedEnvironmentVariable origin ("LOOMWAVE_WEBUI_URL", page.getOrigin().toRawUTF8());
    VelmoGeneratorProcessor processor;

    const auto childrenBefore = countChildProcesses();

    for (int i = 0; i < 50; ++i)
    {
        auto window = std::make_unique<juce::DocumentWindow> ("Loomwave test host", juce::Colours::black, 0);
        window->setContentOwned (processor.createEditorIfNeeded(), true);
        window->setVisible (true);
        TestEnvironment::pump (20);
        window = nullptr;
        ASSERT_EQ (processor.getActiveEditor(), nullptr);
    }

    EXPECT_TRUE (backgroundWorkHasEnded (10000));
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return countChildProcesses() <= childrenBefore; }, 10000))
        << "web view helper processes left running: " << countChildProcesses() - childrenBefore;
}
