// The test runner: isolates the user folders, initialises JUCE on this thread
// (which becomes the message thread) and runs GoogleTest.

#include "TestEnvironment.h"

#include <gtest/gtest.h>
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
    // It leaves with _exit: the browser libraries' process-lifetime allocations are
    // no business of the leak checker of a sanitizer build.
    if (argc >= 2 && juce::String (argv[1]) == "--juce-gtkwebkitfork-child")
        ::_exit (juce_gtkWebkitMain (argc, argv));

    TestEnvironment::isolateUserFolders();
    TestEnvironment::internWindowManagerAtoms();

    // Makes the web view start its helper from this executable, as in the standalone program.
    juce::JUCEApplicationBase::createInstance = &noApplication;

    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;

    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
        TestEnvironment::drainMessageQueue();
    }

    TestEnvironment::removeUserFolders();
    return result;
}
