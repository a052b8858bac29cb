// How long the editor takes from opening to the page's first answered native call,
// next to a bare juce::WebBrowserComponent with one native function showing the same
// page from the same loopback server in the same run (the baseline, run first). The
// page calls getBuildVersion as soon as it runs and reports the answer to its server;
// the time is taken when the report arrives. Needs a display (xvfb-run -a).

#include "editor/BuildInfo.h"
#include "editor/VelmoGeneratorEditor.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "support/TestEnvironment.h"
#include "support/TestWebUiServer.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
    using Clock = std::chrono::steady_clock;
    constexpr int answerTimeoutMs = 30000;

    double bareSecondsToFirstAnswer = 0.0;

    /** Shows a component in a window, as a host does, until destroyed. */
    struct Window
    {
        explicit Window (juce::Component* content, bool owned)
            : window ("Loomwave benchmark host", juce::Colours::black, 0)
        {
            if (owned)
                window.setContentOwned (content, true);
            else
                window.setContentNonOwned (content, true);

            window.setVisible (true);
        }

        juce::DocumentWindow window;
    };

    /** Runs the message loop until the page's report arrived; the seconds it took. */
    double waitForFirstAnswer (TestWebUiServer& page, Clock::time_point start)
    {
        if (! TestEnvironment::pumpUntil ([&] { return ! page.getReports ("first-answer").empty(); }, answerTimeoutMs))
            return -1.0;

        return std::chrono::duration<double> (Clock::now() - start).count();
    }

    void bareWebViewFirstAnswer (benchmark::State& state)
    {
        double seconds = 0.0;

        for (auto _ : state)
        {
            TestWebUiServer page;
            const auto start = Clock::now();

            auto browser = std::make_unique<juce::WebBrowserComponent> (
                juce::WebBrowserComponent::Options {}
                    .withNativeIntegrationEnabled()
                    .withNativeFunction ("getBuildVersion", [] (const juce::Array<juce::var>&, auto complete) { complete (BuildInfo::getBuildVersion()); }));

            browser->setSize (992, 840);
            const Window window (browser.get(), false);
            browser->goToURL (page.getOrigin() + "/?mode=first");

            const auto taken = waitForFirstAnswer (page, start);
            browser.reset();
            TestEnvironment::pump (300);

            if (taken < 0.0)
            {
                state.SkipWithError ("the bare web view's page never answered");
                return;
            }

            seconds += taken;
        }

        bareSecondsToFirstAnswer = seconds / (double) state.iterations();
        state.counters["ms"] = bareSecondsToFirstAnswer * 1000.0;
    }

    void editorFirstAnswer (benchmark::State& state)
    {
        double seconds = 0.0;

        for (auto _ : state)
        {
            TestWebUiServer page;
            const ScopedEnvironmentVariable origin ("LOOMWAVE_WEBUI_URL", (page.getOrigin() + "/?mode=first").toRawUTF8());
            VelmoGeneratorProcessor processor;
            const auto start = Clock::now();

            double taken = -1.0;

            {
                const Window window (processor.createEditorIfNeeded(), true);
                taken = waitForFirstAnswer (page, start);
            }

            TestEnvironment::pump (300);

            if (taken < 0.0)
            {
                state.SkipWithError ("the editor's page never answered");
                return;
            }

            seconds += taken;
        }

        const auto mean = seconds / (double) state.iterations();
        state.counters["ms"] = mean * 1000.0;

        if (bareSecondsToFirstAnswer > 0.0)
            state.counters["x_bare"] = mean / bareSecondsToFirstAnswer;
    }
} // namespace

BENCHMARK (bareWebViewFirstAnswer)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (editorFirstAnswer)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();
