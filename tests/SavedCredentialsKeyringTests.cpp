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

    /** Calls one of the page's native functions; its immediate answer as compact JSON text. */
    juce::String callPage (VelmoGeneratorProcessor& processor, const juce::String& name)
    {
        const auto editor = std::make_unique<juce::Component>();
        const auto table = NativeFunctionTable::make ({ processor, editor.get(), std::make_shared<std::atomic<bool>> (true) });
        RecordingCompletion done;

        for (const auto& entry : table)
            if (entry.name.toString() == name)
                entry.body ({}, done.get());

        EXPECT_EQ (done.calls(), 1) << name;
        return juce::JSON::toString (done.value(), true);
    }

    /** Signs in with the saved credentials through the page and waits for the session. */
    bool signInWithSavedCredentials (VelmoGeneratorProcessor& processor, const juce::String& serverUrl)
    {
        processor.getServiceClient().setServerUrl (serverUrl);

        if (callPage (processor, "loginWithSavedCredentials") != R"({"success": true})")
            return false;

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

    // A new instance finds the password through the store.
    VelmoGeneratorProcessor reopened;
    ASSERT_TRUE (reopened.getAccount().waitForStoreCalls (20000));
    EXPECT_EQ (reopened.getAccount().getSavedCredentials().username, "ann");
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

    VelmoGeneratorProcessor reopened;
    ASSERT_TRUE (reopened.getAccount().waitForStoreCalls (20000));
    EXPECT_EQ (reopened.getAccount().getSavedCredentials().username, "");
    EXPECT_EQ (reopened.getAccount().getSavedCredentials().password, "");
    EXPECT_EQ (callPage (reopened, "getSavedCredentials"), "null");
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
