/*
 * Answers a page under test from two folders named at compile time and from atomics that a test
 * may change while requests are being served. The HTTP server member calls answer() on a
 * connection's own thread, and answer() chooses the response by path, ending in a 404. Reports are
 * not kept here: the getters filter the server's record of requests again at each call.
 */
#include "TestWebUiServer.h"

namespace
{
    const juce::File pagesFolder { LOOMWAVE_TEST_PAGES_DIR };
    const juce::File javascriptFolder { LOOMWAVE_JUCE_JAVASCRIPT_DIR };

    TestHttpServer::Response fileResponse (const juce::File& file, const juce::String& contentType)
    {
        if (! file.existsAsFile())
            return TestHttpServer::Response::json ("{}", 404);

        TestHttpServer::Response r;
        r.contentType = contentType;
        r.body = file.loadFileAsString();
        return r;
    }
} // namespace

// The handler captures this. Since server is declared last, the atomics exist before it starts and
// are destroyed after it.
TestWebUiServer::TestWebUiServer()
    : server ([this] (const TestHttpServer::Request& r) { return answer (r); })
{
}

TestHttpServer::Response TestWebUiServer::answer (const TestHttpServer::Request& request) const
{
    if (request.path == "/" || request.path == "/index.html")
    {
        auto r = fileResponse (pagesFolder.getChildFile ("index.html"), "text/html; charset=utf-8");
        r.delayMs = pageDelayMs.load();

        // A failed exchange reloads left, so requests arriving together cannot use up the same
        // drop or push the count below zero: with 2 left and three requests, two are dropped and
        // one is answered.
        for (auto left = pageDropsLeft.load(); left > 0;)
        {
            if (pageDropsLeft.compare_exchange_weak (left, left - 1))
            {
                r.dropConnection = true;
                break;
            }
        }

        return r;
    }

    if (request.path == "/evil.html")
        return fileResponse (pagesFolder.getChildFile ("evil.html"), "text/html; charset=utf-8");

    if (request.path.startsWith ("/juce/") && ! request.path.contains (".."))
        return fileResponse (javascriptFolder.getChildFile (request.path.fromFirstOccurrenceOf ("/juce/", false, false)),
                             "text/javascript; charset=utf-8");

    if (request.path == "/health")
    {
        auto r = TestHttpServer::Response::json ("{\"ok\":true}", healthy.load() ? 200 : 503);
        r.delayMs = healthDelayMs.load();
        return r;
    }

    if (request.path == "/redirect")
    {
        auto r = TestHttpServer::Response::html ("moved");
        r.status = 302;
        // Everything after "to=" becomes the target, further parameters included: "to=%2Fhealth"
        // gives "/health".
        r.extraHeaders.add ("Location: " + juce::URL::removeEscapeChars (request.query.fromFirstOccurrenceOf ("to=", false, false)));
        return r;
    }

    // Nothing is stored, because the server has already recorded the request that getReports()
    // will look up.
    if (request.path == "/report")
        return TestHttpServer::Response::json ("{}");

    // The reports so far, for another process that cannot ask this object.
    if (request.path == "/reports" && request.method == "GET")
    {
        juce::Array<juce::var> matching;

        for (const auto& report : getReports (juce::URL::removeEscapeChars (request.query.fromFirstOccurrenceOf ("kind=", false, false))))
            matching.add (report);

        return TestHttpServer::Response::json (juce::JSON::toString (juce::var (matching), true));
    }

    return TestHttpServer::Response::json ("{}", 404);
}

std::vector<juce::var> TestWebUiServer::getReports() const
{
    std::vector<juce::var> reports;

    // A body that does not parse adds a void var, so the result still has one entry for each POST.
    for (const auto& request : server.getRequests())
        if (request.path == "/report" && request.method == "POST")
            reports.push_back (juce::JSON::parse (request.bodyText()));

    return reports;
}

std::vector<juce::var> TestWebUiServer::getReports (const juce::String& kind) const
{
    std::vector<juce::var> matching;

    for (const auto& report : getReports())
        if (report.getProperty ("kind", {}).toString() == kind)
            matching.push_back (report);

    return matching;
}

std::vector<TestHttpServer::Request> TestWebUiServer::getRequestsTo (const juce::String& path) const
{
    std::vector<TestHttpServer::Request> matching;

    for (const auto& request : server.getRequests())
        if (request.path == path)
            matching.push_back (request);

    return matching;
}
