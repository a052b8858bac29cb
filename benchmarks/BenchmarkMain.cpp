// The benchmark runner: isolates the user folders (the benchmarks fill the audio
// cache), initialises JUCE on this thread, which becomes the message thread, and
// runs every registered benchmark.

#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

int main (int argc, char** argv)
{
    TestEnvironment::isolateUserFolders();

    ::benchmark::Initialize (&argc, argv);

    if (::benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    {
        juce::ScopedJuceInitialiser_GUI juce;
        ::benchmark::RunSpecifiedBenchmarks();
        TestEnvironment::drainMessageQueue();
    }

    ::benchmark::Shutdown();
    TestEnvironment::removeUserFolders();
    return 0;
}
