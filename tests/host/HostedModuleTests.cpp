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

    std::unique_ptr<juce::AudioPluginInstance> instantiate (const juce::PluginDescription& description)
    {
        juce::VST3PluginFormat format;
        juce::String error;
        auto instance = format.createInstanceFromDescription (description, 48000.0, 512, error);
        EXPECT_TRUE (error.isEmpty()) << error;
        return instance;
    }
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
    TestWebUiServer page;
    const ScopedEnvironmentVariable origin ("LOOMWAVE_WEBUI_URL", page.getOrigin().toRawUTF8());

    const auto description = describe();
    ASSERT_NE (description, nullptr);
    auto instance = instantiate (*description);
    ASSERT_NE (instance, nullptr);
    ASSERT_TRUE (instance->hasEditor());

    auto window = std::make_unique<juce::DocumentWindow> ("host", juce::Colours::black, 0);
    auto* editor = instance->createEditorIfNeeded();
    ASSERT_NE (editor, nullptr);
    EXPECT_GE (editor->getWidth(), 640);
    EXPECT_GE (editor->getHeight(), 560);
    window->setContentOwned (editor, true);
    window->setVisible (true);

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
    TestWebUiServer page;
    const ScopedEnvironmentVariable origin ("LOOMWAVE_WEBUI_URL", page.getOrigin().toRawUTF8());

    const auto description = describe();
    ASSERT_NE (description, nullptr);
    auto instance = instantiate (*description);
    ASSERT_NE (instance, nullptr);

    auto window = std::make_unique<juce::DocumentWindow> ("host", juce::Colours::black, 0);
    window->setContentOwned (instance->createEditorIfNeeded(), true);
    window->setVisible (true);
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
    TestWebUiServer page; // the "everything" scenario saves a workspace text
    const ScopedEnvironmentVariable origin ("LOOMWAVE_WEBUI_URL", (page.getOrigin() + "/?mode=everything").toRawUTF8());

    const auto description = describe();
    ASSERT_NE (description, nullptr);
    auto instance = instantiate (*description);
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

    auto window = std::make_unique<juce::DocumentWindow> ("host", juce::Colours::black, 0);
    window->setContentOwned (instance->createEditorIfNeeded(), true);
    window->setVisible (true);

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
