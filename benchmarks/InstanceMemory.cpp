// Resident memory per plug-in instance, as a host sees it: the built "Loomwave Beta.vst3"
// loaded through JUCE's VST3 hosting, N instances prepared at 48 and at 96 kHz and
// played for a moment, with no editor. Goal: at most 2 MiB per instance.
//
//   xvfb-run -a build/benchmarks/LoomwaveInstanceMemory [instances] [path/to/Loomwave Beta.vst3]
//
// Each rate is measured in a process of its own (this program started again), so that
// what one round freed cannot hide what the next one takes. In that process the baseline
// is measured first: the same host with nothing loaded, then with the module loaded and
// one instance prepared and played (the module's code, JUCE's own statics, the message
// thread: paid once, not per instance). Then N more instances are created, prepared and
// played, and the report gives the resident growth divided by N.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <unistd.h>

namespace
{
    constexpr const char* childFlag = "--measure";
    constexpr int blockSize = 512;
    constexpr double goalMiB = 2.0;

    double residentMiB()
    {
        // /proc/self/statm: total and resident size, in pages.
        long total = 0, resident = 0;

        if (auto* statm = std::fopen ("/proc/self/statm", "r"))
        {
            if (std::fscanf (statm, "%ld %ld", &total, &resident) != 2)
                resident = 0;

            std::fclose (statm);
        }

        return (double) resident * (double) ::sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
    }

    std::unique_ptr<juce::AudioPluginInstance> load (juce::VST3PluginFormat& format, const juce::PluginDescription& description,
                                                     double sampleRate)
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (description, sampleRate, blockSize, error);

        if (instance == nullptr)
            return nullptr;

        // As a host starts playing: prepare, then a second of audio with sound in it.
        instance->prepareToPlay (sampleRate, blockSize);
        juce::AudioBuffer<float> block (juce::jmax (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), blockSize);
        juce::MidiBuffer midi;

        for (int i = 0; i < (int) sampleRate / blockSize; ++i)
        {
            for (int c = 0; c < block.getNumChannels(); ++c)
                for (int s = 0; s < blockSize; ++s)
                    block.setSample (c, s, 0.25f * std::sin ((float) (i * blockSize + s) * 0.03f));

            instance->processBlock (block, midi);
        }

        return instance;
    }

    /** One rate in this process: prints "rate hostAlone baseline withAll instances". */
    int measure (const juce::File& bundle, double sampleRate, int numInstances)
    {
        const auto hostAlone = residentMiB();

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle.getFullPathName());

        if (found.size() != 1)
        {
            std::fprintf (stderr, "no single plug-in in %s\n", bundle.getFullPathName().toRawUTF8());
            return 1;
        }

        std::vector<std::unique_ptr<juce::AudioPluginInstance>> instances;
        instances.push_back (load (format, *found[0], sampleRate));

        if (instances.back() == nullptr)
            return 1;

        const auto baseline = residentMiB();

        for (int i = 0; i < numInstances; ++i)
        {
            instances.push_back (load (format, *found[0], sampleRate));

            if (instances.back() == nullptr)
                return 1;
        }

        const auto withAll = residentMiB();
        std::printf ("%.0f %.2f %.2f %.2f %d\n", sampleRate, hostAlone, baseline, withAll, numInstances);
        std::fflush (stdout);

        for (auto& instance : instances)
            instance->releaseResources();

        instances.clear();
        return 0;
    }

    juce::File defaultBundle()
    {
        // The module binary sits in <bundle>/Contents/<architecture>/.
        return juce::File (LOOMWAVE_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory();
    }
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    if (argc >= 5 && juce::String (argv[1]) == childFlag)
        return measure (juce::File (juce::String::fromUTF8 (argv[2])), juce::String (argv[3]).getDoubleValue(), juce::String (argv[4]).getIntValue());

    const auto numInstances = argc >= 2 ? juce::jmax (1, juce::String (argv[1]).getIntValue()) : 16;
    const auto bundle = argc >= 3 ? juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[2])) : defaultBundle();

    // The instances keep their files (credentials, cache) in a home of their own.
    const auto home = juce::File::createTempFile ("loomwave-memory");
    home.createDirectory();
    ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    std::printf ("%s, %d instances each, no editor\n\n", bundle.getFullPathName().toRawUTF8(), numInstances);
    std::printf ("%8s  %12s  %12s  %14s  %14s\n", "rate", "host alone", "baseline", "N more", "per instance");

    auto failed = false;

    for (const auto rate : { 48000.0, 96000.0 })
    {
        juce::ChildProcess child;
        const juce::StringArray command { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                          childFlag, bundle.getFullPathName(), juce::String (rate), juce::String (numInstances) };

        if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        {
            std::printf ("could not start the measuring process\n");
            return 1;
        }

        const auto output = child.readAllProcessOutput().trim();
        const auto fields = juce::StringArray::fromTokens (output, " ", "");

        if (child.getExitCode() != 0 || fields.size() != 5)
        {
            std::printf ("%8.0f  the measuring process failed: %s\n", rate, output.toRawUTF8());
            failed = true;
            continue;
        }

        const auto hostAlone = fields[1].getDoubleValue(), baseline = fields[2].getDoubleValue(), withAll = fields[3].getDoubleValue();
        const auto perInstance = (withAll - baseline) / numInstances;
        std::printf ("%8.0f  %8.1f MiB  %8.1f MiB  %+10.1f MiB  %+10.2f MiB  %s\n", rate, hostAlone, baseline, withAll - baseline,
                     perInstance, perInstance <= goalMiB ? "within the goal" : "over the goal");
        failed = failed || perInstance > goalMiB;
    }

    std::printf ("\nbaseline: the same host with the module loaded and one instance prepared and played;\n"
                 "per instance: the resident growth from there to N more instances, divided by N (goal <= %.0f MiB)\n",
                 goalMiB);

    home.deleteRecursively();
    return failed ? 1 : 0;
}
