#pragma once

#include "service/CircuitBreaker.h"
#include "service/SavedCredentials.h"

#include <gtest/gtest.h>

/** Starts each test with no credentials file and no password held anywhere in the process. */
class CredentialsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SavedCredentials::clear();
        CircuitBreaker::recordSuccess(); // the breaker is shared by the whole process
    }

    void TearDown() override
    {
        SavedCredentials::clear();
    }

    static juce::File file()
    {
        return SavedCredentials::getFile();
    }

    static void writeFile (const juce::String& text)
    {
        ASSERT_TRUE (file().getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (file().replaceWithText (text));
    }
};
