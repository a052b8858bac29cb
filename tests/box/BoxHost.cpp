// A small VST3 host for the installed package, run inside a minimal Debian tree that
// holds nothing but the package and what it declares. It loads a VST3 bundle the way a
// DAW does (JUCE's VST3 hosting), plays a tone through it on an audio thread of its own,
// and shows the plug-in's editor in a window, until it is stopped (SIGTERM or SIGINT) or
// its time is up. The last line it prints says how much audio went through and whether
// every sample came out as it went in; the exit status is 0 only then.
//
//   LoomwaveBoxHost <bundle.vst3> [seconds]

#include "support/TestEnvironment.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <iostream>

namespace
{
    std::atomic<bool> stopRequested { false };

    extern "C" void requestStop (int)
    {
        stopRequested = true;
    }

    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    /** Plays a tone through the plug-in at the pace of a real audio device and compares
        every sample that comes out with the one that went in.
    */
    class AudioThread final : public juce::Thread
    {
    public:
        explicit AudioThread (juce::AudioPluginInstance& p)
            : juce::Thread ("box host audio"),
              plugin (p)
        {
        }

        ~AudioThread() override { stopThread (2000); }

        void run() override
        {
            juce::AudioBuffer<float> buffer (2, blockSize), input (2, blockSize);
            juce::MidiBuffer midi;
            const auto blockMs = 1000.0 * blockSize / sampleRate;
            auto next = juce::Time::getMillisecondCounterHiRes();
            juce::int64 position = 0;

            while (! threadShouldExit())
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        input.setSample (c, i, 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * (double) (position + i) / sampleRate));

                buffer.makeCopyOf (input, true);
                plugin.processBlock (buffer, midi);
                midi.clear();

                bool same = true;

                for (int c = 0; c < 2 && same; ++c)
                    for (int i = 0; i < blockSize && same; ++i)
                        same = juce::exactlyEqual (buffer.getSample (c, i), input.getSample (c, i));

                ++blocks;
                changedBlocks += same ? 0 : 1;
                position += blockSize;

                next += blockMs;
                const auto wait = next - juce::Time::getMillisecondCounterHiRes();

                if (wait > 0)
                    juce::Thread::sleep ((int) wait);
            }
        }

        std::atomic<juce::int64> blocks { 0 }, changedBlocks { 0 };

    private:
        juce::AudioPluginInstance& plugin;
    };

    int fail (const juce::String& why)
    {
        std::cout << "box host: " << why << std::endl;
        return 1;
    }
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        return fail ("usage: LoomwaveBoxHost <bundle.vst3> [seconds]");

    const juce::File bundle (juce::String::fromUTF8 (argv[1]));
    const auto seconds = argc > 2 ? juce::String (argv[2]).getIntValue() : 0;

    std::signal (SIGTERM, requestStop);
    std::signal (SIGINT, requestStop);

    // Xvfb has no window manager: the atoms one would create, for JUCE to find.
    TestEnvironment::internWindowManagerAtoms();
    const juce::ScopedJuceInitialiser_GUI juce;

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());

    if (found.size() != 1)
        return fail ("no plug-in in " + bundle.getFullPathName());

    juce::String error;
    auto plugin = format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);

    if (plugin == nullptr)
        return fail ("could not load " + bundle.getFullPathName() + ": " + error);

    std::cout << "box host: loaded " << found[0]->name << " " << found[0]->version << " by "
              << found[0]->manufacturerName << std::endl;

    plugin->setPlayConfigDetails (2, 2, sampleRate, blockSize);
    plugin->prepareToPlay (sampleRate, blockSize);

    std::unique_ptr<juce::DocumentWindow> window;

    if (plugin->hasEditor())
    {
        window = std::make_unique<juce::DocumentWindow> ("Loomwave box host", juce::Colours::black, 0);
        window->setContentOwned (plugin->createEditorIfNeeded(), true);
        window->setTopLeftPosition (0, 0);
        window->setVisible (true);
    }

    AudioThread audio (*plugin);
    audio.startThread (juce::Thread::Priority::high);

    const auto started = juce::Time::getMillisecondCounter();

    while (! stopRequested && (seconds <= 0 || juce::Time::getMillisecondCounter() - started < (juce::uint32) seconds * 1000))
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    audio.stopThread (2000);
    window = nullptr;
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    plugin->releaseResources();
    plugin = nullptr;

    const auto blocks = audio.blocks.load(), changed = audio.changedBlocks.load();
    std::cout << "box host: audio " << blocks << " blocks, " << changed << " changed" << std::endl;
    return blocks > 0 && changed == 0 ? 0 : 1;
}
