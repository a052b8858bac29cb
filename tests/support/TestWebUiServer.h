#pragma once

#include "TestHttpServer.h"

/** Serves the reference page (tests/webui) in place of the web UI, with JUCE's
    JavaScript library, a "/health" endpoint, a redirect endpoint, and "/report",
    where the page posts what it saw ("/reports?kind=..." lists them, for a test in
    another process).
*/
class TestWebUiServer
{
public:
    TestWebUiServer();

    juce::String getOrigin() const { return server.getBaseUrl(); }
    TestHttpServer& getServer() noexcept { return server; }

    /** The reports the page posted, as parsed JSON objects, in arrival order. */
    std::vector<juce::var> getReports() const;

    /** Reports of one kind ("loaded", "answers", ...). */
    std::vector<juce::var> getReports (const juce::String& kind) const;

    /** Requests for a path, e.g. "/" or "/health". */
    std::vector<TestHttpServer::Request> getRequestsTo (const juce::String& path) const;

    void setHealthy (bool shouldAnswer200) { healthy = shouldAnswer200; }
    void setHealthDelayMs (int ms) { healthDelayMs = ms; }

    /** Delays every answer for the page itself ("/"), as a web UI on a cold start does. */
    void setPageDelayMs (int ms) { pageDelayMs = ms; }

    /** The next requests for the page itself are dropped without an answer (the origin
        still answers "/health"), as in a deploy or a network hand-over.
    */
    void dropNextPageRequests (int count) { pageDropsLeft = count; }

private:
    TestHttpServer::Response answer (const TestHttpServer::Request& request) const;

    std::atomic<bool> healthy { true };
    std::atomic<int> healthDelayMs { 0 };
    std::atomic<int> pageDelayMs { 0 };
    mutable std::atomic<int> pageDropsLeft { 0 };
    TestHttpServer server;
};
