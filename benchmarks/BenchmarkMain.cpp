// The benchmark runner: isolates the user folders (the benchmarks fill the audio
// cache), initialises JUCE on this thread, which becomes the message thread, and
// runs every registered benchmark. Run it under a display (xvfb-run -a): the editor
// benchmark shows a real web view.

#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <unistd.h>

extern "C" int juce_gtkWebkitMain (int argc, const char* const* argv);

namespace
{
    juce::JUCEApplicationBase* noApplication()
    {
        return nullptr;
    }
} // namespace

int main (int argc, char** argv)
{
    // The web view's helper process is this executable started again with this flag.
    if (argc >= 2 && juce::String (argv[1]) == "--juce-gtkwebkitfork-child")
        ::_exit (juce_gtkWebkitMain (argc, argv));

    TestEnvironment::isolateUserFolders();
    TestEnvironment::internWindowManagerAtoms();

    // Makes the web view start its helper from this executable.
    juce::JUCEApplicationBase::createInstance = &noApplication;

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
