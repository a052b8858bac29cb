// Saved credentials and the native sign-in without any credential store (no D-Bus
// session here): the file keeps the password. The sign-in talks to a login
// endpoint on 127.0.0.1.

#include "editor/NativeFunctionTable.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "service/CircuitBreaker.h"
#include "service/SavedCredentials.h"
#include "support/CredentialsFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

namespace
{
    // What a sign-in leaves in the file while no credential store keeps the password.
    const juce::String savedLayout = "{\r\n  \"username\": \"ann\",\r\n  \"password\": \"s3cret\"\r\n}";

    /** A login endpoint that knows one user: "ann" with "s3cret". */
    TestHttpServer::Response answerLogin (const TestHttpServer::Request& request)
    {
        if (request.method != "POST" || request.path != "/api/login")
            return TestHttpServer::Response::json (R"({"success":false,"error":"Unknown endpoint"})", 404);

        const auto body = juce::JSON::parse (request.bodyText());

        if (body.getProperty ("username", {}).toString() == "ann" && body.getProperty ("password", {}).toString() == "s3cret")
            return TestHttpServer::Response::json (R"({"success":true,"sessionId":"session-ann","username":"Ann A.","credits":42})");

        return TestHttpServer::Response::json (R"({"success":false,"error":"Invalid username or password"})", 401);
    }

    /** The page's credential functions, bound to a processor and a live stand-in editor. */
    class Page
    {
    public:
        explicit Page (VelmoGeneratorProcessor& processor)
            : table (NativeFunctionTable::make ({ processor, editor.get(), alive }))
        {
        }

        /** Calls a function that answers at once; the answer as compact JSON text. */
        juce::String call (const juce::String& name)
        {
            RecordingCompletion done;

            for (auto& entry : table)
                if (entry.name.toString() == name)
                    entry.body ({}, done.get());

            EXPECT_EQ (done.calls(), 1) << name << " did not answer exactly once at once";
            return juce::JSON::toString (done.value(), true);
        }

        /** Calls a function whose answer may wait for the credential store, and waits for it. */
        juce::String callAndWait (const juce::String& name)
        {
            RecordingCompletion done;

            for (auto& entry : table)
                if (entry.name.toString() == name)
                    entry.body ({}, done.get());

            EXPECT_TRUE (done.waitFor (4 * AccountSession::storeTimeoutMs)) << name << " did not answer";
            TestEnvironment::pump (50);
            EXPECT_EQ (done.calls(), 1) << name << " answered more than once";
            EXPECT_TRUE (done.onMessageThread()) << name;
            return juce::JSON::toString (done.value(), true);
        }

    private:
        std::unique_ptr<juce::Component> editor = std::make_unique<juce::Component>();
        AsyncWork::Liveness alive = std::make_shared<std::atomic<bool>> (true);
        std::vector<NativeBridge::Entry> table;
    };

    int permissionsOf (const juce::File& file)
    {
        struct stat info
        {};
        return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
    }

    class SavedCredentialsTest : public CredentialsFixture
    {
    protected:
        /** Signs in with what the processor holds and waits until the login job has saved. */
        static void signIn (VelmoGeneratorProcessor& processor, Page& page, TestHttpServer& server)
        {
            processor.getServiceClient().setServerUrl (server.getBaseUrl());
            ASSERT_EQ (page.call ("loginWithSavedCredentials"), R"({"success": true})");

            // The job saves last: the file is replaced, then made private to its owner.
            ASSERT_TRUE (TestEnvironment::pumpUntil ([&] {
                return processor.getAccount().getLoggedInUsername().isNotEmpty() && file().loadFileAsString() == savedLayout
                    && permissionsOf (file()) == 0600;
            },
                                                     20000))
                << file().loadFileAsString() << ", mode " << std::oct << permissionsOf (file());
        }
    };

    class SavedCredentialsFile : public SavedCredentialsTest
    {};
    class SavedCredentialsSignIn : public SavedCredentialsTest
    {};
} // namespace

//==============================================================================
TEST_F (SavedCredentialsFile, WhatTheFileHoldsIsWhatThePageSees)
{
    const juce::String saved = R"({"username": "ann", "hasSavedPassword": true})";
    const juce::String noLogin = R"({"success": false, "error": "No saved credentials"})";

    struct Row
    {
        const char* name;
        const char* content; // nullptr: no file; "/": a folder in its place
        juce::String username, password;
        juce::String firstAnswer, laterAnswer; // getSavedCredentials before and after the store was asked
    };

    // Without a credential store (no D-Bus session here) a password looked up is never found.
    const Row rows[] = {
        { "no file", nullptr, "", "", "null", "null" },
        { "a user name only", R"({"username": "ann"})", "ann", "", saved, "null" },
        { "an older file with the password", R"({"username": "ann", "password": "s3cret"})", "ann", "s3cret", saved, saved },
        { "a password only", R"({"password": "s3cret"})", "", "s3cret", "null", "null" },
        { "other properties", R"({"username": "ann", "theme": "dark"})", "ann", "", saved, "null" },
        { "an array", R"(["ann", "s3cret"])", "", "", "null", "null" },
        { "not JSON", "username=ann\npassword=s3cret", "", "", "null", "null" },
        { "a folder", "/", "", "", "null", "null" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        forgetEverything();

        if (row.content != nullptr && juce::String (row.content) == "/")
        {
            ASSERT_TRUE (file().createDirectory().wasOk());
        }
        else if (row.content != nullptr)
        {
            writeFile (row.content);
        }

        {
            VelmoGeneratorProcessor processor;
            Page page (processor);

            EXPECT_EQ (processor.getAccount().getSavedCredentials().username, row.username);
            EXPECT_EQ (processor.getAccount().getSavedCredentials().password, row.password);

            // A password not looked up yet counts as saved; the page's first ask starts the look-up.
            EXPECT_EQ (page.call ("getSavedCredentials"), row.firstAnswer);
            ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));
            EXPECT_EQ (page.call ("getSavedCredentials"), row.laterAnswer);
            EXPECT_EQ (processor.getAccount().getSavedCredentials().password, row.password);

            if (row.password.isEmpty() || row.username.isEmpty())
            {
                EXPECT_EQ (page.callAndWait ("loginWithSavedCredentials"), noLogin);
                EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return processor.getNumRunningWorkers() == 0; }, 2000))
                    << "a sign-in was started";
            }
        }

        // Without a credential store nothing is moved: the file is left as it was.
        if (row.content != nullptr && juce::String (row.content) != "/")
        {
            EXPECT_EQ (file().loadFileAsString(), juce::String (row.content).replace ("\n", "\r\n"));
        }

        file().deleteRecursively();
    }
}

TEST_F (SavedCredentialsFile, AnOlderFileHoldingThePasswordIsMadePrivateWhenRead)
{
    const auto older = juce::String (R"({"username": "ann", "password": "s3cret"})");
    writeFile (older);
    ASSERT_EQ (::chmod (file().getFullPathName().toRawUTF8(), 0644), 0);

    VelmoGeneratorProcessor processor;

    EXPECT_EQ (processor.getAccount().getSavedCredentials().password, "s3cret");
    EXPECT_EQ (permissionsOf (file()), 0600);
    EXPECT_EQ (file().loadFileAsString(), older);
}

TEST_F (SavedCredentialsFile, AStateRestoreReadsTheFileOnlyWhileNoUserIsHeld)
{
    struct Row
    {
        const char* name;
        const char* fileAtConstruction; // nullptr: none
        const char* expectedAfterRestore;
    };

    const Row rows[] = {
        { "a user already held", R"({"username": "ann"})", "ann" },
        { "no user held yet", nullptr, "bob" },
    };

    juce::ValueTree document ("VelmoGen");
    document.setProperty ("schemaVersion", 2, nullptr);
    juce::MemoryOutputStream bytes;
    document.writeToStream (bytes);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        forgetEverything();

        if (row.fileAtConstruction != nullptr)
            writeFile (row.fileAtConstruction);

        VelmoGeneratorProcessor processor;
        writeFile (R"({"username": "bob", "password": "other"})");

        processor.setStateInformation (bytes.getData(), (int) bytes.getDataSize());
        EXPECT_EQ (processor.getAccount().getSavedCredentials().username, row.expectedAfterRestore);
    }
}

//==============================================================================
TEST_F (SavedCredentialsSignIn, ASuccessfulSignInSetsTheSessionAndWithoutAStoreTheFileKeepsThePassword)
{
    TestHttpServer server (answerLogin);
    writeFile (R"({"username": "ann", "password": "s3cret"})");

    VelmoGeneratorProcessor processor;
    Page page (processor);

    EXPECT_EQ (page.call ("getAuthState"), R"({"loggedIn": false, "username": ""})");
    signIn (processor, page, server);

    EXPECT_EQ (processor.getAccount().getCredits(), 42);
    EXPECT_EQ (processor.getAccount().getLoggedInUsername(), "Ann A.");
    EXPECT_EQ (page.call ("getAuthState"), R"({"loggedIn": true, "username": "Ann A."})");

    const auto requests = server.getRequests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].method, "POST");
    EXPECT_EQ (requests[0].path, "/api/login");
    const auto body = juce::JSON::parse (requests[0].bodyText());
    EXPECT_EQ (body.getProperty ("username", {}).toString(), "ann");
    EXPECT_EQ (body.getProperty ("password", {}).toString(), "s3cret");

    // Rewritten with the name that was used (not the service's), CRLF line ends, owner only.
    EXPECT_EQ (file().loadFileAsString(), savedLayout);
    EXPECT_EQ (permissionsOf (file()), 0600);

    // Held for this and later instances, in this process and after a restart.
    EXPECT_EQ (processor.getAccount().getSavedCredentials().password, "s3cret");
    EXPECT_EQ (page.call ("getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");

    VelmoGeneratorProcessor second;
    Page secondPage (second);
    EXPECT_EQ (secondPage.call ("getSavedCredentials"), R"({"username": "ann", "hasSavedPassword": true})");
    EXPECT_EQ (second.getAccount().getSavedCredentials().password, "s3cret");
}

TEST_F (SavedCredentialsSignIn, ClearingForgetsTheCredentialsButKeepsTheSession)
{
    TestHttpServer server (answerLogin);
    writeFile (R"({"username": "ann", "password": "s3cret"})");

    VelmoGeneratorProcessor processor;
    Page page (processor);
    signIn (processor, page, server);

    EXPECT_EQ (page.call ("clearSavedCredentials"), "true");

    EXPECT_FALSE (file().exists());
    EXPECT_EQ (processor.getAccount().getSavedCredentials().username, "");
    EXPECT_EQ (processor.getAccount().getSavedCredentials().password, "");
    EXPECT_EQ (page.call ("getSavedCredentials"), "null");
    EXPECT_EQ (page.call ("loginWithSavedCredentials"), R"({"success": false, "error": "No saved credentials"})");
    EXPECT_EQ (page.call ("getAuthState"), R"({"loggedIn": true, "username": "Ann A."})");
    EXPECT_TRUE (processor.getServiceClient().hasSession());

    // Clearing twice is fine, and a later instance finds nothing either.
    EXPECT_EQ (page.call ("clearSavedCredentials"), "true");
    ASSERT_TRUE (processor.getAccount().waitForStoreCalls (20000));

    // No store confirmed the removal: it stays owed, and the next instance whose page asks
    // for the saved login tries again (but not before: building one asks the store nothing).
    EXPECT_TRUE (SavedCredentials::hasStaleStoreEntry());
    const auto callsBefore = loomwave::platform::SecretStore::getActivity().started;

    VelmoGeneratorProcessor later;
    Page laterPage (later);
    EXPECT_EQ (later.getAccount().getSavedCredentials().username, "");
    EXPECT_EQ (later.getAccount().getSavedCredentials().password, "");
    EXPECT_EQ (loomwave::platform::SecretStore::getActivity().started, callsBefore);

    EXPECT_EQ (laterPage.call ("getSavedCredentials"), "null");
    ASSERT_TRUE (later.getAccount().waitForStoreCalls (20000));
    EXPECT_EQ (loomwave::platform::SecretStore::getActivity().started, callsBefore + 1);
    EXPECT_TRUE (SavedCredentials::hasStaleStoreEntry());
}

TEST_F (SavedCredentialsSignIn, ARejectedSignInChangesNothing)
{
    TestHttpServer server (answerLogin);
    const auto original = juce::String (R"({"username": "ann", "password": "wrong"})");
    writeFile (original);

    VelmoGeneratorProcessor processor;
    Page page (processor);
    processor.getServiceClient().setServerUrl (server.getBaseUrl());

    // Answered before the sign-in has run, whatever its outcome.
    EXPECT_EQ (page.call ("loginWithSavedCredentials"), R"({"success": true})");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return server.getRequestCount() == 1; }, 20000));

    // Give the login job the time to act on the refusal, if it were to act at all.
    EXPECT_FALSE (TestEnvironment::pumpUntil ([&] { return processor.getServiceClient().hasSession()
                                                        || processor.getAccount().getLoggedInUsername().isNotEmpty()
                                                        || file().loadFileAsString() != original; }, 1000));

    EXPECT_EQ (page.call ("getAuthState"), R"({"loggedIn": false, "username": ""})");
    EXPECT_EQ (processor.getAccount().getCredits(), 0);
    EXPECT_EQ (processor.getAccount().getSavedCredentials().password, "wrong");
    EXPECT_EQ (file().loadFileAsString(), original);
}

//==============================================================================
// The account session on its own, with a client and workers of the test's making.

TEST_F (SavedCredentialsSignIn, TheSessionSignsInWithTheSavedAccountAndKeepsItAcrossARestart)
{
    TestHttpServer server (answerLogin);
    writeFile (R"({"username": "ann", "password": "s3cret"})");

    std::atomic<bool> shuttingDown { false };

    {
        ServiceClient client;
        client.setServerUrl (server.getBaseUrl());
        WorkerGroup workers;
        AccountSession session (client, workers, shuttingDown);

        session.loadSavedCredentials();
        EXPECT_TRUE (session.hasSavedCredentials());

        // The password came with the file: answered at once, on this thread.
        std::optional<bool> started;
        session.loginWithSavedCredentials ([&started] (bool s) { started = s; });
        ASSERT_EQ (started, std::optional<bool> (true));

        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return client.hasSession(); }, 20000));
        EXPECT_EQ (session.getLoggedInUsername(), "Ann A.");
        EXPECT_EQ (session.getCredits(), 42);
        ASSERT_TRUE (session.waitForStoreCalls (20000));

        session.cancelStoreCalls();
        workers.joinAll();
    }

    // No store took the password, so the file keeps it for the next session.
    EXPECT_EQ (file().loadFileAsString(), savedLayout);

    ServiceClient client;
    WorkerGroup workers;
    AccountSession next (client, workers, shuttingDown);
    next.loadSavedCredentials();
    EXPECT_EQ (next.getSavedCredentials().password, "s3cret");
    next.cancelStoreCalls();
    workers.joinAll();
}
