// Saved credentials with a real Secret Service (gnome-keyring in a private D-Bus
// session, started by tests/scripts/with-secret-service.sh). The store is checked
// both through the plug-in's own SecretStore and by asking the service directly.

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

    const juce::String savedLayout = "{\r\n  \"username\": \"ann\"\r\n}";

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

    int permissionsOf (const juce::File& file)
    {
        struct stat info {};
        return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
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

    class SavedCredentialsKeyring : public CredentialsFixture
    {
    protected:
        void SetUp() override
        {
            if (std::getenv ("LOOMWAVE_TEST_SECRET_SERVICE") == nullptr)
                GTEST_SKIP() << "needs the Secret Service started by tests/scripts/with-secret-service.sh";

            // Without a default collection every store would ask for a new keyring through a prompt.
            const auto alias = callService ("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", { "default" });
            ASSERT_TRUE (alias.has_value()) << "the Secret Service could not be asked over D-Bus";
            ASSERT_FALSE (alias->contains ("'/'")) << "the Secret Service has no default collection: " << *alias;

            CredentialsFixture::SetUp();
            ASSERT_TRUE (SecretStore::isBackedBySystemStore()) << "the Secret Service did not answer";
            ASSERT_EQ (countItemsInService(), std::optional<int> (0));
        }

        /** The password is in the real store, not in this process's memory. */
        static void expectStoredPassword (const juce::String& username, const juce::String& expected)
        {
            EXPECT_EQ (countItemsInService (username), std::optional<int> (1));

            juce::String password;
            EXPECT_EQ (SecretStore::lookup (username, password), SecretStore::Result::ok);
            EXPECT_TRUE (SecretStore::isBackedBySystemStore());
            EXPECT_EQ (password, expected);
        }
    };
} // namespace

TEST_F (SavedCredentialsKeyring, ASignInPutsThePasswordInTheStoreAndOnlyTheNameInTheFile)
{
    TestHttpServer server (answerLogin);

    {
        VelmoGeneratorProcessor processor;
        processor.getServiceClient().setServerUrl (server.getBaseUrl());
        processor.startLogin ("ann", "s3cret");

        ASSERT_TRUE (TestEnvironment::pumpUntil ([&]
        {
            return processor.getLoggedInUsername().isNotEmpty() && file().loadFileAsString() == savedLayout;
        }, 20000)) << file().loadFileAsString();

        EXPECT_EQ (processor.getCredits(), 7);
    }

    EXPECT_EQ (file().loadFileAsString(), savedLayout);
    EXPECT_EQ (permissionsOf (file()), 0600);
    expectStoredPassword ("ann", "s3cret");

    // A new instance finds the password through the store.
    VelmoGeneratorProcessor reopened;
    EXPECT_EQ (reopened.getSavedCredentials().username, "ann");
    EXPECT_EQ (reopened.getSavedCredentials().password, "s3cret");
    EXPECT_EQ (callPage (reopened, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
}

TEST_F (SavedCredentialsKeyring, AnOlderFileHasItsPasswordMovedIntoTheStore)
{
    writeFile (R"({"username": "ann", "password": "s3cret"})");

    {
        VelmoGeneratorProcessor processor;
        EXPECT_EQ (processor.getSavedCredentials().username, "ann");
        EXPECT_EQ (processor.getSavedCredentials().password, "s3cret");
    }

    EXPECT_EQ (file().loadFileAsString(), savedLayout);
    EXPECT_EQ (permissionsOf (file()), 0600);
    expectStoredPassword ("ann", "s3cret");

    VelmoGeneratorProcessor reopened;
    EXPECT_EQ (callPage (reopened, "getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
}

TEST_F (SavedCredentialsKeyring, TheStoreHoldsOneEntryAndClearingRemovesIt)
{
    writeFile (R"({"username": "ann", "password": "s3cret"})");
    VelmoGeneratorProcessor processor;
    expectStoredPassword ("ann", "s3cret");

    // Another user replaces the entry rather than adding one.
    processor.saveCredentials ("bob", "hunter2");
    EXPECT_EQ (countItemsInService(), std::optional<int> (1));
    expectStoredPassword ("bob", "hunter2");

    juce::String password;
    EXPECT_EQ (SecretStore::lookup ("ann", password), SecretStore::Result::notFound);

    EXPECT_EQ (callPage (processor, "clearSavedCredentials"), "true");
    EXPECT_EQ (countItemsInService(), std::optional<int> (0));
    EXPECT_EQ (SecretStore::lookup ("bob", password), SecretStore::Result::notFound);
    EXPECT_FALSE (file().exists());

    VelmoGeneratorProcessor reopened;
    EXPECT_EQ (reopened.getSavedCredentials().username, "");
    EXPECT_EQ (reopened.getSavedCredentials().password, "");
    EXPECT_EQ (callPage (reopened, "getSavedCredentials"), "null");
}
