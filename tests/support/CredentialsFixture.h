#pragma once

#include "platform/SecretStore.h"
#include "service/CircuitBreaker.h"
#include "service/SavedCredentials.h"

#include <gtest/gtest.h>

/** Starts each test with no credentials file, no removal owed to the credential store,
    and no password held anywhere in the process.
*/
class CredentialsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        forgetEverything();
        CircuitBreaker::recordSuccess(); // the breaker is shared by the whole process
    }

    void TearDown() override
    {
        forgetEverything();
    }

    static void forgetEverything()
    {
        loomwave::platform::SecretStore::Cancellation cancellation;
        loomwave::platform::SecretStore::remove (cancellation);
        SavedCredentials::remove();
        SavedCredentials::forgetStaleStoreEntry();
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
