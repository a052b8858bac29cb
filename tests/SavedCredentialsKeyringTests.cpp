// Saved credentials against real credential stores: a Secret Service (gnome-keyring
// in a private D-Bus session, started by tests/scripts/with-secret-service.sh) with
// an unlocked keyring, with a locked one and with none, and no Secret Service at all.
// The store is checked both through the plug-in's own SecretStore and by asking the
// service over D-Bus; "after a restart" is a new process of this test program.

#include "editor/NativeFunctionTable.h"
#include "platform/SecretStore.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "service/CircuitBreaker.h"
#include "service/SavedCredentials.h"
#include "support/CredentialsFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
    namespace SecretStore = loomwave::platform::SecretStore;

    const juce::String nameOnlyLayout = "{\r\n  \"username\": \"ann\"\r\n}";
    const juce::String withPasswordLayout = "{\r\n  \"username\": \"ann\",\r\n  \"password\": \"s3cret\"\r\n}";

    constexpr const char* loginUrlVariable = "LOOMWAVE_TEST_LOGIN_URL";
    constexpr const char* expectedFileVariable = "LOOMWAVE_TEST_EXPECTED_FILE";
    constexpr const char* childPassed = "restarted process: all checks passed";

    TestHttpServer::Response answerLogin (const TestHttpServer::Request& request)
    {
        const auto body = juce::JSON::parse (request.bodyText());

        if (request.path == "/api/login" && body.getProperty ("username", {}).toString() == "ann"
            && body.getProperty ("password", {}).toString() == "s3cret")
            return TestHttpServer::Response::json (R"({"success":true,"sessionId":"session-ann","username":"Ann A.","credits":7})");

        return TestHttpServer::Response::json (R"({"success":false,"error":"Invalid username or password"})", 401);
    }

    /** Calls one of the page's native functions; its answer as compact JSON text. An answer
        that waits for the credential store (a sign-in's look-up) is waited for.
    */
    juce::String callPage (VelmoGeneratorProcessor& processor, const juce::String& name)
    {
        const auto editor = std::make_unique<juce::Component>();
        const auto table = NativeFunctionTable::make ({ processor, editor.get(), std::make_shared<std::atomic<bool>> (true) });
        RecordingCompletion done;

        for (const auto& entry : table)
            if (entry.name.toString() == name)
                entry.body ({}, done.get());

        if (name == "loginWithSavedCredentials")
        {
            EXPECT_TRUE (done.waitFor (4 * AccountSession::storeTimeoutMs)) << name;
        }

        EXPECT_EQ (done.calls(), 1) << name;
        EXPECT_TRUE (done.onMessageThread()) << name;
        return juce::JSON::toString (done.value(), true);
    }

    /** Signs in with the saved credentials through the page and waits for the session. */
    bool signInWithSavedCredentials (VelmoGeneratorProcessor& processor, const juce::String& serverUrl)
    {
        processor.getServiceClient().setServerUrl (serverUrl);

        if (const auto answer = callPage (processor, "loginWithSavedCredentials"); answer != R"({"success": true})")
        {
            ADD_FAILURE() << "the sign-in answered " << answer;
            return false;
        }

        return TestEnvironment::pumpUntil ([&] { return processor.getServiceClient().hasSession(); },
                                           4 * AccountSession::storeTimeoutMs + 10000);
    }

    int permissionsOf (const juce::File& file)
    {
        struct stat info
        {};
        return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
    }

    juce::uint32 millisecondsTaken (const std::function<void()>& work)
    {
        const auto start = juce::Time::getMillisecondCounter();
        work();
        return juce::Time::getMillisecondCounter() - start;
    }

    /** Runs gdbus against the Secret Service; its output, or nullopt when it failed. */
    std::optional<juce::String> callService (const juce::String& objectPath, const juce::String& method, const juce::StringArray& arguments)
    {
        juce::StringArray command { "gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                                    "--object-path", objectPath, "--method", method };
        command.addArray (arguments);

        juce::ChildProcess gdbus;

        if (! gdbus.start (command))
            return std::nullopt;

        const auto output = gdbus.readAllProcessOutput();

        if (gdbus.getExitCode() != 0 || ! output.startsWith ("("))
            return std::nullopt;

        return output;
    }

    /** The plug-in's items as the Secret Service lists them (unlocked ones), asked
        over D-Bus by another program; nullopt when the service could not be asked.
    */
    std::optional<int> countItemsInService (const juce::String& username = {})
    {
        juce::String attributes = "{'application': 'Loomwave'";

        if (username.isNotEmpty())
            attributes << ", 'username': '" << username << "'";

        attributes << "}";

        // "([objectpath '/org/freedesktop/secrets/collection/login/1'], @ao [])": unlocked, then locked.
        const auto output = callService ("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems", { attributes });

        if (! output.has_value())
            return std::nullopt;

        const auto unlocked = output->upToFirstOccurrenceOf ("]", false, false);
        int count = 0;

        for (int i = unlocked.indexOf ("'/"); i >= 0; i = unlocked.indexOf (i + 1, "'/"))
            ++count;

        return count;
    }

    /** Starts this program again, as a host restarted later would start, and lets it sign in
        with what it finds; expectedFile is the file's text it must find before and after.
    */
    void expectARestartedProcessSignsIn (const TestHttpServer& server, const juce::String& expectedFile)
    {
        const ScopedEnvironmentVariable loginUrl (loginUrlVariable, server.getBaseUrl().toRawUTF8());
        const ScopedEnvironmentVariable expected (expectedFileVariable, expectedFile.toRawUTF8());

        const auto output = TestEnvironment::runInNewProcess ("SavedCredentialsRestarted.*", 4 * AccountSession::storeTimeoutMs + 60000);
        EXPECT_TRUE (output.contains (childPassed)) << output;
    }

    class SavedCredentialsKeyring : public CredentialsFixture
    {
    protected:
        void SetUp() override
        {
            if (std::getenv ("LOOMWAVE_TEST_SECRET_SERVICE") == nullptr
                || juce::String (std::getenv ("LOOMWAVE_TEST_SECRET_SERVICE")) != "unlocked")
                GTEST_SKIP() << "needs the unlocked keyring of tests/scripts/with-secret-service.sh unlocked";

            // Without a default collection every store would ask for a new keyring through a prompt.
            const auto alias = callService ("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", { "default" });
            ASSERT_TRUE (alias.has_value()) << "the Secret Service could not be asked over D-Bus";
            ASSERT_FALSE (alias->contains ("'/'")) << "the Secret Service has no default collection: " << *alias;

            CredentialsFixture::SetUp();
            ASSERT_EQ (countItemsInService(), std::optional<int> (0));
        }

        /** The password is in the real store, not in this process's memory. */
        static void expectStoredPassword (const juce::String& username, const juce::String& expected)
        {
            EXPECT_EQ (countItemsInService (username), std::optional<int> (1));

            SecretStore::Cancellation cancellation;
            juce::String password;
            EXPECT_EQ (SecretStore::lookup (username, password, cancellation), SecretStore::LookupOutcome::found);
            EXPECT_EQ (password, expected);
        }
    };

    class SavedCredentialsUnreadyStore : public CredentialsFixture
    {};

    class SavedCredentialsLockedKeyring : public CredentialsFixture
    {
    protected:
        void SetUp() override
        {
            if (juce::SystemStats::getEnvironmentVariable ("LOOMWAVE_TEST_SECRET_SERVICE", {}) != "locked")
                GTEST_SKIP() << "needs the locked keyring of tests/scripts/with-secret-service.sh locked";

            // Without a display the prompter cannot start, and the keyring dismisses every prompt at once.
            if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty())
                GTEST_SKIP() << "an unlock prompt needs a display: run under xvfb-run, as scripts/test.sh does";

            CredentialsFixture::SetUp();
        }
    };

    /** What a host does with every plug-in while it scans: build it, restore a state,
        prepare and play it, release it.
    */
    void scanLikeAHost (VelmoGeneratorProcessor& processor)
    {
        juce::ValueTree document ("VelmoGen");
        document.setProperty ("schemaVersion", 2, nullptr);
        juce::MemoryOutputStream bytes;
        document.writeToStream (bytes);
        processor.setStateInformation (bytes.getData(), (int) bytes.getDataSize());

        processor.prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> block (2, 512);
        block.clear();
        juce::MidiBuffer midi;
        processor.processBlock (block, midi);
        processor.releaseResources();
    }
    class SavedCredentialsRestarted : public ::testing::Test
    {};
} // namespace

//==============================================================================
TEST_F (SavedCredentialsKeyring, ASignInPutsThePasswordInTheStoreAndOnlyTheNameInTheFile)
{
    TestHttpServer server (answerLogin);

    {
        VelmoGeneratorProcessor processor;
        processor.getServiceClient().setServerUrl (server.getBaseUrl());
        processor.getAccount().startLogin ("ann", "s3cret");

        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] {
            return processor.getAccount().getLoggedInUsername().isNotEmpty() && file().loadFileAsString() == nameOnlyLayout;
        },
                                                 20000))
            << file().loadFileAsString();

        EXPECT_EQ (processor.getAccount().getCredits(), 7);
    }

    EXPECT_EQ (file().loadFileAsString(), nameOnlyLayout);
    EXPECT_EQ (permissionsOf (file()), 0600);
    expectStoredPassword ("ann", "s3cret");

    // A new instance finds the password through the store, once its page asks.
    VelmoGeneratorProcessor reopened;
    EXPECT_EQ (reopened.getAccount().getSavedCredentials().username, "ann");
    EXPECT_EQ (reopened.getAccount().getSavedCredentials().password, "");
    EXPECT_EQ (callPage (reopened, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
    ASSERT_TRUE (reopened.getAccount().waitForStoreCalls (20000));
    EXPECT_EQ (reopened.getAccount().getSavedCredentials().password, "s3cret");
    EXPECT_EQ (callPage (reopened, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
}

TEST_F (SavedCredentialsKeyring, AnOlderFileHasItsPasswordMovedIntoTheStoreAndItComesBackAfterARestart)
{
    TestHttpServer server (answerLogin);
    writeFile (R"({"username": "ann", "password": "s3cret"})");

    {
        VelmoGeneratorProcessor processor;
        EXPECT_EQ (processor.getAccount().getSavedCredentials().username, "ann");
        EXPECT_EQ (processor.getAccount().getSavedCredentials().password, "s3cret");

        // Moved when the page first asks for the saved login, not before.
        ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
        EXPECT_EQ (countItemsInService(), std::optional<int> (0));
        EXPECT_EQ (callPage (processor, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
        ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
    }

    EXPECT_EQ (file().loadFileAsString(), nameOnlyLayout);
    EXPECT_EQ (permissionsOf (file()), 0600);
    expectStoredPassword ("ann", "s3cret");

    expectARestartedProcessSignsIn (server, nameOnlyLayout);
}

TEST_F (SavedCredentialsKeyring, TheStoreHoldsOneEntryAndClearingRemovesIt)
{
    writeFile (R"({"username": "ann", "password": "s3cret"})");
    VelmoGeneratorProcessor processor;
    callPage (processor, "getSavedCredentials");
    ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
    expectStoredPassword ("ann", "s3cret");

    // Another user replaces the entry rather than adding one.
    processor.getAccount().saveCredentials ("bob", "hunter2");
    ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
    EXPECT_EQ (countItemsInService(), std::optional<int> (1));
    expectStoredPassword ("bob", "hunter2");

    SecretStore::Cancellation cancellation;
    juce::String password;
    EXPECT_EQ (SecretStore::lookup ("ann", password, cancellation), SecretStore::LookupOutcome::notFound);

    EXPECT_EQ (callPage (processor, "clearSavedCredentials"), "true");
    EXPECT_FALSE (file().exists());
    ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
    EXPECT_EQ (countItemsInService(), std::optional<int> (0));
    EXPECT_EQ (SecretStore::lookup ("bob", password, cancellation), SecretStore::LookupOutcome::notFound);
    EXPECT_FALSE (file().exists());
    EXPECT_FALSE (SavedCredentials::hasStaleStoreEntry()) << "the store confirmed the removal";

    VelmoGeneratorProcessor reopened;
    EXPECT_EQ (reopened.getAccount().getSavedCredentials().username, "");
    EXPECT_EQ (reopened.getAccount().getSavedCredentials().password, "");
    EXPECT_EQ (callPage (reopened, "getSavedCredentials"), "null");
}

TEST_F (SavedCredentialsKeyring, ARemovalCutShortIsMadeByTheNextInstanceAllowedToAskTheStore)
{
    TestHttpServer server (answerLogin);

    {
        VelmoGeneratorProcessor processor;
        processor.getServiceClient().setServerUrl (server.getBaseUrl());
        processor.getAccount().startLogin ("ann", "s3cret");
        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return file().loadFileAsString() == nameOnlyLayout; }, 20000));
        ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
        expectStoredPassword ("ann", "s3cret");

        // The instance is being removed as the user clears: the store's removal is cut short.
        processor.getAccount().cancelStoreCalls();
        EXPECT_EQ (callPage (processor, "clearSavedCredentials"), "true");
        ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
    }

    EXPECT_FALSE (file().exists());
    EXPECT_EQ (countItemsInService ("ann"), std::optional<int> (1)) << "the removal was not cut short";
    EXPECT_TRUE (SavedCredentials::hasStaleStoreEntry());

    // Later (here, or in a process started after a restart): building an instance asks the
    // store nothing; its page's first ask makes the owed removal.
    const auto callsBefore = SecretStore::getActivity().started;
    VelmoGeneratorProcessor later;
    EXPECT_EQ (SecretStore::getActivity().started, callsBefore);
    EXPECT_EQ (countItemsInService ("ann"), std::optional<int> (1));

    EXPECT_EQ (callPage (later, "getSavedCredentials"), "null");
    ASSERT_TRUE (later.getAccount().waitForStoreCalls (20000));
    EXPECT_EQ (countItemsInService(), std::optional<int> (0));
    EXPECT_FALSE (SavedCredentials::hasStaleStoreEntry());
}

TEST_F (SavedCredentialsKeyring, ALoginSavedAfterAClearKeepsItsPasswordWhenTheOwedRemovalComesDue)
{
    TestHttpServer server (answerLogin);
    ASSERT_TRUE (SavedCredentials::noteStaleStoreEntry()); // a clear whose removal was cut short

    {
        VelmoGeneratorProcessor processor;
        processor.getServiceClient().setServerUrl (server.getBaseUrl());
        processor.getAccount().startLogin ("ann", "s3cret");
        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return file().loadFileAsString() == nameOnlyLayout; }, 20000));
        ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
    }

    // The entry is the new login's: nothing is owed any more, and nothing removes it.
    EXPECT_FALSE (SavedCredentials::hasStaleStoreEntry());

    VelmoGeneratorProcessor later;
    EXPECT_EQ (callPage (later, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
    ASSERT_TRUE (later.getAccount().waitForStoreCalls (20000));
    EXPECT_EQ (later.getAccount().getSavedCredentials().password, "s3cret");
    expectStoredPassword ("ann", "s3cret");
}

//==============================================================================
// With no Secret Service at all (the main run), and with a keyring that is locked or
// missing (run again by with-secret-service.sh): a store that never answers.

TEST_F (SavedCredentialsUnreadyStore, TheHostIsNeverHeldUpAndThePasswordIsNeverLost)
{
    TestHttpServer server (answerLogin);
    writeFile (R"({"username": "ann", "password": "s3cret"})");

    juce::ValueTree document ("VelmoGen");
    document.setProperty ("schemaVersion", 2, nullptr);
    juce::MemoryOutputStream bytes;
    document.writeToStream (bytes);

    std::unique_ptr<VelmoGeneratorProcessor> processor;

    // A generous bound: a store call waits up to several seconds; none may happen here.
    EXPECT_LT (millisecondsTaken ([&] { processor = std::make_unique<VelmoGeneratorProcessor>(); }), 1000u);
    EXPECT_LT (millisecondsTaken ([&] { processor->setStateInformation (bytes.getData(), (int) bytes.getDataSize()); }), 1000u);

    EXPECT_EQ (callPage (*processor, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
    ASSERT_TRUE (signInWithSavedCredentials (*processor, server.getBaseUrl()));

    // Closing while the sign-in's own store call may still be waiting for the store.
    EXPECT_LT (millisecondsTaken ([&] { processor.reset(); }), 2000u);

    EXPECT_EQ (file().loadFileAsString(), withPasswordLayout) << "no store kept the password, so the file must";
    EXPECT_EQ (permissionsOf (file()), 0600);

    expectARestartedProcessSignsIn (server, withPasswordLayout);
}

TEST_F (SavedCredentialsUnreadyStore, ASignInWhosePasswordLookUpFailsAnswersThatNoLoginIsSaved)
{
    TestHttpServer server (answerLogin);
    writeFile (nameOnlyLayout); // the password would be in the store, which gives nothing

    VelmoGeneratorProcessor processor;
    processor.getServiceClient().setServerUrl (server.getBaseUrl());

    EXPECT_EQ (callPage (processor, "loginWithSavedCredentials"), R"({"success": false, "error": "No saved credentials"})");
    EXPECT_EQ (server.getRequestCount(), 0);
    EXPECT_FALSE (processor.getServiceClient().hasSession());
    EXPECT_EQ (callPage (processor, "getSavedCredentials"), "null");
}

//==============================================================================
// A locked keyring, whose unlock prompt nobody answers (run by with-secret-service.sh).

TEST_F (SavedCredentialsLockedKeyring, AScanAsksNothingAndRemovingAnInstanceNeverWaitsForAnotherOnesPrompt)
{
    writeFile (withPasswordLayout); // an older file: the page's first ask moves it into the store
    const auto callsBefore = SecretStore::getActivity().started;

    auto first = std::make_unique<VelmoGeneratorProcessor>();
    auto second = std::make_unique<VelmoGeneratorProcessor>();
    scanLikeAHost (*first);
    scanLikeAHost (*second);

    EXPECT_EQ (SecretStore::getActivity().started, callsBefore) << "a scan asked the store";
    EXPECT_EQ (first->getNumRunningWorkers() + second->getNumRunningWorkers(), 0);

    // The first instance's page asks: storing the password raises the unlock prompt.
    EXPECT_EQ (callPage (*first, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([] { return SecretStore::getActivity().underWay == 1; }, 10000));

    // The second one's call waits for its turn behind that prompt.
    EXPECT_EQ (callPage (*second, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([] { return SecretStore::getActivity().waiting == 1; }, 10000));

    // Removing the second instance does not wait for the first one's prompt, which stays
    // open for up to AccountSession::storeTimeoutMs.
    EXPECT_LT (millisecondsTaken ([&] { second.reset(); }), 1000u);
    EXPECT_EQ (SecretStore::getActivity().waiting, 0);
    EXPECT_EQ (SecretStore::getActivity().underWay, 1) << "the prompt was over before the removal: the bound above shows nothing";

    // The first one's own prompt is cut short when it goes.
    EXPECT_LT (millisecondsTaken ([&] { first.reset(); }), 2000u);
    EXPECT_EQ (SecretStore::getActivity().underWay, 0);
    EXPECT_EQ (file().loadFileAsString(), withPasswordLayout) << "no store kept the password, so the file must";
}

TEST_F (SavedCredentialsLockedKeyring, ASignInWhoseLookUpRunsOutOfTimeAnswersThatNoLoginIsSaved)
{
    TestHttpServer server (answerLogin);

    // Another instance's unlock prompt is open...
    writeFile (withPasswordLayout);
    VelmoGeneratorProcessor other;
    callPage (other, "getSavedCredentials");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([] { return SecretStore::getActivity().underWay == 1; }, 10000));

    // ...when this one, whose password is in the store, signs in.
    writeFile (nameOnlyLayout);
    VelmoGeneratorProcessor processor;
    processor.getServiceClient().setServerUrl (server.getBaseUrl());

    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_EQ (callPage (processor, "loginWithSavedCredentials"), R"({"success": false, "error": "No saved credentials"})");
    EXPECT_GE (juce::Time::getMillisecondCounter() - start, (juce::uint32) AccountSession::storeTimeoutMs / 2)
        << "answered before the look-up could have run out of time";
    EXPECT_EQ (server.getRequestCount(), 0);
    EXPECT_FALSE (processor.getServiceClient().hasSession());
}

//==============================================================================
// Run only as the restarted process of the tests above.

TEST_F (SavedCredentialsRestarted, FindsTheSavedPasswordAndSignsIn)
{
    if (! TestEnvironment::isChildRun())
        GTEST_SKIP() << "runs only in a process started by another test";

    const auto expectedFile = juce::SystemStats::getEnvironmentVariable (expectedFileVariable, {});
    EXPECT_EQ (SavedCredentials::getFile().loadFileAsString(), expectedFile);

    VelmoGeneratorProcessor processor;
    ASSERT_TRUE (signInWithSavedCredentials (processor, juce::SystemStats::getEnvironmentVariable (loginUrlVariable, {})));
    ASSERT_TRUE (processor.getAccount().waitForStoreCalls (4 * AccountSession::storeTimeoutMs));

    EXPECT_EQ (processor.getAccount().getSavedCredentials().password, "s3cret");
    EXPECT_EQ (SavedCredentials::getFile().loadFileAsString(), expectedFile);

    if (! ::testing::Test::HasFailure())
        std::cout << childPassed << std::endl;
}
