// Runner of the hosted-module tests: JUCE on this thread, then GoogleTest.

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

int main (int argc, char** argv)
{
    TestEnvironment::isolateUserFolders();
    TestEnvironment::internWindowManagerAtoms();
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
