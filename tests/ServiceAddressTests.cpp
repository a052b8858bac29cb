// Which service address a project may point the plug-in at: the saved password, the
// resumed task's polls, the credits and the result download go there.

#include "platform/Platform.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "service/ServiceAddress.h"
#include "service/ServiceClient.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

#include <LoomwaveConfig.h>

#include <gtest/gtest.h>

// The test runs each address through isTrusted and choose twice, once per setting of the
// environment variable, so a row states both answers and a change in one mode shows up separately
// from the other.
TEST (ServiceAddress, OnlyTheVendorsHostsOrThisMachinesWorkbenchMayReceiveTheSignIn)
{
    const juce::String webUi = loomwave::config::defaultWebUiOrigin;
    const juce::String api = juce::String ("https://") + loomwave::config::apiHost;

    struct Row
    {
        juce::String url;
        bool trusted;
        // Differs from the column before it in just two rows, the variable's exact origin with and
        // without a trailing slash. The same host with a path, another port, another scheme or the
        // name localhost stays refused in both modes.
        bool trustedWithWorkbench; // with LOOMWAVE_WEBUI_URL=http://127.0.0.1:8080
    };

    // The accepted rows vary what may differ: outer white space, trailing slashes, letter case,
    // the default port 443 and a path. The refused ones change the scheme or port, add a query or
    // fragment, or place the API host where it is not the host, such as before a longer domain,
    // after a question mark or behind a user name.
    const Row rows[] = {
        { webUi, true, true },
        { webUi + "/", true, true },
        { api, true, true },
        { " " + api + "// ", true, true },
        { api.toUpperCase(), true, true },
        { api + ":443/", true, true },
        { api + "/v2", true, true },
        { api + ":8443", false, false },
        { api.replace ("https://", "http://"), false, false },
        { api + "?next=x", false, false },
        { api + "#x", false, false },
        { api + ".attacker.example", false, false },
        { "https://attacker.example", false, false },
        { "https://attacker.example/?" + api, false, false },
        { "https://user@" + api.fromFirstOccurrenceOf ("://", false, false), false, false },
        { "https://attacker.example\\@" + api.fromFirstOccurrenceOf ("://", false, false), false, false },
        { api + ".", false, false },
        { juce::String ("https://") + loomwave::config::vendorHosts[1], false, false }, // a download host, not the service
        { "http://127.0.0.1:8080", false, true },
        { "http://127.0.0.1:8080/", false, true },
        { "http://127.0.0.1:8080/api", false, false },
        { "https://127.0.0.1:8080", false, false },
        { "http://127.0.0.1:9999", false, false },
        { "http://localhost:8080", false, false },
        { "", false, false },
        { "javascript:alert(1)", false, false },
    };

    for (const bool workbench : { false, true })
    {
        // Scoped to one pass of the outer loop, so the second pass starts from its own value and
        // the variable does not stay set for later tests.
        const ScopedEnvironmentVariable variable ("LOOMWAVE_WEBUI_URL", workbench ? "http://127.0.0.1:8080" : nullptr);

        for (const auto& row : rows)
        {
            const auto expected = workbench ? row.trustedWithWorkbench : row.trusted;
            EXPECT_EQ (ServiceAddress::isTrusted (row.url), expected) << row.url << (workbench ? " (workbench)" : "");
            // Rebuilds the expected result by hand: outer white space goes first, then each
            // trailing slash. A space, the API address, two slashes and a space thus becomes the
            // plain API address.
            auto normalised = row.url.trim();

            while (normalised.endsWithChar ('/'))
                normalised = normalised.dropLastCharacters (1);

            // An accepted address comes back with its case, port and path as typed, so the
            // upper-case row stays upper case and the one with /v2 keeps it. A refused one is
            // replaced by the default address instead of giving an empty string.
            EXPECT_EQ (ServiceAddress::choose (row.url), expected ? normalised : ServiceClient::defaultServerUrl()) << row.url;
        }
    }
}

// Loads a saved project state that names a second server, then follows the sign-in and the resumed
// polling to see which of two local servers receives them.
TEST (ServiceAddress, AProjectNamingAnotherServerSendsItNothingAndKeepsItsAddress)
{
    // Both servers get this same handler. A request sent to the wrong one would therefore succeed
    // and be recorded there, which the check on the second server's request list needs in order to
    // mean anything.
    const auto answer = [] (const TestHttpServer::Request& request) {
        if (request.path == "/api/login")
            return TestHttpServer::Response::json (R"({"success":true,"sessionId":"s-1","username":"Ann A.","credits":42})");

        if (request.path == "/api/status")
            return TestHttpServer::Response::json (R"({"success":true,"status":"pending"})");

        if (request.path == "/api/credits")
            return TestHttpServer::Response::json (R"({"success":true,"credits":42})");

        return TestHttpServer::Response::json ("{}", 404);
    };

    TestHttpServer workbench (answer), other (answer);
    const ScopedEnvironmentVariable variable ("LOOMWAVE_WEBUI_URL", workbench.getBaseUrl().toRawUTF8());

    // A saved sign-in, and a project made elsewhere that names another server and a
    // task saved a moment ago.
    const auto credentials = loomwave::platform::getLoomwaveFolder().getChildFile ("credentials.json");
    ASSERT_TRUE (credentials.getParentDirectory().createDirectory());
    ASSERT_TRUE (credentials.replaceWithText (R"({"username": "ann", "password": "s3cret"})"));

    juce::ValueTree tree ("VelmoGen");
    tree.setProperty ("schemaVersion", 2, nullptr);
    tree.setProperty ("serverUrl", other.getBaseUrl(), nullptr);
    tree.setProperty ("workspaceState", "from elsewhere", nullptr);
    tree.setProperty ("pendingTaskId", "task-1", nullptr);
    tree.setProperty ("pendingPollType", "music", nullptr);
    // One second before now, so that the task counts as recent when the state is loaded and its
    // polling is resumed.
    tree.setProperty ("pendingSavedAt", loomwave::platform::currentTimeMillis() - 1000, nullptr);
    juce::MemoryOutputStream document;
    tree.writeToStream (document);

    {
        // The processor lives in a block of its own, so it is destroyed while both servers, the
        // environment variable and the credentials file still exist.
        VelmoGeneratorProcessor processor;
        processor.setStateInformation (document.getData(), (int) document.getDataSize());
        // Shows that the state was really read. Without this, a state rejected as a whole would
        // also leave the default address in place and the next check would pass for the wrong
        // reason.
        EXPECT_EQ (processor.getWorkspaceState(), "from elsewhere");
        EXPECT_EQ (processor.getServiceClient().getServerUrl(), ServiceClient::defaultServerUrl());

        // Three values: -1 while no answer has come, 0 for a refused start and 1 for a started
        // sign-in. The wait below ends on either answer, and the assertion after it tells them
        // apart.
        std::atomic<int> started { -1 };
        processor.getAccount().loginWithSavedCredentials ([&started] (bool ok) { started = ok ? 1 : 0; });
        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return started.load() >= 0; }, 10000));
        ASSERT_EQ (started.load(), 1);

        const auto reached = [&] (const juce::String& path) {
            for (const auto& request : workbench.getRequests())
                if (request.path == path)
                    return true;

            return false;
        };

        // The sign-in and the resumed task's polls go to the workbench's own stand-in...
        EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return reached ("/api/login") && reached ("/api/status"); }, 15000));

        // ...and the project's server hears nothing, least of all the password.
        EXPECT_TRUE (other.getRequests().empty()) << other.getRequests().front().target;

        // The project keeps the address it came with, for whoever saved it.
        juce::MemoryBlock saved;
        // Saving must write the address from the loaded project, although the client is using the
        // default one. Writing the client's current address here would overwrite the project's own
        // setting on the next save.
        processor.getStateInformation (saved);
        const auto reread = juce::ValueTree::readFromData (saved.getData(), saved.getSize());
        EXPECT_EQ (reread.getProperty ("serverUrl").toString(), other.getBaseUrl());
    }

    credentials.deleteFile();
}
