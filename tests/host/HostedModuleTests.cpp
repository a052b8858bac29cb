// The built "Loomwave Beta.vst3" loaded the way a host loads it: through JUCE's
// VST3 hosting, from the bundle on disk.

#include "support/TestEnvironment.h"
#include "support/TestWebUiServer.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <cmath>
#include <csignal>
#include <limits>

namespace
{
    // The module binary sits in <bundle>/Contents/<architecture>/.
    const juce::File bundle = juce::File (LOOMWAVE_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();

    std::unique_ptr<juce::PluginDescription> describe()
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle.getFullPathName());

        if (found.size() != 1)
            return {};

        return std::make_unique<juce::PluginDescription> (*found[0]);
    }

    /** The module's editor in a window on the desktop, as a host shows it. */
    std::unique_ptr<juce::DocumentWindow> showEditor (juce::AudioPluginInstance& instance)
    {
        auto window = std::make_unique<juce::DocumentWindow> ("host", juce::Colours::black, 0);
        window->setContentOwned (instance.createEditorIfNeeded(), true);
        window->setVisible (true);
        return window;
    }

    std::unique_ptr<juce::AudioPluginInstance> instantiate (const juce::PluginDescription& description)
    {
        juce::VST3PluginFormat format;
        juce::String error;
        auto instance = format.createInstanceFromDescription (description, 48000.0, 512, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }

    /** An instance of the hosted module whose editor loads the test web UI (with an
        optional query that picks the page's scenario).
    */
    struct InstanceOnTestPage
    {
        explicit InstanceOnTestPage (const juce::String& query = {})
            : webUi ("LOOMWAVE_WEBUI_URL", (page.getOrigin() + query).toRawUTF8())
        {
            if (const auto description = describe())
                instance = instantiate (*description);
        }

        TestWebUiServer page;
        const ScopedEnvironmentVariable webUi;
        std::unique_ptr<juce::AudioPluginInstance> instance;
    };
} // namespace

TEST (HostedModule, HostListShowsTheProductIdentity)
{
    ASSERT_TRUE (bundle.isDirectory()) << bundle.getFullPathName();
    EXPECT_EQ (bundle.getFileName(), "Loomwave Beta.vst3");

    const auto description = describe();
    ASSERT_NE (description, nullptr);

    EXPECT_EQ (description->name, "Loomwave Beta");
    EXPECT_EQ (description->manufacturerName, "Loomwave");
    EXPECT_EQ (description->version, "174.0.0");
    EXPECT_EQ (description->pluginFormatName, "VST3");
    EXPECT_EQ (description->category, "Fx|Generator");
    EXPECT_FALSE (description->isInstrument);
}

TEST (HostedModule, ProcessesAudioAndSilencesNonFiniteSamples)
{
    const auto description = describe();
    ASSERT_NE (description, nullptr);

    auto instance = instantiate (*description);
    ASSERT_NE (instance, nullptr);

    EXPECT_EQ (instance->getName(), "Loomwave Beta");
    EXPECT_DOUBLE_EQ (instance->getTailLengthSeconds(), 2.0);

    instance->setPlayConfigDetails (2, 2, 48000.0, 512);
    instance->prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;

    for (int block = 0; block < 8; ++block)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, 0.25f * std::sin ((float) (i + block * 512) * 0.01f + (float) c));

        buffer.setSample (0, 17, std::numeric_limits<float>::quiet_NaN());
        buffer.setSample (1, 100, std::numeric_limits<float>::infinity());

        const auto input = buffer;
        instance->processBlock (buffer, midi);

        for (int c = 0; c < 2; ++c)
        {
            for (int i = 0; i < 512; ++i)
            {
                const auto in = input.getSample (c, i);
                const auto out = buffer.getSample (c, i);
                ASSERT_TRUE (std::isfinite (out)) << "block " << block << " channel " << c << " sample " << i;

                if (std::isfinite (in))
                    ASSERT_EQ (out, in);
                else
                    ASSERT_EQ (out, 0.0f);
            }
        }
    }

    instance->releaseResources();
}

TEST (HostedModule, StateSurvivesARoundTripBetweenInstances)
{
    const auto description = describe();
    ASSERT_NE (description, nullptr);

    juce::MemoryBlock saved;

    {
        auto first = instantiate (*description);
        ASSERT_NE (first, nullptr);
        first->getStateInformation (saved);
    }

    ASSERT_GT (saved.getSize(), 0u);

    auto second = instantiate (*description);
    ASSERT_NE (second, nullptr);
    second->setStateInformation (saved.getData(), (int) saved.getSize());

    juce::MemoryBlock again;
    second->getStateInformation (again);
    EXPECT_EQ (again, saved); // the first instance is gone, so its id is restored as it was

    // Damaged and empty data are ignored without harm.
    second->setStateInformation (saved.getData(), 3);
    second->setStateInformation (nullptr, 0);
    juce::MemoryBlock afterNoise;
    second->getStateInformation (afterNoise);
    EXPECT_EQ (afterNoise, saved);
}

TEST (HostedModule, EditorShowsTheWebUiAndAnswersItsCalls)
{
    // The path a DAW takes: the module's own web view helper, started from the module.
    InstanceOnTestPage hosted;
    auto& page = hosted.page;
    auto& instance = hosted.instance;
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->hasEditor());

    auto window = showEditor (*instance);
    auto* editor = instance->getActiveEditor();
    ASSERT_NE (editor, nullptr);
    EXPECT_GE (editor->getWidth(), 640);
    EXPECT_GE (editor->getHeight(), 560);

    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return ! page.getReports ("answers").empty(); }, 30000))
        << "the page in the plug-in's editor never answered";

    const auto answers = page.getReports ("answers").front().getProperty ("data", {});
    EXPECT_TRUE (answers.getProperty ("buildVersion", {}).toString().startsWith ("174.0.0+"));

    const auto loaded = page.getReports ("loaded").front().getProperty ("data", {});
    EXPECT_EQ (loaded.getProperty ("loomwaveHost", {}).toString(), "juce");
    EXPECT_EQ (loaded.getProperty ("projectId", {}).toString().length(), 36);

    window = nullptr;
    TestEnvironment::pump (500);
}

TEST (HostedModule, ClosingTheEditorAfterItsHelperEndedLeavesTheHostRunning)
{
    InstanceOnTestPage hosted;
    auto& page = hosted.page;
    auto& instance = hosted.instance;
    ASSERT_NE (instance, nullptr);

    auto window = showEditor (*instance);
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return ! page.getReports ("answers").empty(); }, 30000));

    // The module's web view helper crashes (here: is killed) while the editor is open.
    int killed = 0;

    for (const auto pid : TestEnvironment::findDescendantsWithArgument ("--juce-gtkwebkitfork-child"))
        killed += ::kill (pid, SIGKILL) == 0 ? 1 : 0;

    ASSERT_GE (killed, 1);
    TestEnvironment::pump (1000);

    // The host closes the editor. Nothing is asked of the helper's dead window: this
    // host, like many, has no X error handler that forgives, so an X error would end it.
    window = nullptr;
    TestEnvironment::pump (500);

    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    buffer.clear();
    instance->prepareToPlay (48000.0, 64);
    instance->processBlock (buffer, midi);
    instance->releaseResources();
    SUCCEED() << "the host is still running";
}

TEST (HostedModule, EveryProgramOfEveryProgramListHasAName)
{
    const auto description = describe();
    ASSERT_NE (description, nullptr);
    auto instance = instantiate (*description);
    ASSERT_NE (instance, nullptr);

    // As a validator reads them: every program list of the component's unit info.
    struct Names final : public juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            auto* component = client.getIComponentPtr();
            Steinberg::Vst::IUnitInfo* units = nullptr;

            if (component == nullptr || component->queryInterface (Steinberg::Vst::IUnitInfo::iid, (void**) &units) != Steinberg::kResultOk)
                return;

            for (Steinberg::int32 list = 0; list < units->getProgramListCount(); ++list)
            {
                Steinberg::Vst::ProgramListInfo info {};

                if (units->getProgramListInfo (list, info) != Steinberg::kResultOk)
                    continue;

                for (Steinberg::int32 program = 0; program < info.programCount; ++program)
                {
                    Steinberg::Vst::String128 name {};
                    units->getProgramName (info.id, program, name);
                    names.add (juce::String (juce::CharPointer_UTF16 ((const juce::CharPointer_UTF16::CharType*) name)));
                }
            }

            units->release();
        }

        juce::StringArray names;
    } visitor;

    instance->getExtensions (visitor);

    ASSERT_FALSE (visitor.names.isEmpty()) << "no program list";

    for (const auto& name : visitor.names)
        EXPECT_TRUE (name.isNotEmpty());
}

TEST (HostedModule, TheHostHearsThatTheProjectChangedWhenThePageSavesItsWorkspace)
{
    InstanceOnTestPage hosted ("/?mode=everything"); // this scenario saves a workspace text
    auto& page = hosted.page;
    auto& instance = hosted.instance;
    ASSERT_NE (instance, nullptr);

    // What a host hears through its component handler (VST3's setDirty, here JUCE's host).
    struct Listener final : public juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            if (details.nonParameterStateChanged)
                ++stateChanges;
        }

        std::atomic<int> stateChanges { 0 };
    } listener;

    instance->addListener (&listener);
    TestEnvironment::pump (1500);
    EXPECT_EQ (listener.stateChanges.load(), 0) << "nothing changed yet";

    auto window = showEditor (*instance);

    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return ! page.getReports ("answers").empty(); }, 30000));
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return listener.stateChanges.load() > 0; }, 5000))
        << "the host was never told that the project changed";

    // One save is one announcement, not a flood.
    TestEnvironment::pump (2500);
    EXPECT_LE (listener.stateChanges.load(), 2);

    window = nullptr;
    instance->removeListener (&listener);
    TestEnvironment::pump (500);
}

//==============================================================================
// The page's storage across a restart of the host: this process opens the editor, the
// page keeps a value in its localStorage and a cookie, the host saves the project; a new
// process opens the same project and the page finds both.
namespace
{
    juce::File restartNotes()
    {
        return TestEnvironment::getHome().getChildFile ("restart-notes.txt");
    }

    /** Opens the module's editor on the storage scenario and waits for its report. */
    bool openEditorOnStoragePage (juce::AudioPluginInstance& instance, const juce::String& origin, const juce::String& value,
                                  std::function<bool()> reported)
    {
        const ScopedEnvironmentVariable webUi ("LOOMWAVE_WEBUI_URL", (origin + "/?mode=storage&value=" + value).toRawUTF8());
        auto window = showEditor (instance);
        const auto ok = TestEnvironment::pumpUntil (reported, 30000);
        TestEnvironment::pump (1000); // let WebKit write what the page kept
        window = nullptr;
        TestEnvironment::pump (1500);
        return ok;
    }

    std::vector<juce::File> leftoverHelperFolders()
    {
        std::vector<juce::File> found;

        for (const auto* folder : { ".cache", ".local/share" })
            for (const auto& entry : juce::RangedDirectoryIterator (TestEnvironment::getHome().getChildFile (folder), false, "temp_*", juce::File::findDirectories))
                found.push_back (entry.getFile());

        return found;
    }
} // namespace

TEST (HostedModule, ThePagesStorageAndCookiesOutliveTheHostProcessAndNothingIsLeftPerStart)
{
    if (TestEnvironment::isChildRun())
        return;

    TestWebUiServer page;
    const auto description = describe();
    ASSERT_NE (description, nullptr);

    juce::MemoryBlock project;

    {
        auto instance = instantiate (*description);
        ASSERT_NE (instance, nullptr);
        ASSERT_TRUE (openEditorOnStoragePage (*instance, page.getOrigin(), "first", [&] { return ! page.getReports ("storage").empty(); }));
        instance->getStateInformation (project);
    }

    const auto first = page.getReports ("storage").front().getProperty ("data", {});
    EXPECT_TRUE (first.getProperty ("before", {}).getProperty ("local", {}).isVoid()) << "a fresh profile";

    const auto reportsBefore = page.getReports ("storage").size();
    ASSERT_TRUE (restartNotes().replaceWithText (page.getOrigin() + "\n" + project.toBase64Encoding() + "\n" + juce::String ((int) reportsBefore)));
    const auto output = TestEnvironment::runInNewProcess ("HostedModuleRestarted.*", 90000);
    EXPECT_TRUE (output.contains ("the restarted host opened the project")) << output;

    // The first page the new process showed found what the first process's page kept.
    const auto reports = page.getReports ("storage");
    ASSERT_GT (reports.size(), reportsBefore) << output;
    const auto before = reports[reportsBefore].getProperty ("data", {}).getProperty ("before", {});
    EXPECT_EQ (before.getProperty ("local", {}).toString(), "first");
    EXPECT_EQ (before.getProperty ("cookie", {}).toString(), "loomwave-test=first");

    const auto leftovers = leftoverHelperFolders();
    EXPECT_TRUE (leftovers.empty()) << leftovers.front().getFullPathName();
}

TEST (HostedModuleRestarted, OpensTheSameProjectAgain)
{
    if (! TestEnvironment::isChildRun())
        return;

    const auto notes = juce::StringArray::fromLines (restartNotes().loadFileAsString());
    ASSERT_EQ (notes.size(), 3);
    juce::MemoryBlock project;
    ASSERT_TRUE (project.fromBase64Encoding (notes[1]));

    const auto description = describe();
    ASSERT_NE (description, nullptr);
    auto instance = instantiate (*description);
    ASSERT_NE (instance, nullptr);
    instance->setStateInformation (project.getData(), (int) project.getSize());

    // The page reports to the first process's server, which this one asks.
    const auto reported = [origin = notes[0], earlier = notes[2].getIntValue()] {
        const auto answer = juce::URL (origin + "/reports?kind=storage").readEntireTextStream();
        return juce::JSON::parse (answer).size() > earlier;
    };

    ASSERT_TRUE (openEditorOnStoragePage (*instance, notes[0], "second", reported));
    std::cout << "the restarted host opened the project" << std::endl;
}
