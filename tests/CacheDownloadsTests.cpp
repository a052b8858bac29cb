// Guarded downloads into the audio cache: the production URL policy, and real
// transfers from a scripted HTTP server on 127.0.0.1 (the tests pass a loopback-only
// URL check; the production policy is tested on its own). Downloads are watched by a
// timer on the message thread, so the tests pump the message loop.

#include "common/WebUiOrigin.h"
#include "files/AudioCache.h"
#include "files/CacheDownloads.h"
#include "service/ServiceClient.h"
#include "support/CacheFolderFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/TestHttpServer.h"

#include <LoomwaveConfig.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace
{
    using namespace TestFiles;

    using Args = juce::Array<juce::var>;
    using Response = TestHttpServer::Response;

    constexpr int answerTimeoutMs = 15000;

    bool loopbackOnly (const juce::String& url)
    {
        return url.startsWith ("http://127.0.0.1:");
    }

    /** Text of a given length that is not a repetition of one character. */
    juce::String makeBody (int numBytes, int seed)
    {
        juce::Random random (seed);
        juce::MemoryOutputStream out ((size_t) numBytes);

        for (int i = 0; i < numBytes; ++i)
            out.writeByte ((char) ('!' + random.nextInt (90)));

        return out.toString();
    }

    Response audio (const juce::String& body)
    {
        auto response = Response::html (body);
        response.contentType = "audio/mpeg";
        return response;
    }

    /** A generated body of this length. */
    Response audioOfSize (juce::int64 length)
    {
        Response response;
        response.contentType = "audio/mpeg";
        response.generatedBodySize = length;
        return response;
    }

    /** Headers and the first bytes of a body of the announced length, then silence. */
    Response stalledAfterFirstBytes (juce::int64 announcedLength, int bytesSent = 256 * 1024)
    {
        auto response = audioOfSize (announcedLength);
        response.stallAfterBodyBytes = bytesSent;
        return response;
    }

    /** Pumps the message loop until the folder holds this many partial files with data in them. */
    bool waitForPartialFiles (const juce::File& folder, int count, int timeoutMs)
    {
        return TestEnvironment::pumpUntil ([&] {
            const auto partials = partialFilesIn (folder);
            return partials.size() == count
                && std::all_of (partials.begin(), partials.end(), [] (const juce::File& f) { return f.getSize() > 0; });
        },
                                           timeoutMs);
    }

    juce::StringArray listedNames()
    {
        RecordingCompletion listed;
        AudioCache::listCacheFiles ({}, listed.get());

        juce::StringArray names;

        if (const auto* entries = listed.value().getArray())
            for (const auto& entry : *entries)
                names.add (entry["name"].toString());

        names.sort (false);
        return names;
    }

    // What the process killed midway is told to fetch, and into which cache name.
    constexpr const char* killedUrlVariable = "LOOMWAVE_TEST_KILLED_DOWNLOAD_URL";
    constexpr const char* killedNameVariable = "LOOMWAVE_TEST_KILLED_DOWNLOAD_NAME";

    //==============================================================================
    class DownloadFixture : public CacheFolderFixture
    {
    protected:
        void TearDown() override
        {
            // Ends whatever a failed test left running before the server goes away.
            CacheDownloads::cancelAllDownloads();
            TestEnvironment::drainMessageQueue();
            EXPECT_EQ (CacheDownloads::getNumActiveDownloads(), 0);
            CacheFolderFixture::TearDown();
        }

        void startServer (TestHttpServer::Handler handler)
        {
            server = std::make_unique<TestHttpServer> (std::move (handler));
        }

        juce::String urlFor (const juce::String& path) const
        {
            return server->getBaseUrl() + path;
        }

        static RecordingCompletion download (const juce::String& url, const juce::String& name)
        {
            RecordingCompletion answer;
            CacheDownloads::downloadAndCache ({ url, name }, answer.get(), loopbackOnly);
            return answer;
        }

        /** Lets a few more poll ticks run, so that a second answer would show. */
        static void letPollsRun()
        {
            TestEnvironment::pump (2 * CacheDownloads::pollIntervalMs);
        }

        static void expectNullAnswer (const RecordingCompletion& answer)
        {
            EXPECT_EQ (answer.calls(), 1);
            EXPECT_TRUE (answer.value().isVoid());
            EXPECT_TRUE (answer.onMessageThread());
        }

        static void expectPathAnswer (const RecordingCompletion& answer, const juce::File& file)
        {
            EXPECT_EQ (answer.calls(), 1);
            EXPECT_TRUE (answer.value().isString());
            EXPECT_EQ (answer.value().toString(), file.getFullPathName());
            EXPECT_TRUE (answer.onMessageThread());
        }

        std::unique_ptr<TestHttpServer> server;
    };

    class CacheDownloadsLoopback : public DownloadFixture
    {};
    class CacheDownloadsRefusals : public DownloadFixture
    {};
    class CacheDownloadsInFlight : public DownloadFixture
    {};
    class CacheDownloadsCancel : public DownloadFixture
    {};
    class CacheDownloadsCrash : public DownloadFixture
    {
    protected:
        /** Another process of this program that downloads url into the cache name and is
            left stalled there: its partial file holds data once this returns.
        */
        std::unique_ptr<juce::ChildProcess> startDownloadInAnotherProcess (const juce::String& url, const juce::String& name) const
        {
            const ScopedEnvironmentVariable urlVariable (killedUrlVariable, url.toRawUTF8());
            const ScopedEnvironmentVariable nameVariable (killedNameVariable, name.toRawUTF8());

            auto child = TestEnvironment::startInNewProcess ("CacheDownloadsInAProcessKilledMidway.*");
            EXPECT_NE (child, nullptr);

            if (child != nullptr && ! waitForPartialFiles (cache, 1, answerTimeoutMs))
            {
                child->kill();
                ADD_FAILURE() << "no partial file from the other process:\n"
                              << child->readAllProcessOutput();
            }

            return child;
        }

        static void kill (juce::ChildProcess& child)
        {
            ASSERT_TRUE (child.kill()); // SIGKILL: nothing in the process runs any more
            ASSERT_TRUE (child.waitForProcessToFinish (answerTimeoutMs));
        }
    };
} // namespace

//==============================================================================
// The production rule, against the hosts this build was configured with.

TEST (CacheDownloadsUrlPolicy, AcceptsOnlyHttpsFromTheConfiguredHosts)
{
    static_assert (std::size (loomwave::config::vendorHosts) == 5);
    static_assert (std::size (loomwave::config::serviceDomains) == 2);

    // The vendor hosts are listed as web UI host, CDN, www, bare domain, API.
    const juce::String vendorDomain (loomwave::config::vendorHosts[3]);
    const auto unlistedVendorHost = "unlisted-files." + vendorDomain;

    for (const auto* host : loomwave::config::vendorHosts)
        ASSERT_NE (unlistedVendorHost, juce::String (host));

    struct Row
    {
        juce::String url;
        bool allowed;
    };

    std::vector<Row> rows {
        { "", false },
        { "https://", false },
        { "https:///", false },
        { "https://" + unlistedVendorHost + "/a.mp3", false },
        { "https://" + unlistedVendorHost.toUpperCase() + "/a.mp3", false },
    };

    for (const auto* text : loomwave::config::vendorHosts)
    {
        const juce::String host (text);

        rows.insert (rows.end(), {
                                     { "https://" + host + "/audio/take.mp3", true },
                                     { "https://" + host, true },
                                     { "https://" + host.toUpperCase() + "/take.mp3", true },
                                     { "https://" + host + ":8443/take.mp3", true },
                                     { "https://" + host + "/take.mp3?signature=a@b", true },
                                     { "https://" + host + "/a@b.mp3", true },
                                     { "HTTPS://" + host + "/take.mp3", false },
                                     { "Https://" + host + "/take.mp3", false },
                                     { "http://" + host + "/take.mp3", false },
                                     { "ftp://" + host + "/take.mp3", false },
                                     { "https:" + host + "/take.mp3", false },
                                     { " https://" + host + "/take.mp3", false },
                                     { "https://user@" + host + "/take.mp3", false },
                                     { "https://user:secret@" + host + "/take.mp3", false },
                                     { "https://" + host + "@evil.example/take.mp3", false },
                                     { "https://evil.example@" + host + "/take.mp3", false },
                                     { "https://evil.example/" + host, false },
                                     { "https://evil." + host + "/take.mp3", false },
                                     { "https://evil" + host + "/take.mp3", false },
                                     { "https://" + host + ".evil.example/take.mp3", false },
                                     { "https://" + host + "evil.example/take.mp3", false },
                                 });
    }

    for (const auto* text : loomwave::config::serviceDomains)
    {
        const juce::String domain (text);

        rows.insert (rows.end(), {
                                     { "https://" + domain + "/take.mp3", true },
                                     { "https://media." + domain + "/take.mp3", true },
                                     { "https://a.b.c." + domain + "/take.mp3", true },
                                     { "https://MEDIA." + domain.toUpperCase() + ":443/take.mp3", true },
                                     { "http://media." + domain + "/take.mp3", false },
                                     { "HTTPS://media." + domain + "/take.mp3", false },
                                     { "https://user@media." + domain + "/take.mp3", false },
                                     { "https://evil" + domain + "/take.mp3", false },
                                     { "https://media-" + domain + "/take.mp3", false },
                                     { "https://" + domain + ".evil.example/take.mp3", false },
                                     { "https://media." + domain + "./take.mp3", false },
                                     { "https://evil.example/." + domain, false },
                                     { "https://evil.example?." + domain, false },
                                     { "https://evil.example#." + domain, false },
                                 });
    }

    rows.insert (rows.end(), {
                                 { "http://127.0.0.1:8080/a.wav", false },
                                 { "https://127.0.0.1:8080/a.wav", false },
                                 { "http://localhost/a.wav", false },
                             });

    // The same rules whatever web UI the editor shows, unless it is one on this machine.
    for (const auto* webUi : { (const char*) nullptr, "", "https://app.example.com", "http://127.0.0.1:8080/?mode=x",
                               "http://127.0.0.1.evil.example:8080", "http://user@127.0.0.1:8080", "file:///tmp/page" })
    {
        SCOPED_TRACE (webUi == nullptr ? "LOOMWAVE_WEBUI_URL unset" : webUi);
        const ScopedEnvironmentVariable variable ("LOOMWAVE_WEBUI_URL", webUi);

        EXPECT_FALSE (WebUiOrigin::getLocalWebUi().has_value());
        EXPECT_EQ (ServiceClient::defaultServerUrl(), loomwave::config::defaultWebUiOrigin);

        for (const auto& row : rows)
            EXPECT_EQ (CacheDownloads::isAllowedUrl (row.url), row.allowed) << "url \"" << row.url << "\"";
    }
}

TEST (CacheDownloadsUrlPolicy, AWebUiOnThisMachineAddsExactlyItsOwnOrigin)
{
    struct Row
    {
        juce::String url;
        bool allowed;
    };

    struct Case
    {
        const char* webUi;
        juce::String origin; // what it stands for
        std::vector<Row> rows;
    };

    const Case cases[] = {
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080", {
                                                                { "http://127.0.0.1:8080/media/a.wav", true },
                                                                { "HTTP://127.0.0.1:8080/a.wav", true },
                                                                { "http://127.0.0.1:8081/a.wav", false }, // another port
                                                                { "http://127.0.0.1/a.wav", false },
                                                                { "https://127.0.0.1:8080/a.wav", false }, // another scheme
                                                                { "http://127.0.0.2:8080/a.wav", false },  // another host, even on this machine
                                                                { "http://localhost:8080/a.wav", false },
                                                                { "http://user@127.0.0.1:8080/a.wav", false },
                                                                { "http://127.0.0.1:8080@evil.example/a.wav", false },
                                                                { "http://evil.example/127.0.0.1:8080", false },
                                                            } },
        { "http://localhost:5173/", "http://localhost:5173", {
                                                                 { "http://localhost:5173/a.wav", true },
                                                                 { "http://LOCALHOST:5173/a.wav", true },
                                                                 { "http://localhost.evil.example:5173/a.wav", false },
                                                             } },
        { "https://[::1]", "https://[::1]:443", {
                                                    { "https://[::1]/a.wav", true },
                                                    { "https://[::1]:443/a.wav", true },
                                                    { "http://[::1]/a.wav", false },
                                                } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.webUi);
        const ScopedEnvironmentVariable variable ("LOOMWAVE_WEBUI_URL", c.webUi);

        EXPECT_EQ (WebUiOrigin::getLocalWebUi(), std::optional<juce::String> (c.origin));
        EXPECT_EQ (ServiceClient::defaultServerUrl(), c.origin);

        ServiceClient client;
        EXPECT_EQ (client.getServerUrl(), c.origin) << "the base address of an instance with none saved";

        for (const auto& row : c.rows)
            EXPECT_EQ (CacheDownloads::isAllowedUrl (row.url), row.allowed) << "url \"" << row.url << "\"";

        // The vendor's hosts stay allowed.
        EXPECT_TRUE (CacheDownloads::isAllowedUrl ("https://" + juce::String (loomwave::config::vendorHosts[1]) + "/a.mp3"));
    }
}

//==============================================================================
TEST_F (CacheDownloadsRefusals, BadArgumentsNamesAndUrlsAreAnsweredAtOnceWithoutARequest)
{
    startServer ([] (const TestHttpServer::Request&) { return audio ("never sent"); });

    const auto url = urlFor ("/take.mp3");
    const auto refuseAll = [] (const juce::String&) { return false; };

    struct Row
    {
        const char* what;
        Args args;
        CacheDownloads::UrlCheck check;
    };

    const Row rows[] = {
        { "no arguments", {}, loopbackOnly },
        { "URL only", { url }, loopbackOnly },
        { "name not a string", { juce::var (url), 5 }, loopbackOnly },
        { "name void", { juce::var (url), juce::var() }, loopbackOnly },
        { "URL not a string", { juce::var (5), "take.mp3" }, loopbackOnly },
        { "URL void", { juce::var(), "take.mp3" }, loopbackOnly },
        { "arguments swapped", { juce::var ("take.mp3"), url }, loopbackOnly },
        { "empty name", { juce::var (url), "" }, loopbackOnly },
        { "name leaves the folder", { juce::var (url), "../take.mp3" }, loopbackOnly },
        { "name with a separator", { juce::var (url), "sub/take.mp3" }, loopbackOnly },
        { "URL refused by the check", { juce::var (url), "take.mp3" }, refuseAll },
        { "loopback refused in product", { juce::var (url), "take.mp3" }, CacheDownloads::isAllowedUrl },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

        RecordingCompletion answer;
        CacheDownloads::downloadAndCache (row.args, answer.get(), row.check);
        expectNullAnswer (answer);
    }

    // The production rule is what an unqualified call uses.
    RecordingCompletion byDefault;
    CacheDownloads::downloadAndCache ({ juce::var (url), "take.mp3" }, byDefault.get());
    expectNullAnswer (byDefault);

    letPollsRun();
    EXPECT_EQ (server->getRequestCount(), 0);
    EXPECT_EQ (CacheDownloads::getNumActiveDownloads(), 0);
    EXPECT_TRUE (childNames (cache, juce::File::findFiles).isEmpty());
}

//==============================================================================
TEST_F (CacheDownloadsLoopback, DownloadsTheExactBytesAndAnswersTheCachedPath)
{
    const auto body = makeBody (300000, 1);
    startServer ([body] (const TestHttpServer::Request&) { return audio (body); });

    const auto target = cache.getChildFile ("take 1.mp3");
    const auto answer = download (urlFor ("/audio/take.mp3?v=2"), "take 1.mp3");

    // The transfer runs in the background; the call returns unanswered.
    EXPECT_EQ (answer.calls(), 0);
    EXPECT_TRUE (CacheDownloads::isDownloading ("take 1.mp3"));

    ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
    letPollsRun();

    expectPathAnswer (answer, target);
    EXPECT_EQ (target.loadFileAsString(), body);
    EXPECT_FALSE (CacheDownloads::isDownloading ("take 1.mp3"));
    EXPECT_EQ (CacheDownloads::getNumActiveDownloads(), 0);

    const auto requests = server->getRequests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].method, "GET");
    EXPECT_EQ (requests[0].path, "/audio/take.mp3");
}

TEST_F (CacheDownloadsLoopback, LengthlessTransfersCompleteAndRedirectsLeadOnlyToHttps)
{
    const auto body = makeBody (100000, 4);

    startServer ([body] (const TestHttpServer::Request& request) {
        if (request.path == "/moved.mp3" || request.path == "/to-file.mp3")
        {
            auto response = Response::html ("");
            response.status = 302;
            response.extraHeaders.add (request.path == "/moved.mp3" ? "Location: /final.mp3" : "Location: file:///etc/hostname");
            return response;
        }

        auto response = audio (body);

        if (request.path == "/lengthless.mp3")
            response.announcedLength = -1; // the end of the connection ends the body

        return response;
    });

    {
        const auto target = cache.getChildFile ("lengthless.mp3");
        const auto answer = download (urlFor ("/lengthless.mp3"), target.getFileName());

        ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
        letPollsRun();

        expectPathAnswer (answer, target);
        EXPECT_EQ (target.loadFileAsString(), body);
    }

    // A redirect to an http address or to a local file is not followed.
    for (const auto* path : { "/moved.mp3", "/to-file.mp3" })
    {
        SCOPED_TRACE (path);

        const auto target = cache.getChildFile (juce::String (path).substring (1));
        const auto answer = download (urlFor (path), target.getFileName());

        ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
        letPollsRun();

        expectNullAnswer (answer);
        EXPECT_FALSE (target.exists());
    }

    EXPECT_EQ (server->countRequestsTo ("/final.mp3"), 0);
}

TEST_F (CacheDownloadsLoopback, CachedFileIsAnsweredAtOnceWithoutNetwork)
{
    startServer ([] (const TestHttpServer::Request&) { return audio ("from the network"); });

    const auto target = cache.getChildFile ("take.mp3");
    ASSERT_TRUE (target.replaceWithText ("already cached"));

    // Also when the page asks with another URL, or with extra arguments.
    for (const auto& path : { "/take.mp3", "/other.mp3" })
    {
        RecordingCompletion answer;
        CacheDownloads::downloadAndCache ({ juce::var (urlFor (path)), "take.mp3", "extra" }, answer.get(), loopbackOnly);
        expectPathAnswer (answer, target);
    }

    letPollsRun();
    EXPECT_EQ (server->getRequestCount(), 0);
    EXPECT_EQ (target.loadFileAsString(), "already cached");
}

TEST_F (CacheDownloadsLoopback, EmptyCachedFileIsDownloadedAgain)
{
    const auto body = makeBody (5000, 2);
    startServer ([body] (const TestHttpServer::Request&) { return audio (body); });

    const auto target = cache.getChildFile ("take.mp3");
    ASSERT_TRUE (target.create());
    ASSERT_EQ (target.getSize(), 0);

    const auto answer = download (urlFor ("/take.mp3"), "take.mp3");
    EXPECT_EQ (answer.calls(), 0);

    ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
    letPollsRun();

    expectPathAnswer (answer, target);
    EXPECT_EQ (target.loadFileAsString(), body);
    EXPECT_EQ (server->getRequestCount(), 1);
}

TEST_F (CacheDownloadsLoopback, ATransferThatEndsWhileTheDownloadIsEndedOtherwiseIsAnsweredOnce)
{
    // The transfer's end is posted to the message thread at once. Here it waits in the
    // queue while the download is ended another way (as the time limit or a closing
    // editor ends it): each call is still answered exactly once.
    const auto body = makeBody (20000, 5);
    startServer ([body] (const TestHttpServer::Request&) { return audio (body); });

    const auto target = cache.getChildFile ("race.mp3");
    const auto first = download (urlFor ("/race.mp3"), "race.mp3");
    const auto joined = download (urlFor ("/race.mp3"), "race.mp3");

    // Without running the message loop: the transfer ends on its own thread.
    for (int i = 0; i < 500 && target.getSize() < (juce::int64) body.length(); ++i)
        juce::Thread::sleep (10);

    ASSERT_EQ (target.getSize(), (juce::int64) body.length());
    juce::Thread::sleep (100);
    ASSERT_EQ (first.calls() + joined.calls(), 0);

    CacheDownloads::cancelAllDownloads();
    expectNullAnswer (first);
    expectNullAnswer (joined);

    letPollsRun();
    EXPECT_EQ (first.calls(), 1);
    EXPECT_EQ (joined.calls(), 1);
    EXPECT_FALSE (target.exists());

    // Ended by the transfer itself, the answer comes once as well.
    const auto again = download (urlFor ("/race.mp3"), "race.mp3");
    ASSERT_TRUE (again.waitFor (answerTimeoutMs));
    letPollsRun();
    expectPathAnswer (again, target);
}

TEST_F (CacheDownloadsLoopback, SameNameAndUrlIsFetchedOnceForEveryCaller)
{
    const auto body = makeBody (20000, 3);

    // The answer is held back so that the later calls find the download running.
    startServer ([body] (const TestHttpServer::Request&) {
        auto response = audio (body);
        response.delayMs = 1000;
        return response;
    });

    const auto url = urlFor ("/take.mp3");
    std::vector<juce::String> order;
    RecordingCompletion first, second;

    const auto labelled = [&order] (const RecordingCompletion& recording, const juce::String& label) {
        return [&order, done = recording.get(), label] (juce::var value) {
            order.push_back (label);
            done (value);
        };
    };

    CacheDownloads::downloadAndCache ({ juce::var (url), "take.mp3" }, labelled (first, "first"), loopbackOnly);
    CacheDownloads::downloadAndCache ({ juce::var (url), "take.mp3" }, labelled (second, "second"), loopbackOnly);

    EXPECT_EQ (first.calls(), 0);
    EXPECT_EQ (second.calls(), 0);

    // The same name from another URL is refused at once; the running download goes on.
    const auto otherUrl = download (urlFor ("/other.mp3"), "take.mp3");
    expectNullAnswer (otherUrl);

    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return first.calls() > 0 && second.calls() > 0; }, answerTimeoutMs));
    letPollsRun();

    const auto target = cache.getChildFile ("take.mp3");
    expectPathAnswer (first, target);
    expectPathAnswer (second, target);
    EXPECT_EQ (order, (std::vector<juce::String> { "first", "second" }));
    EXPECT_EQ (otherUrl.calls(), 1);
    EXPECT_EQ (target.loadFileAsString(), body);
    EXPECT_EQ (server->getRequestCount(), 1);
    EXPECT_EQ (server->countRequestsTo ("/take.mp3"), 1);
}

TEST_F (CacheDownloadsLoopback, FailedDownloadsAnswerNullAndLeaveNoFile)
{
    struct Row
    {
        const char* what;
        Response response;
    };

    auto shortBody = audio ("only this much");
    shortBody.announcedLength = 100000;

    auto dropped = audio ("never sent");
    dropped.dropConnection = true;

    const Row rows[] = {
        { "not found", Response::json ("{\"error\":\"missing\"}", 404) },
        { "server error", Response::json ("{\"error\":\"internal\"}", 500) },
        { "unavailable", Response::json ("busy", 503) },
        { "empty body", audio ("") },
        { "body shorter than announced", shortBody },
        { "connection dropped", dropped },
    };

    startServer ({});

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

        const auto response = row.response;
        server->setHandler ([response] (const TestHttpServer::Request&) { return response; });

        const auto requestsBefore = server->getRequestCount();
        const auto answer = download (urlFor ("/take.mp3"), "take.mp3");
        EXPECT_EQ (answer.calls(), 0);

        ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
        letPollsRun();

        expectNullAnswer (answer);
        EXPECT_EQ (server->getRequestCount(), requestsBefore + 1);
        EXPECT_FALSE (cache.getChildFile ("take.mp3").exists());
        EXPECT_FALSE (CacheDownloads::isDownloading ("take.mp3"));
        EXPECT_EQ (CacheDownloads::getNumActiveDownloads(), 0);
    }

    // A failed name starts over on the next call.
    server->setHandler ([] (const TestHttpServer::Request&) { return audio ("second try"); });

    const auto retry = download (urlFor ("/take.mp3"), "take.mp3");
    ASSERT_TRUE (retry.waitFor (answerTimeoutMs));
    expectPathAnswer (retry, cache.getChildFile ("take.mp3"));
    EXPECT_EQ (cache.getChildFile ("take.mp3").loadFileAsString(), "second try");
}

TEST_F (CacheDownloadsLoopback, AnnouncedLengthOverTheLimitIsRefusedWithoutThePartialFile)
{
    // Only the first bytes are ever sent; the announced length alone must end it.
    startServer ([] (const TestHttpServer::Request&) { return stalledAfterFirstBytes (CacheDownloads::maxBytes + 1); });

    const auto answer = download (urlFor ("/huge.mp3"), "huge.mp3");
    EXPECT_EQ (answer.calls(), 0);

    ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
    letPollsRun();

    expectNullAnswer (answer);
    EXPECT_FALSE (cache.getChildFile ("huge.mp3").exists());
    EXPECT_FALSE (CacheDownloads::isDownloading ("huge.mp3"));
    EXPECT_EQ (server->getRequestCount(), 1);
}

//==============================================================================
TEST_F (CacheDownloadsInFlight, APartialDownloadIsNotListedAndItsNameCannotBeDeletedOrTrashed)
{
    startServer ([] (const TestHttpServer::Request&) { return stalledAfterFirstBytes (1024 * 1024); });

    // An empty file is no cached file: its name is downloaded again.
    const auto busy = cache.getChildFile ("busy.wav");
    ASSERT_TRUE (busy.create());
    ASSERT_TRUE (cache.getChildFile ("idle.wav").replaceWithText ("idle"));

    const auto answer = download (urlFor ("/busy.wav"), "busy.wav");
    ASSERT_TRUE (waitForPartialFiles (cache, 1, answerTimeoutMs));

    // The data arrives beside the name, which keeps what it held until the download is complete.
    EXPECT_EQ (busy.getSize(), 0);
    EXPECT_EQ (listedNames(), juce::StringArray ("busy.wav", "idle.wav"));

    RecordingCompletion deleted;
    AudioCache::deleteCacheFile ({ "busy.wav" }, deleted.get());
    EXPECT_EQ (deleted.calls(), 1);
    EXPECT_EQ (deleted.value(), juce::var (false));
    EXPECT_TRUE (deleted.value().isBool());

    RecordingCompletion trashed;
    AudioCache::trashCacheFiles ({ juce::var (Args { "busy.wav", "idle.wav" }) }, trashed.get());
    ASSERT_EQ (trashed.calls(), 1);
    ASSERT_TRUE (trashed.value()["moved"].isArray());
    ASSERT_EQ (trashed.value()["moved"].size(), 1);
    EXPECT_EQ (trashed.value()["moved"][0].toString(), "idle.wav");
    EXPECT_TRUE (trashed.value()["token"].toString().isNotEmpty());

    // The partial file is nobody's entry: its name is refused everywhere.
    const auto partialName = partialFilesIn (cache)[0].getFileName();

    RecordingCompletion partialDeleted, partialTrashed, partialDownloaded;
    AudioCache::deleteCacheFile ({ partialName }, partialDeleted.get());
    AudioCache::trashCacheFiles ({ juce::var (Args { partialName }) }, partialTrashed.get());
    CacheDownloads::downloadAndCache ({ urlFor ("/busy.wav"), partialName }, partialDownloaded.get(), loopbackOnly);

    EXPECT_EQ (partialDeleted.value(), juce::var (false));
    EXPECT_EQ (partialTrashed.value()["moved"].size(), 0);
    expectNullAnswer (partialDownloaded);
    EXPECT_EQ (partialFilesIn (cache).size(), 1);
    EXPECT_EQ (listedNames(), juce::StringArray ("busy.wav"));

    EXPECT_TRUE (CacheDownloads::isDownloading ("busy.wav"));
    EXPECT_EQ (answer.calls(), 0);

    CacheDownloads::cancelAllDownloads();
    expectNullAnswer (answer);
    EXPECT_FALSE (busy.exists());
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return partialFilesIn (cache).isEmpty(); }, answerTimeoutMs));
}

//==============================================================================
TEST_F (CacheDownloadsCancel, CancellingAnswersEveryWaitingCallWithNullAndRemovesPartialFiles)
{
    // Exactly the limit is announced: allowed, so only the cancellation ends these.
    startServer ([] (const TestHttpServer::Request&) { return stalledAfterFirstBytes (CacheDownloads::maxBytes); });

    const auto first = download (urlFor ("/a.wav"), "a.wav");
    const auto joined = download (urlFor ("/a.wav"), "a.wav");
    const auto other = download (urlFor ("/b.wav"), "b.wav");

    const auto a = cache.getChildFile ("a.wav");
    const auto b = cache.getChildFile ("b.wav");

    ASSERT_TRUE (waitForPartialFiles (cache, 2, answerTimeoutMs));
    letPollsRun();

    ASSERT_EQ (CacheDownloads::getNumActiveDownloads(), 2);
    ASSERT_EQ (first.calls() + joined.calls() + other.calls(), 0);

    // As an editor's destructor does it: synchronously, on the message thread.
    CacheDownloads::cancelAllDownloads();

    expectNullAnswer (first);
    expectNullAnswer (joined);
    expectNullAnswer (other);
    EXPECT_FALSE (a.exists());
    EXPECT_FALSE (b.exists());
    EXPECT_EQ (CacheDownloads::getNumActiveDownloads(), 0);
    EXPECT_FALSE (CacheDownloads::isDownloading ("a.wav"));

    // No timer tick answers them a second time, and a second cancel finds nothing.
    CacheDownloads::cancelAllDownloads();
    letPollsRun();

    EXPECT_EQ (first.calls(), 1);
    EXPECT_EQ (joined.calls(), 1);
    EXPECT_EQ (other.calls(), 1);
    EXPECT_EQ (server->getRequestCount(), 2);

    // The aborted transfers delete their partial files on their own threads.
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return childNames (cache, juce::File::findFiles).isEmpty(); }, answerTimeoutMs));
}

//==============================================================================
// A download in a process that is killed midway (a crash, a host killed, the power
// gone): what it leaves is never taken for the file.

TEST_F (CacheDownloadsCrash, WhatAKilledDownloadLeftIsNeitherListedNorAnsweredAndIsRemoved)
{
    constexpr juce::int64 fullSize = 4 * 1024 * 1024;

    // The first request of each round stalls after 784 KiB, as the users' did; the next one is answered whole.
    startServer ([requests = std::make_shared<std::atomic<int>>()] (const TestHttpServer::Request&) {
        return ++*requests % 2 == 1 ? stalledAfterFirstBytes (fullSize, 784 * 1024) : audioOfSize (fullSize);
    });

    // A name in another language: it goes to the other process in its environment.
    const auto name = juce::String::fromUTF8 ("Prise \xc3\xa9t\xc3\xa9 \xe9\x9f\xb3 \xf0\x9f\x8e\xb5.wav");
    const auto target = cache.getChildFile (name);

    // After the crash, the page lists the cache first, or asks for the file first.
    for (const auto listFirst : { true, false })
    {
        SCOPED_TRACE (listFirst ? "listed first" : "asked for first");
        ASSERT_TRUE (target.deleteFile());

        const auto child = startDownloadInAnotherProcess (urlFor ("/take.wav"), name);
        ASSERT_NE (child, nullptr);
        kill (*child);

        const auto leftover = partialFilesIn (cache);
        ASSERT_EQ (leftover.size(), 1);
        EXPECT_GT (leftover[0].getSize(), 0);
        EXPECT_LT (leftover[0].getSize(), fullSize);
        EXPECT_FALSE (target.exists());

        if (listFirst)
        {
            EXPECT_TRUE (listedNames().isEmpty());
            EXPECT_FALSE (leftover[0].exists()) << "the listing removes what no process holds";
        }

        const auto requestsBefore = server->getRequestCount();
        const auto answer = download (urlFor ("/take.wav"), name);
        EXPECT_EQ (answer.calls(), 0) << "answered from the leftover";

        ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
        expectPathAnswer (answer, target);
        EXPECT_EQ (server->getRequestCount(), requestsBefore + 1);
        EXPECT_EQ (target.getSize(), fullSize);
        EXPECT_TRUE (partialFilesIn (cache).isEmpty());
        EXPECT_EQ (listedNames(), juce::StringArray (name));
    }
}

TEST_F (CacheDownloadsCrash, ADownloadOfTheSameNameInAnotherProcessIsLeftToRun)
{
    constexpr juce::int64 fullSize = 1024 * 1024;

    // The other process's request stalls; this one's is answered whole.
    startServer ([requests = std::make_shared<std::atomic<int>>()] (const TestHttpServer::Request&) {
        return ++*requests == 1 ? stalledAfterFirstBytes (fullSize) : audioOfSize (fullSize);
    });

    const auto child = startDownloadInAnotherProcess (urlFor ("/take.wav"), "take.wav");
    ASSERT_NE (child, nullptr);

    const auto othersPartial = partialFilesIn (cache)[0];

    // This process downloads the same name at the same time, beside the other's partial file.
    const auto answer = download (urlFor ("/take.wav"), "take.wav");
    ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
    expectPathAnswer (answer, cache.getChildFile ("take.wav"));
    EXPECT_EQ (cache.getChildFile ("take.wav").getSize(), fullSize);

    // Held by a living process, it is neither listed nor removed.
    EXPECT_EQ (listedNames(), juce::StringArray ("take.wav"));
    EXPECT_EQ (partialFilesIn (cache).size(), 1);
    EXPECT_TRUE (othersPartial.existsAsFile());

    kill (*child);
    EXPECT_EQ (listedNames(), juce::StringArray ("take.wav"));
    EXPECT_TRUE (partialFilesIn (cache).isEmpty());
}

//==============================================================================
// Run only as the process the tests above start and kill.

TEST (CacheDownloadsInAProcessKilledMidway, DownloadsUntilKilled)
{
    if (! TestEnvironment::isChildRun())
        GTEST_SKIP() << "runs only in a process started by another test";

    const auto url = juce::SystemStats::getEnvironmentVariable (killedUrlVariable, {});
    const auto name = juce::SystemStats::getEnvironmentVariable (killedNameVariable, {});

    RecordingCompletion answer;
    CacheDownloads::downloadAndCache ({ url, name }, answer.get(), loopbackOnly);

    // The server stalls: the process is killed while it waits.
    answer.waitFor (60000);
    FAIL() << "the download ended before the process was killed";
}
