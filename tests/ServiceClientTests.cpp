// The service client against a scripted HTTP server on 127.0.0.1: header lines, answers
// for every outcome, retries, rate-limit waits, the circuit breaker, the session rules,
// cancellation, the three service operations and hostile answers.

#include "service/CircuitBreaker.h"
#include "service/ServiceClient.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
    using Request = TestHttpServer::Request;
    using Response = TestHttpServer::Response;

    //==============================================================================
    // The fixed answers, spelled out here rather than taken from the client.
    const juce::String breakerOpenText = R"({"success":false,"error":"Server unreachable (circuit open) - try again shortly"})";
    // Tests compare these texts character for character, so key order and spacing count as well as
    // the words.
    const juce::String cancelledText = R"({"success":false,"error":"Request cancelled"})";
    const juce::String getUnreachable = R"({"success":false,"error":"Server not reachable"})";
    // A POST that finds no server gets a longer text than a GET, so the expected answer depends on
    // the method as well as on the failure.
    const juce::String postUnreachable = R"({"success":false,"error":"Server not reachable - is the server running?"})";
    // Expected where a request may have reached the server but no complete answer was taken: a
    // dropped generation request, a read past the deadline or a body over the limit.
    const juce::String timedOutText = R"({"success":false,"error":"Server timed out - try again shortly"})";
    const juce::String sessionExpired = R"({"success":false,"error":"Session expired - please login again"})";
    const juce::String paymentRequired = R"({"success":false,"error":"Payment required - check your subscription"})";
    const juce::String accessDenied = R"({"success":false,"error":"Not enough credits or access denied"})";
    const juce::String endpointNotFound = R"({"success":false,"error":"Endpoint not found - update Loomwave to the latest version"})";
    const juce::String tooManyRequests = R"({"success":false,"error":"Too many requests - try again in a moment"})";
    const juce::String serverUnavailable = R"({"success":false,"error":"Server temporarily unavailable - retrying in the background"})";

    // 10 * 1024 * 1024 bytes. A body of exactly this size is accepted and one byte more is
    // refused; the tests use both sizes.
    constexpr juce::int64 bodyLimit = 10485760;

    /** The answer the client gives when the server's body carries its own error text. */
    juce::String ownError (const juce::String& text)
    {
        // The var takes over the released object through its reference count. Properties are
        // written in the order they were set, so success must come before error for the text to
        // match.
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("success", false);
        object->setProperty ("error", text);
        return juce::JSON::toString (juce::var (object.release()), true);
    }

    Response dropped()
    {
        Response r;
        r.dropConnection = true;
        return r;
    }

    // The server produces the body from its size alone, so a test can ask for more than 10 MiB
    // without building the text first. The tests expect it to consist of the letter x.
    Response generated (juce::int64 size, int status = 200)
    {
        Response r;
        r.status = status;
        r.generatedBodySize = size;
        return r;
    }

    /** A base URL on which nothing listens: every connection is refused. */
    juce::String refusedBaseUrl()
    {
        // Port 0 lets the system choose a free port. The number has to be read before close, since
        // the socket has no bound port afterwards.
        juce::StreamingSocket socket;
        socket.createListener (0, "127.0.0.1");
        const auto port = socket.getBoundPort();
        socket.close();
        return "http://127.0.0.1:" + juce::String (port);
    }

    // Lets one table row drive either method. Each POST carries the same small body, so
    // differences between rows come from the path and the server's answer.
    juce::String sendRequest (ServiceClient& client, bool isPost, const juce::String& path)
    {
        if (! isPost)
            return client.get (path).toJsonText();

        juce::DynamicObject body;
        body.setProperty ("prompt", "a calm piano");
        return client.post (path, body).toJsonText();
    }

    //==============================================================================
    /** A millisecond counter the tests drive: pauses are recorded and move it on at once,
        and each reading can move it on by a fixed step to make time pass during a read.
        Starts far from 0, which the breaker reads as "closed".
    */
    class FakeClock final : public ServiceClock
    {
    public:
        juce::uint32 getMillisecondCounter() override
        {
            // Returns the value from before the step. With a step of 11000 the first reading gives
            // 1000000 and the next one 1011000; with a step of 0 repeated readings agree.
            return now.fetch_add (advancePerReading.load());
        }

        // Stands in for sleeping: the length is recorded, then added to the counter, so code that
        // measures time afterwards sees the pause as elapsed. Tests with retries therefore take no
        // real waiting time.
        void pause (int milliseconds, juce::WaitableEvent& interrupt) override
        {
            {
                const std::lock_guard guard (mutex);
                pauses.push_back (milliseconds);
            }

            if (holdPauses.load())
            {
                // Signalled after the pause is recorded and before the wait begins, which tells
                // the test's thread that the request has reached its pause. The result of the wait
                // is false if ten seconds pass without an interrupt.
                pausing.signal();
                interrupted = interrupt.wait (10000);
            }

            now += (juce::uint32) milliseconds;
        }

        // Hands over the recorded pauses and empties the list, so each table row sees its own. The
        // explicit clear is needed because a moved-from vector is not guaranteed to be empty.
        std::vector<int> takePauses()
        {
            const std::lock_guard guard (mutex);
            auto result = std::move (pauses);
            pauses.clear();
            return result;
        }

        // Atomic because the test's thread sets it while request threads may be reading it.
        std::atomic<juce::uint32> now { 1000000 };
        std::atomic<juce::uint32> advancePerReading { 0 };

        // With holdPauses set, a pause really waits (up to 10 s) for its interrupt.
        std::atomic<bool> holdPauses { false }, interrupted { false };
        // Resets itself once a wait has been released, so one signal answers one wait.
        juce::WaitableEvent pausing;

    private:
        // Guards the list of pauses alone; the counters and flags above are atomics and are used
        // without it.
        std::mutex mutex;
        std::vector<int> pauses;
    };

    //==============================================================================
    /** Runs calls on threads of their own and reports whether each finished in time.
        The threads are joined at the end, so a call that blocks cannot hang a handler.
    */
    class HelperThreads
    {
    public:
        // Destroying a std::thread that is still joinable ends the process, so leaving the scope
        // early through a failed assertion must join as well.
        ~HelperThreads() { joinAll(); }

        // Returns false on a timeout but leaves the call running. Whatever the call captures by
        // reference must therefore live until joinAll, not just until this returns.
        bool finishesWithin (std::function<void()> call, int timeoutMs)
        {
            // Shared with the thread because a late call signals it after this function has
            // returned. It is a manual-reset event, so a signal given before the wait starts is
            // kept.
            auto done = std::make_shared<juce::WaitableEvent> (true);

            {
                const std::lock_guard guard (mutex);
                threads.emplace_back ([call, done] {
                    call();
                    done->signal();
                });
            }

            return done->wait (timeoutMs);
        }

        // The threads are moved out under the lock and joined without it. Holding the lock while
        // joining would block another thread in finishesWithin for as long as the slowest call
        // runs.
        void joinAll()
        {
            std::vector<std::thread> toJoin;

            {
                const std::lock_guard guard (mutex);
                toJoin.swap (threads);
            }

            for (auto& t : toJoin)
                t.join();
        }

    private:
        std::mutex mutex;
        std::vector<std::thread> threads;
    };

    /** The bytes of a literal, NULs included, without its terminator. */
    template <size_t size>
    juce::MemoryBlock bytesOf (const char (&text)[size])
    {
        // The array size counts the terminator, hence the minus one: a literal of a, NUL and b has
        // size 4 and gives 3 bytes. Measuring it with strlen would stop at the first NUL and lose
        // the rest.
        return { text, size - 1 };
    }
} // namespace

//==============================================================================
class ServiceClientFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CircuitBreaker::recordSuccess(); // the breaker is shared by the whole process
        // Points the client at this fixture's own server; tests that need a refused connection
        // replace the address afterwards.
        client.setServerUrl (server.getBaseUrl());
    }

    void TearDown() override
    {
        // Failures a test leaves behind would otherwise count in whatever runs next in the same
        // process, and five of them would block its requests.
        CircuitBreaker::recordSuccess();
    }

    /** The n-th request gets the n-th response; the last one repeats. */
    void script (std::vector<Response> responses)
    {
        // The handler outlives this function, so the responses and the position are owned by
        // shared pointers that it copies. The list must hold at least one response, as its last
        // index is size minus one.
        auto shared = std::make_shared<std::vector<Response>> (std::move (responses));
        auto next = std::make_shared<std::atomic<int>> (0);

        server.setHandler ([shared, next] (const Request&) {
            // The counter goes on rising while the index stops at the last entry: two responses
            // are picked as 0, 1, 1 and so on. The atomic step gives two requests at the same time
            // different positions.
            const auto index = juce::jmin (next->fetch_add (1), (int) shared->size() - 1);
            return (*shared)[(size_t) index];
        });
    }

    void answerWith (const Response& response) { script ({ response }); }

    // Declared ahead of the client, which is built on it. Members are destroyed in reverse order,
    // so the client goes first, while its clock and server still exist.
    FakeClock clock;
    TestHttpServer server;
    ServiceClient client { clock };
};

// This and the suites that follow add nothing to the fixture. They give the groups names of their
// own, so a filter can run one group alone.
class ServiceClientHeaders : public ServiceClientFixture
{};
class ServiceClientAnswers : public ServiceClientFixture
{};
class ServiceClientRetry : public ServiceClientFixture
{};
class ServiceClientRateLimit : public ServiceClientFixture
{};
class ServiceClientBreaker : public ServiceClientFixture
{};
class ServiceClientSession : public ServiceClientFixture
{};
class ServiceClientCancellation : public ServiceClientFixture
{};
class ServiceClientOperations : public ServiceClientFixture
{};
class ServiceClientConcurrency : public ServiceClientFixture
{};
class ServiceClientBadInput : public ServiceClientFixture
{};
class ServiceClientServerUrl : public ServiceClientFixture
{};

//==============================================================================
TEST_F (ServiceClientHeaders, CarryTheVersionTheOptionalSessionAndForPostTheContentTypeFirst)
{
    // Crosses both methods with an empty and a set session, since the content type depends on the
    // first and the session line on the second.
    struct Row
    {
        bool isPost;
        const char* session;
    };

    const Row rows[] = {
        { false, "" },
        { false, "sess-42" },
        { true, "" },
        { true, "sess-42" },
    };

    // Headers the HTTP layer adds by itself; anything else is the client's doing.
    const juce::StringArray transportHeaders { "Host", "User-Agent", "Accept", "Content-Length", "Expect" };

    answerWith (Response::json (R"({"ok":true})"));

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.isPost ? "POST" : "GET") + " session '" + row.session + "'");

        client.setSessionId (row.session);
        // The server keeps counting over the whole test, so each row measures the difference from
        // here. The assertion stops the test before the last request is read if none arrived.
        const auto before = server.getRequestCount();
        EXPECT_EQ (sendRequest (client, row.isPost, "/api/things"), R"({"ok":true})");
        ASSERT_EQ (server.getRequestCount(), before + 1);

        const auto request = server.getRequests().back();
        const auto& lines = request.headerLines;
        EXPECT_EQ (request.method, row.isPost ? "POST" : "GET");

        // Gives -1 when the line is missing. The checks below therefore test for presence first
        // and then compare positions, as a missing line would sort before every other.
        const auto versionLine = lines.indexOf ("X-Plugin-Version: 174.0.0");
        const auto typeLine = lines.indexOf ("Content-Type: application/json");
        const auto sessionLine = lines.indexOf ("X-Session-Id: " + juce::String (row.session));

        EXPECT_GE (versionLine, 0);

        if (row.isPost)
        {
            EXPECT_GE (typeLine, 0);
            // Pins the order for a POST: content type, then version, then the session line where
            // there is one.
            EXPECT_LT (typeLine, versionLine);
        }
        else
        {
            EXPECT_FALSE (request.hasHeader ("Content-Type"));
        }

        if (juce::String (row.session).isNotEmpty())
            EXPECT_GT (sessionLine, versionLine);
        else
            EXPECT_FALSE (request.hasHeader ("X-Session-Id"));

        for (const auto& line : lines)
        {
            const auto name = line.upToFirstOccurrenceOf (":", false, false).trim();
            // The client's own names must match in exact case, while the transport's are compared
            // without regard to case. On a GET a content type is not counted as the client's own
            // and would fail here.
            const auto isOwn = name == "X-Plugin-Version" || name == "X-Session-Id" || (row.isPost && name == "Content-Type");
            EXPECT_TRUE (isOwn || transportHeaders.contains (name, true)) << "unexpected header line: " << line;
        }

        EXPECT_FALSE (request.hasHeader ("Cookie"));
        EXPECT_FALSE (request.hasHeader ("Authorization"));
    }
}

TEST_F (ServiceClientHeaders, SessionIdIsSentWithoutControlCharacters)
{
    // Holds the session as it is set and the header value the server should see. Just the control
    // characters go; the text around them stays, which is why the line break row ends up as one
    // joined value.
    struct Row
    {
        juce::String session, sent;
    };

    // The third row mixes a tab, character 127 and a newline into the word token. The accented
    // session must pass unchanged; its literal is split because the a after the byte escape would
    // otherwise be read as another hex digit.
    const Row rows[] = {
        { "abc\r\nX-Injected: 1", "abcX-Injected: 1" },
        { "\r\nX-Injected: 1\r\n", "X-Injected: 1" },
        { juce::String ("t\tok") + juce::String::charToString (127) + "en\n", "token" },
        { juce::String (juce::CharPointer_UTF8 ("s\xc3\xa9"
                                                "ance 7")),
          juce::String (juce::CharPointer_UTF8 ("s\xc3\xa9"
                                                "ance 7")) },
    };

    answerWith (Response::json ("{}"));

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.sent);
        client.setSessionId (row.session);
        client.get ("/api/credits").toJsonText();

        const auto request = server.getRequests().back();
        EXPECT_EQ (request.header ("X-Session-Id"), row.sent);
        // The injected text may appear inside the session's value but must not have become a
        // header line of its own.
        EXPECT_FALSE (request.hasHeader ("X-Injected"));
    }
}

//==============================================================================
TEST_F (ServiceClientAnswers, StatusCodesMapToFixedAnswersUnlessTheBodyHasItsOwnError)
{
    struct Row
    {
        int status;
        juce::String answer;
    };

    // Statuses 500 to 599 share one text, while 600 falls back to the numbered form used for 400
    // and 418. The numbered rows need the x delimiter because their text contains a closing
    // bracket followed by a quote, which would end a plain raw string.
    const Row rows[] = {
        { 401, sessionExpired },
        { 402, paymentRequired },
        { 403, accessDenied },
        { 404, endpointNotFound },
        { 418, R"x({"success":false,"error":"Server error (418)"})x" },
        { 400, R"x({"success":false,"error":"Server error (400)"})x" },
        { 429, tooManyRequests },
        { 500, serverUnavailable },
        { 503, serverUnavailable },
        { 599, serverUnavailable },
        { 600, R"x({"success":false,"error":"Server error (600)"})x" },
    };

    // Server errors count against the shared breaker: each case starts with it closed.
    const auto answerTo = [this] (const Response& response) {
        CircuitBreaker::recordSuccess();
        answerWith (response);
        return client.get ("/api/credits").toJsonText();
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.status);
        // Each status is tried twice, first with an empty body for the fixed text and then with an
        // error text from the server, which takes its place. This also holds for the 5xx statuses
        // and for 429.
        EXPECT_EQ (answerTo (Response::json ("", row.status)), row.answer);
        EXPECT_EQ (answerTo (Response::json (R"({"success":false,"error":"Own words from the server"})", row.status)),
                   ownError ("Own words from the server"));
    }

    // Bodies without a usable error text of their own give the fixed answer as well.
    for (const auto* body : { R"({"error":""})", R"({"error":null,"detail":"x"})", "<html>Bad gateway</html>", R"(["error"])" })
        EXPECT_EQ (answerTo (Response::json (body, 403)), accessDenied) << body;

    // An error that is a number is not discarded but turned into text, unlike the null and empty
    // ones above, which give the fixed answer.
    EXPECT_EQ (answerTo (Response::json (R"({"error":42})", 402)), ownError ("42"));
}

TEST_F (ServiceClientAnswers, StatusesBelow400AnswerTheBodyUnchanged)
{
    // The body decides nothing here: a 2xx answer that itself says success is false passes through
    // as sent, and so do plain text and an empty body.
    for (const auto status : { 200, 201, 299 })
    {
        for (const auto* body : { R"({"credits":5})", R"({"success":false,"error":"kept as sent"})", "plain text", "" })
        {
            answerWith (Response::json (body, status));
            EXPECT_EQ (client.get ("/api/credits").toJsonText(), body) << status;
        }
    }

    // Checked after all twelve combinations, so one counted failure or one retry pause in any of
    // them would show.
    EXPECT_EQ (CircuitBreaker::getFailureCount(), 0);
    EXPECT_TRUE (clock.takePauses().empty());
}

//==============================================================================
TEST_F (ServiceClientRetry, RetriesOnceAfter1500MsExceptWhereAGenerationRequestCouldRunTwice)
{
    // Each row states what the caller sees and what happens behind it: requests on the wire,
    // whether the retry pause took place and the breaker's count afterwards.
    struct Row
    {
        const char* name;
        bool isPost;
        juce::String path;
        std::vector<Response> responses;
        int requests;
        juce::String answer;
        bool paused;
        // Counted per call and not per attempt, so two failed attempts add one. A second attempt
        // that succeeds leaves the count at 0.
        int failures;
    };

    const auto unavailable = Response::json ("", 503);

    // A row with one response gets it on both attempts, since the script repeats its last entry.
    // The generation path is matched whole and with its case: the rows with a query or a capital G
    // are sent twice like any other POST.
    const Row rows[] = {
        { "GET 503 twice", false, "/api/credits", { unavailable }, 2, serverUnavailable, true, 1 },
        { "GET 503 then 200", false, "/api/credits", { unavailable, Response::json (R"({"credits":3})") }, 2, R"({"credits":3})", true, 0 },
        { "POST generate 503", true, "/api/generate", { unavailable }, 1, serverUnavailable, false, 1 },
        { "POST login 503 twice", true, "/api/login", { unavailable }, 2, serverUnavailable, true, 1 },
        { "POST generate?query", true, "/api/generate?v=2", { unavailable }, 2, serverUnavailable, true, 1 },
        { "POST other case", true, "/api/Generate", { unavailable }, 2, serverUnavailable, true, 1 },
        { "GET dropped twice", false, "/api/credits", { dropped() }, 2, getUnreachable, true, 1 },
        { "POST login dropped", true, "/api/login", { dropped() }, 2, postUnreachable, true, 1 },
        { "POST generate dropped", true, "/api/generate", { dropped() }, 1, timedOutText, false, 1 },
        { "GET body over limit", false, "/api/credits", { generated (bodyLimit + 1) }, 2, timedOutText, true, 1 },
        { "POST generate over", true, "/api/generate", { generated (bodyLimit + 1) }, 1, timedOutText, false, 1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        CircuitBreaker::recordSuccess();
        // Throws away pauses recorded by the row before, so the comparison below sees those of
        // this row alone.
        clock.takePauses();
        script (row.responses);

        const auto before = server.getRequestCount();
        EXPECT_EQ (sendRequest (client, row.isPost, row.path), row.answer);
        EXPECT_EQ (server.getRequestCount() - before, row.requests);
        // Compares the whole list, so a second pause, or one of another length, fails as well as a
        // missing one.
        EXPECT_EQ (clock.takePauses(), row.paused ? std::vector<int> { 1500 } : std::vector<int>());
        EXPECT_EQ (CircuitBreaker::getFailureCount(), row.failures);
    }
}

TEST_F (ServiceClientRetry, NoGenerationPathIsSentTwiceAfterAServerError)
{
    // Written out again here so that adding, removing or reordering a path in the client's list
    // fails this test and has to be decided on purpose.
    const juce::StringArray generationPaths { "/api/generate", "/api/sounds", "/api/cover", "/api/extend-upload",
                                              "/api/extend", "/api/mashup", "/api/persona", "/api/replace-section",
                                              "/api/add-instrumental", "/api/add-vocals", "/api/stems" };

    EXPECT_EQ (ServiceClient::generationEndpoints(), generationPaths);
    answerWith (Response::json ("", 502));

    for (const auto& path : generationPaths)
    {
        // Each 502 counts as a failure, and there are eleven paths. Without closing the breaker
        // for each one, the sixth request would be answered without reaching the server.
        CircuitBreaker::recordSuccess();
        const auto before = server.getRequestCount();
        EXPECT_EQ (sendRequest (client, true, path), serverUnavailable) << path;
        EXPECT_EQ (server.getRequestCount() - before, 1) << path;
    }

    // The recorded pauses cover the whole loop, so an empty list means that no path waited for a
    // second attempt.
    EXPECT_TRUE (clock.takePauses().empty());
}

TEST_F (ServiceClientRetry, RefusedConnectionIsTriedTwiceForEveryPath)
{
    struct Row
    {
        bool isPost;
        const char* path;
        juce::String answer;
    };

    // A refused connection differs from a dropped one: the server cannot have started any work, so
    // even a generation request may be tried again, and its answer says the server was not
    // reached.
    const Row rows[] = {
        { false, "/api/credits", getUnreachable },
        { true, "/api/login", postUnreachable },
        { true, "/api/generate", postUnreachable }, // nothing reached the server
    };

    client.setServerUrl (refusedBaseUrl());

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        CircuitBreaker::recordSuccess();

        EXPECT_EQ (sendRequest (client, row.isPost, row.path), row.answer);
        // The connection is refused before a server could count anything, so the single pause of
        // 1500 ms is the sign that there were two attempts.
        EXPECT_EQ (clock.takePauses(), std::vector<int> { 1500 });
        EXPECT_EQ (CircuitBreaker::getFailureCount(), 1);
    }
}

TEST_F (ServiceClientRetry, ReadPastTheDeadlineIsReadAgainExceptForGenerationRequests)
{
    struct Row
    {
        bool isPost;
        const char* path;
        int requests;
    };

    const Row rows[] = {
        { false, "/api/credits", 2 },
        { true, "/api/login", 2 },
        { true, "/api/generate", 1 },
    };

    // Every look at the clock moves it 11 s on, so a body of a few chunks outlasts the 30 s deadline.
    clock.advancePerReading = 11000;
    // 64 KiB takes several reads, each with a look at the clock. Three steps of 11 s make 33 s,
    // which is past the deadline although hardly any real time has gone by.
    answerWith (generated (64 * 1024));

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);
        CircuitBreaker::recordSuccess();
        clock.takePauses();

        const auto before = server.getRequestCount();
        EXPECT_EQ (sendRequest (client, row.isPost, row.path), timedOutText);
        EXPECT_EQ (server.getRequestCount() - before, row.requests);
        // One pause lies between two attempts, so two requests give one pause and a single request
        // gives none.
        EXPECT_EQ (clock.takePauses().size(), (size_t) row.requests - 1);
        EXPECT_EQ (CircuitBreaker::getFailureCount(), 1);
    }

    // The same body read without time passing arrives whole.
    clock.advancePerReading = 0;
    // With the step at 0 the same answer succeeds, which shows that the failures above came from
    // the deadline and not from the body.
    EXPECT_EQ (client.get ("/api/credits").toJsonText(), juce::String::repeatedString ("x", 64 * 1024));
}

TEST_F (ServiceClientRetry, BodyOfExactlyTheLimitIsReadWhole)
{
    // The counterpart of the rows with one byte more: the limit itself is still allowed, so the
    // comparison in the client must not refuse equality.
    answerWith (generated (bodyLimit));

    const auto answer = client.get ("/api/credits").toJsonText();
    EXPECT_EQ ((juce::int64) answer.length(), bodyLimit);
    EXPECT_TRUE (answer.containsOnly ("x"));
    // A single request shows that the full body was taken on the first attempt and not after a
    // retry.
    EXPECT_EQ (server.getRequestCount(), 1);
}

//==============================================================================
TEST_F (ServiceClientRateLimit, WaitsAsTheBodyHintsBeforeTheSecondAttempt)
{
    struct Row
    {
        juce::String body;
        int pauseMs;
    };

    // A retryAfter up to 600 is read as seconds and a larger one as milliseconds: 120 becomes
    // 120000 and is cut to the ceiling of 60000, while 601 stays 601. A field of the wrong type is
    // passed over for the next one. Without a usable hint, or with one that is zero, negative or
    // far out of range, the wait is 3000.
    const Row rows[] = {
        { R"({"retryAfter":2})", 2000 },
        { R"({"retryAfter":1500})", 1500 },
        { R"({"retryAfter":120})", 60000 },
        { R"({"retryAfter":600})", 60000 },
        { R"({"retryAfter":601})", 601 },
        { R"({"retryAfter":1.5})", 1500 },
        { R"({"retry_after":4})", 4000 },
        { R"({"retryAfterMs":250})", 250 },
        { R"({"retryAfterMs":90000})", 60000 },
        { R"({"retryAfter":2,"retryAfterMs":700})", 2000 },
        { R"({"retryAfter":"2","retry_after":true,"retryAfterMs":700})", 700 },
        { R"({"retryAfter":"2"})", 3000 },
        { R"({"retryAfter":-5})", 3000 },
        { R"({"retryAfter":0})", 3000 },
        { R"({"retryAfterMs":0.4})", 3000 },
        { R"({"retryAfterMs":1e300})", 3000 },
        { R"([{"retryAfter":2}])", 3000 },
        { "Slow down!", 3000 },
        { "", 3000 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.body);
        clock.takePauses();
        // The second response succeeds, so the call ends with an ordinary answer and the one
        // recorded pause can only be the rate-limit wait.
        script ({ Response::json (row.body, 429), Response::json (R"({"credits":1})") });

        const auto before = server.getRequestCount();
        EXPECT_EQ (client.get ("/api/credits").toJsonText(), R"({"credits":1})");
        EXPECT_EQ (server.getRequestCount() - before, 2);
        EXPECT_EQ (clock.takePauses(), std::vector<int> { row.pauseMs });
    }
}

TEST_F (ServiceClientRateLimit, SecondRefusalAnswersTooManyRequestsAndResetsTheBreaker)
{
    struct Row
    {
        bool isPost;
        const char* path;
        juce::String body, answer;
    };

    const Row rows[] = {
        { false, "/api/credits", "", tooManyRequests },
        { true, "/api/generate", R"({"retryAfterMs":10})", tooManyRequests },
        { false, "/api/credits", R"({"error":"Slow down","retryAfter":1})", ownError ("Slow down") },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.path);

        // Four failures, one short of the five that open the breaker. If the 429 counted as a
        // fifth, the breaker would open; instead the count must fall to 0, since a server that
        // limits requests is reachable.
        for (int i = 0; i < 4; ++i)
            CircuitBreaker::recordFailure (clock.now);

        answerWith (Response::json (row.body, 429));

        const auto before = server.getRequestCount();
        // Both attempts are refused, so the final answer is built from the second 429: its own
        // error text if it has one, the fixed text otherwise.
        EXPECT_EQ (sendRequest (client, row.isPost, row.path), row.answer);
        EXPECT_EQ (server.getRequestCount() - before, 2); // a rate limit is retried on every path
        EXPECT_EQ (CircuitBreaker::getFailureCount(), 0);
    }
}

//==============================================================================
TEST_F (ServiceClientBreaker, FiveUnreachableRequestsOpenItForThirtySeconds)
{
    client.setServerUrl (refusedBaseUrl());

    for (int i = 1; i <= 5; ++i)
    {
        // Each call makes two refused attempts but adds one failure, so the breaker is still
        // closed after the fourth call and open after the fifth.
        EXPECT_EQ (client.get ("/api/credits").toJsonText(), getUnreachable);
        EXPECT_EQ (CircuitBreaker::isOpen (clock.now), i == 5) << i;
    }

    // The fake clock has stood still since the fifth failure was recorded, so this is the moment
    // of opening and the two times below are exact.
    const juce::uint32 openedAt = clock.now;
    // The client now points at a server that would answer. A refusal can therefore only come from
    // the breaker, and the request count proves that nothing was sent.
    client.setServerUrl (server.getBaseUrl());
    answerWith (Response::json (R"({"credits":4})"));

    clock.now = openedAt + 29999;
    EXPECT_EQ (client.get ("/api/credits").toJsonText(), breakerOpenText);
    EXPECT_EQ (sendRequest (client, true, "/api/login"), breakerOpenText);
    EXPECT_EQ (server.getRequestCount(), 0);
    // Calls turned away by the open breaker add no failures of their own. If they did, frequent
    // callers would keep changing the state they are waiting on.
    EXPECT_EQ (CircuitBreaker::getFailureCount(), 5);

    // One millisecond later than the refused calls: the breaker stays open up to 29999 ms and lets
    // requests through at 30000.
    clock.now = openedAt + 30000;
    EXPECT_EQ (client.get ("/api/credits").toJsonText(), R"({"credits":4})");
    EXPECT_EQ (server.getRequestCount(), 1);
    EXPECT_EQ (CircuitBreaker::getFailureCount(), 0);
}

TEST_F (ServiceClientBreaker, OpeningTimeSurvivesTheCounterWrapping)
{
    // The second value lies 256 below the point where the 32-bit counter wraps, so adding 30000
    // gives 29744. Comparing the two times directly would go wrong there; an unsigned difference
    // still comes out as 30000.
    for (const juce::uint32 start : { 5u, 0xffffff00u })
    {
        SCOPED_TRACE (start);
        CircuitBreaker::recordSuccess();

        for (int i = 0; i < 5; ++i)
            CircuitBreaker::recordFailure (start);

        EXPECT_TRUE (CircuitBreaker::isOpen (start));
        EXPECT_TRUE (CircuitBreaker::isOpen (start + 29999u));
        EXPECT_FALSE (CircuitBreaker::isOpen (start + 30000u));
        // The count is read after the isOpen call that found the time expired, so that order
        // matters: it is the state after closing that is checked.
        EXPECT_EQ (CircuitBreaker::getFailureCount(), 0); // closed fully: the next failure counts as the first
    }
}

//==============================================================================
TEST_F (ServiceClientSession, UnauthorizedClearsTheSessionOnlyIfItIsStillTheOneSent)
{
    // Runs the same 401 twice. Alone, it must clear the session it was sent with; with a sign-in
    // in between, it must leave the newer session alone.
    for (const auto signInMeanwhile : { false, true })
    {
        SCOPED_TRACE (signInMeanwhile ? "sign-in while the request runs" : "no sign-in");

        HelperThreads helpers;
        std::atomic<bool> signedIn { false };
        client.setSessionId ("old");

        // Captures locals of this loop pass by reference. It is removed again below, before those
        // locals go out of scope.
        server.setHandler ([&] (const Request& request) {
            // The sign-in started below comes back into this same handler while the first request
            // is still being handled, so the server has to serve both at once.
            if (request.path == "/api/login")
                return Response::json (R"({"success":true,"sessionId":"new","username":"ann"})");

            // The request is on the wire here; the client's lock must be free for a sign-in.
            if (signInMeanwhile)
                signedIn = helpers.finishesWithin ([&] { client.login ("ann", "pw"); }, 10000);

            // Sent only after the wait for the sign-in is over. By the time the client reads the
            // 401 it already holds the new session, and has to compare it with the old one it
            // sent.
            return Response::json (R"({"error":"Token revoked"})", 401);
        });

        EXPECT_EQ (client.get ("/api/credits").toJsonText(), ownError ("Token revoked"));
        // The sign-in may still be finishing on its own thread if its wait ran out, so it is
        // joined before the session is read.
        helpers.joinAll();
        server.setHandler ({});

        EXPECT_EQ (signedIn.load(), signInMeanwhile);
        EXPECT_EQ (client.getSessionId(), signInMeanwhile ? "new" : "");
        EXPECT_EQ (client.hasSession(), signInMeanwhile);
        // A rejected session still proves that the server is answering, so it does not count
        // against the breaker.
        EXPECT_EQ (CircuitBreaker::getFailureCount(), 0);

        // The request carried the session it started with.
        const auto requests = server.getRequests();
        // Requests pile up over both passes and a sign-in may come after the one of interest.
        // Searching from the back finds the credits request of this pass.
        const auto sent = std::find_if (requests.rbegin(), requests.rend(), [] (const Request& r) { return r.path == "/api/credits"; });
        ASSERT_NE (sent, requests.rend());
        EXPECT_EQ (sent->header ("X-Session-Id"), "old");
    }
}

//==============================================================================
TEST_F (ServiceClientCancellation, BlockedRequestAnswersCancelledAtOnceAndOtherClientsKeepWorking)
{
    // The two places where a transfer can block: waiting for the first header line, and waiting
    // for the rest of a body that has already begun.
    struct Row
    {
        const char* name;
        bool stallBeforeHeaders;
        int stallAfterBodyBytes;
    };

    // A value of -1 means no stall in the body. With 6, the server sends the first six bytes of
    // the JSON and then stops, so a partial answer must not be taken for a whole one.
    const Row rows[] = {
        { "stalled before the headers", true, -1 },
        { "stalled in the body", false, 6 },
    };

    answerWith (Response::json (R"({"credits":9})"));

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        TestHttpServer stalling ([row] (const Request&) {
            auto r = Response::json (R"({"credits":123456789})");
            r.stallBeforeHeaders = row.stallBeforeHeaders;
            r.stallAfterBodyBytes = row.stallAfterBodyBytes;
            return r;
        });

        // The client to be cancelled has a clock, an address and a server of its own. What it
        // shares with the fixture's client is the process, and with it the breaker.
        FakeClock ownClock;
        ServiceClient doomed (ownClock);
        doomed.setServerUrl (stalling.getBaseUrl());

        juce::String answer;
        // Manual-reset, so the signal is still there if the worker finishes before the wait below
        // begins.
        juce::WaitableEvent finished (true);

        std::thread worker ([&] {
            answer = doomed.get ("/api/credits").toJsonText();
            finished.signal();
        });

        EXPECT_TRUE (stalling.waitForRequests (1, 5000));
        juce::Thread::sleep (300); // let the worker block in the transfer

        // Real time, not the fake clock, because the transfer blocks in the network and not in a
        // recorded pause.
        const auto start = juce::Time::getMillisecondCounter();
        doomed.cancelAllRequests();

        // The server never answers and the transfer's own timeout is 15 s: only the
        // cancellation can end the request this early.
        EXPECT_TRUE (finished.wait (3000));
        const auto took = juce::Time::getMillisecondCounter() - start;
        // The join comes before the answer is read, since the worker writes that string without a
        // lock.
        worker.join();

        EXPECT_EQ (answer, cancelledText);
        EXPECT_LT (took, 3000u);
        // The server was stalling, yet the caller ended the request. Counting that as a failure
        // would let a few cancellations block the other clients through the shared breaker.
        EXPECT_EQ (CircuitBreaker::getFailureCount(), 0);

        // The cancelled client stays cancelled, without traffic...
        EXPECT_EQ (doomed.get ("/api/credits").toJsonText(), cancelledText);
        EXPECT_EQ (sendRequest (doomed, true, "/api/login"), cancelledText);
        // Still the one request from the worker: the two later calls were answered before anything
        // was sent.
        EXPECT_EQ (stalling.getRequestCount(), 1);

        // ...while the fixture's client in the same process still reaches its server.
        EXPECT_FALSE (client.isCancelled());
        EXPECT_EQ (client.fetchCredits(), 9);
    }
}

TEST_F (ServiceClientCancellation, PauseBeforeTheSecondAttemptIsCutShort)
{
    // Makes the retry pause block for real. With the usual instant pause the worker would be
    // finished before there was anything to interrupt.
    clock.holdPauses = true;
    client.setServerUrl (refusedBaseUrl());

    juce::String answer;
    std::thread worker ([&] { answer = client.get ("/api/credits").toJsonText(); });

    // Waits until the worker is inside the pause, so the cancellation below falls between the two
    // attempts and not before the first. The worker is joined before any check, since a joinable
    // thread must not be destroyed.
    const auto paused = clock.pausing.wait (5000);
    client.cancelAllRequests();
    worker.join();

    EXPECT_TRUE (paused);
    // False if the pause had run its full ten seconds, so this shows that the cancellation
    // signalled the event handed to the clock.
    EXPECT_TRUE (clock.interrupted.load());
    EXPECT_EQ (answer, cancelledText);
    // The first attempt was refused, but the call ended as cancelled and not as unreachable, so
    // nothing is recorded.
    EXPECT_EQ (CircuitBreaker::getFailureCount(), 0);
}

//==============================================================================
TEST_F (ServiceClientOperations, LoginPostsTheCredentialsAndStoresTheCleanSession)
{
    // In a raw string these escapes reach the client as JSON escapes, and the parser turns them
    // into a line break and a control character. Both are dropped, leaving s2. The credits lose
    // their fraction, 12.9 becoming 12, and the unknown field has no effect.
    answerWith (Response::json (R"({"success":true,"sessionId":"s\r\n2\u0007","username":"Ann","credits":12.9,"extra":1})"));

    // A quote, a space and a non-ASCII letter: the quote has to be escaped in the JSON, and the
    // letter has to survive the trip as UTF-8.
    const auto password = juce::String (juce::CharPointer_UTF8 ("p\"ss w\xc3\xb6rd"));
    const auto result = client.login ("ann", password);

    EXPECT_TRUE (result.success);
    EXPECT_EQ (result.sessionId, "s2");
    EXPECT_EQ (result.username, "Ann");
    EXPECT_EQ (result.credits, 12);
    EXPECT_EQ (result.error, "");
    EXPECT_EQ (client.getSessionId(), "s2");

    // Built with JUCE's own JSON writer, so the escaping is the same on both sides. The order of
    // the two properties has to be the one the client uses, because the bodies are compared as
    // text.
    auto expectedBody = std::make_unique<juce::DynamicObject>();
    expectedBody->setProperty ("username", "ann");
    expectedBody->setProperty ("password", password);

    ASSERT_EQ (server.getRequestCount(), 1);
    const auto request = server.getRequests().front();
    EXPECT_EQ (request.method, "POST");
    EXPECT_EQ (request.target, "/api/login");
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (request.body.getData()), (int) request.body.getSize()),
               juce::JSON::toString (juce::var (expectedBody.release()), true));

    // The next request carries the new session.
    client.get ("/api/credits").toJsonText();
    // Reads the header of a later request, which shows that the stored session is used and not
    // merely returned.
    EXPECT_EQ (server.getRequests().back().header ("X-Session-Id"), "s2");
}

TEST_F (ServiceClientOperations, LoginOutcomes)
{
    struct Row
    {
        const char* name;
        Response response;
        bool success;
        juce::String error, sessionAfter;
    };

    // The session changes in two cases: a success that brings no id clears it, and so does a 401.
    // A refusal, a server error and an unreadable answer leave the old one in place, so a failed
    // sign-in does not sign the user out.
    const Row rows[] = {
        { "success without a session id signs out", Response::json (R"({"success":true,"username":"Ann","credits":3})"),
          true, "", "" },
        { "refusal without a reason", Response::json (R"({"success":false})"),
          false, "", "old" },
        { "refusal with a reason", Response::json (R"({"success":false,"error":"Wrong password"})"),
          false, "Wrong password", "old" },
        { "401 with an empty body", Response::json ("", 401),
          false, "Session expired - please login again", "" },
        { "server error", Response::json ("", 500),
          false, "Server temporarily unavailable - retrying in the background", "old" },
        { "empty answer", Response::json (""),
          false, "Server not reachable", "old" },
        { "not JSON", Response::html ("<html>maintenance</html>"),
          false, "Bad response", "old" },
        { "JSON but not an object", Response::json (R"([{"success":true}])"),
          false, "Bad response", "old" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Set again for each row, because some rows clear it and the next could not otherwise tell
        // cleared from unchanged.
        client.setSessionId ("old");
        answerWith (row.response);

        const auto result = client.login ("ann", "pw");
        EXPECT_EQ (result.success, row.success);
        EXPECT_EQ (result.error, row.error);
        EXPECT_EQ (client.getSessionId(), row.sessionAfter);

        if (row.success)
        {
            EXPECT_EQ (result.username, "Ann");
            EXPECT_EQ (result.credits, 3);
        }
    }
}

TEST_F (ServiceClientOperations, FetchCreditsReadsTheBalanceOrAnswersMinusOne)
{
    struct Row
    {
        Response response;
        int credits;
    };

    // The mere presence of an error field gives -1, even if it is null or empty, and so does
    // success set to false. A missing success field does no harm. Numeric text is read as a
    // number, and a balance of 0 is a valid answer, distinct from -1.
    const Row rows[] = {
        { Response::json (R"({"credits":5,"success":false})"), -1 },
        { Response::json (R"({"credits":12.7})"), 12 },
        { Response::json (R"({"error":null,"credits":5})"), -1 },
        { Response::json (R"({"error":"","credits":5})"), -1 },
        { Response::json (R"({"success":true})"), -1 },
        { Response::json (R"({"success":true,"credits":5})"), 5 },
        { Response::json (R"({"credits":0})"), 0 },
        { Response::json (R"({"credits":"41"})"), 41 },
        { Response::json (R"({"credits":5})", 403), -1 },
        { Response::json (""), -1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.response.body);
        answerWith (row.response);
        EXPECT_EQ (client.fetchCredits(), row.credits);
    }

    // The first request of the whole test is enough here, since each row makes the same call.
    const auto request = server.getRequests().front();
    EXPECT_EQ (request.method, "GET");
    EXPECT_EQ (request.target, "/api/credits");
}

TEST_F (ServiceClientOperations, TaskStatusRequestEscapesItsParameters)
{
    struct Row
    {
        juce::String taskId, type, query;
    };

    // A space becomes %20 and not a plus sign, while a real plus becomes %2B. An empty type leaves
    // the parameter out altogether. The accented letter is escaped byte by byte as UTF-8, giving
    // %C3%A9, and brackets pass through unescaped.
    const Row rows[] = {
        { "task 1", "", "taskId=task%201" },
        { "abc-123", "", "taskId=abc-123" },
        { "a+b&c=d", "music video", "taskId=a%2Bb%26c%3Dd&type=music%20video" },
        { "(x)_-.~", "stems", "taskId=(x)_-.~&type=stems" },
        { juce::String (juce::CharPointer_UTF8 ("\xc3\xa9/?#%")), "", "taskId=%C3%A9%2F%3F%23%25" },
    };

    answerWith (Response::json (R"({"status":"RUNNING"})"));

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.taskId);
        EXPECT_EQ (client.fetchTaskStatus (row.taskId, row.type).status, "RUNNING");

        // The server splits the target at the question mark, so the path is checked without the
        // parameters and the query in its still escaped form.
        const auto request = server.getRequests().back();
        EXPECT_EQ (request.path, "/api/status");
        EXPECT_EQ (request.query, row.query);
    }
}

TEST_F (ServiceClientOperations, TaskStatusReadsEveryField)
{
    // Mixes well-formed fields with oddities to be tolerated: two track entries that are not
    // objects, a number among the image addresses, a duration given as text and an unknown field.
    answerWith (Response::json (R"({
        "status": "SUCCESS", "audioUrl": "https://cdn.test/a.mp3", "isComplete": true, "hasFailed": false,
        "tracks": [ "not a track",
                    { "id": "t1", "audioUrl": "a1", "streamUrl": "s1", "imageUrl": "i1", "title": "One",
                      "tags": "pop", "prompt": "p1", "modelName": "m1", "duration": 12.5 },
                    [ "an array is no track either" ],
                    { "id": "t2", "duration": "3.25" } ],
        "images": [ "img1", 2 ],
        "videoUrl": "https://cdn.test/v.mp4",
        "stems": { "vocalUrl": "1", "instrumentalUrl": "2", "drumsUrl": "3", "bassUrl": "4", "guitarUrl": "5",
                   "keyboardUrl": "6", "percussionUrl": "7", "stringsUrl": "8", "synthUrl": "9", "fxUrl": "10",
                   "brassUrl": "11", "woodwindsUrl": "12", "backingVocalsUrl": "13" },
        "unknown": { "ignored": true } })"));

    const auto status = client.fetchTaskStatus ("t", "");

    EXPECT_EQ (status.status, "SUCCESS");
    EXPECT_EQ (status.audioUrl, "https://cdn.test/a.mp3");
    EXPECT_TRUE (status.isComplete);
    EXPECT_FALSE (status.hasFailed);
    EXPECT_EQ (status.error, "");
    EXPECT_EQ (status.videoUrl, "https://cdn.test/v.mp4");
    EXPECT_EQ (status.images, juce::StringArray ({ "img1", "2" }));
    // Each stem has a number of its own, so two swapped fields or a changed order in the list
    // would show, not just a missing one.
    EXPECT_EQ (status.getStemUrls(), juce::StringArray ({ "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13" }));

    // Two of the four entries remain, in their original order. This is an assertion because the
    // lines below index into the list.
    ASSERT_EQ (status.tracks.size(), 2u);
    trackEntry first;
    first.id = "t1";
    first.audioUrl = "a1";
    first.streamUrl = "s1";
    first.imageUrl = "i1";
    first.title = "One";
    first.tags = "pop";
    first.prompt = "p1";
    first.modelName = "m1";
    first.duration = 12.5f;
    // Compares whole entries. The duration of 12.5 can be stored exactly in binary, so exact
    // equality is reliable here.
    EXPECT_TRUE (status.tracks[0] == first);
    EXPECT_EQ (status.tracks[1].id, "t2");
    // Fields missing from an entry stay empty and do not cause the entry to be dropped.
    EXPECT_EQ (status.tracks[1].title, "");
    EXPECT_FLOAT_EQ (status.tracks[1].duration, 3.25f);
}

TEST_F (ServiceClientOperations, TaskStatusFailuresLeaveEveryOtherFieldEmpty)
{
    struct Row
    {
        const char* name;
        Response response;
        juce::String status, error;
    };

    // Wrongly typed stems, tracks and images count as absent and cost the rest of the answer
    // nothing. The failed task shows that hasFailed is taken from its own field: the status text
    // FAILED does not set it. An empty body is reported as No response here, unlike in a login.
    const Row rows[] = {
        { "stems not an object", Response::json (R"({"status":"RUNNING","stems":"nope","tracks":{"id":"x"},"images":"img"})"), "RUNNING", "" },
        { "stems an array", Response::json (R"({"status":"RUNNING","stems":[ "1", "2" ]})"), "RUNNING", "" },
        { "no stems", Response::json (R"({"status":"RUNNING"})"), "RUNNING", "" },
        { "failed task", Response::json (R"({"status":"FAILED","hasFailed":false,"error":"Model overloaded"})"), "FAILED", "Model overloaded" },
        { "404 without a body", Response::json ("", 404), "", "Endpoint not found - update Loomwave to the latest version" },
        { "server error", Response::json ("", 503), "", "Server temporarily unavailable - retrying in the background" },
        { "empty answer", Response::json (""), "", "No response" },
        { "not an object", Response::json (R"(["SUCCESS"])"), "", "Bad response" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        answerWith (row.response);

        const auto status = client.fetchTaskStatus ("t1", "music");
        EXPECT_EQ (status.status, row.status);
        EXPECT_EQ (status.error, row.error);
        EXPECT_FALSE (status.isComplete);
        EXPECT_FALSE (status.hasFailed);
        EXPECT_TRUE (status.tracks.empty());
        EXPECT_TRUE (status.images.isEmpty());
        EXPECT_EQ (status.getStemUrls().joinIntoString (""), "");
        // The list has a fixed length with one place per stem, empty where there is no address, so
        // a caller can go by position.
        EXPECT_EQ (status.getStemUrls().size(), 13);
    }
}

//==============================================================================
TEST_F (ServiceClientConcurrency, RequestsOfOneClientOverlapAndLeaveTheClientLockFree)
{
    HelperThreads helpers;
    // Counts the requests during which another thread could read and set the client's values in
    // time. It is atomic because two handler calls can raise it at once.
    std::atomic<int> lockFreeDuringTraffic { 0 };

    server.setHandler ([&] (const Request&) {
        // Hold each request until both have arrived: only overlapping requests get here together.
        server.waitForRequests (2, 5000);

        if (helpers.finishesWithin ([&] {
                // Writes back the values just read, so the client's lock is taken for reading and
                // writing without changing where the running requests go or what they carry.
                client.setSessionId (client.getSessionId());
                client.setServerUrl (client.getServerUrl());
            },
                                    5000))
            ++lockFreeDuringTraffic;

        return Response::json (R"({"credits":7})");
    });

    // Each thread writes its own element, and both are joined before the values are read, so no
    // lock is needed.
    int credits[2] = { 0, 0 };
    std::thread first ([&] { credits[0] = client.fetchCredits(); });
    std::thread second ([&] { credits[1] = client.fetchCredits(); });
    first.join();
    second.join();
    helpers.joinAll();

    EXPECT_EQ (credits[0], 7);
    EXPECT_EQ (credits[1], 7);
    EXPECT_EQ (server.getRequestCount(), 2);
    // With requests sent one after the other the peak would be 1, and the handler's wait for a
    // second request would run out.
    EXPECT_EQ (server.getPeakActiveConnections(), 2);
    EXPECT_EQ (lockFreeDuringTraffic.load(), 2);
}

//==============================================================================
TEST_F (ServiceClientBadInput, HostileBodiesNeverCrashAndMapToTheDocumentedAnswers)
{
    // 100000 open brackets and none closed. A parser that calls itself for each level would need
    // as many stack frames, so such text has to be turned away before it gets that deep.
    const auto deepArrays = juce::String::repeatedString ("[", 100000);

    struct Row
    {
        const char* name;
        juce::String body;
        int credits;
        juce::String loginError, statusError;
    };

    // Values outside the int range give -1, such as 3000000000 against a maximum of 2147483647,
    // while text and objects without a number give 0 and true gives 1. The last two rows hide a
    // quote inside a string: a depth check that loses track of where strings end would take the
    // brackets after it for text.
    const Row rows[] = {
        { "truncated JSON", R"({"credits":)", -1, "Bad response", "Bad response" },
        { "top-level number", "5", -1, "Bad response", "Bad response" },
        { "credits as text", R"({"credits":"many"})", 0, "", "" },
        { "credits a boolean", R"({"credits":true})", 1, "", "" },
        { "credits an object", R"({"credits":{"n":5}})", 0, "", "" },
        { "huge credits", R"({"credits":1e300})", -1, "", "" },
        { "huge negative credits", R"({"credits":-1e300})", -1, "", "" },
        { "credits beyond an int", R"({"credits":3000000000})", -1, "", "" },
        { "wrong types everywhere", R"({"success":0,"error":5,"tracks":"x","images":{},"stems":7,"status":null})",
          -1, "5", "5" },
        { "deep arrays", deepArrays, -1, "Bad response", "Bad response" },
        { "deep arrays in an object", R"({"credits":5,"x":)" + deepArrays, -1, "Bad response", "Bad response" },
        { "deep arrays after a single-quoted quote", R"(['"',)" + deepArrays, -1, "Bad response", "Bad response" },
        { "deep arrays after an escaped quote", R"(["\"',)" + deepArrays, -1, "Bad response", "Bad response" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        answerWith (Response::json (row.body));

        // The same body goes through all three operations, as each has its own way of reading the
        // answer. An empty error here means the body was accepted as an object, even if its
        // credits were not usable.
        EXPECT_EQ (client.fetchCredits(), row.credits);
        EXPECT_EQ (client.login ("ann", "pw").error, row.loginError);
        EXPECT_EQ (client.fetchTaskStatus ("t1", "").error, row.statusError);
    }

    // The same bodies as error answers and rate-limit hints fall back to the fixed texts.
    for (const auto& body : { deepArrays, R"(['"',)" + deepArrays })
    {
        clock.takePauses();
        // The body is read twice in different roles: first as a rate-limit hint, where it gives
        // the default wait of 3000 ms, then as an error answer, where it gives the fixed text for
        // 404.
        script ({ Response::json (body, 429), Response::json (body, 404) });
        EXPECT_EQ (client.get ("/api/credits").toJsonText(), endpointNotFound);
        EXPECT_EQ (clock.takePauses(), std::vector<int> { 3000 });
    }

    // A huge duration is held within the float range.
    answerWith (Response::json (R"({"tracks":[{"id":"t","duration":1e300}]})"));
    const auto status = client.fetchTaskStatus ("t", "");
    ASSERT_EQ (status.tracks.size(), 1u);
    // 1e300 is valid as a double but far above the largest float, about 3.4e38. A plain conversion
    // could leave infinity in the track.
    EXPECT_TRUE (std::isfinite (status.tracks[0].duration));
}

TEST_F (ServiceClientBadInput, NulBytesEndTheTextAndInvalidUtf8IsReplaced)
{
    struct Row
    {
        const char* name;
        juce::MemoryBlock body;
        int credits;
    };

    // The text ends at the first NUL: after a whole object that still gives 5, but at the start or
    // inside a string it leaves nothing or a cut-off object. Invalid bytes inside a string or key
    // do not harm the parsing around them, whereas in front of the object they make the answer
    // unreadable.
    const Row rows[] = {
        { "NUL after the object", bytesOf ("{\"credits\":5}\0{\"credits\":6}"), 5 },
        { "NUL first", bytesOf ("\0{\"credits\":5}"), -1 },
        { "NUL inside a string", bytesOf ("{\"credits\":5,\"a\":\"x\0y\"}"), -1 },
        { "invalid bytes in text", bytesOf ("{\"credits\":7,\"n\":\"\xff\xfe\xc3\"}"), 7 },
        { "overlong key", bytesOf ("{\"credits\":8,\"\xc0\xaf\":1}"), 8 },
        { "surrogate in text", bytesOf ("{\"credits\":3,\"s\":\"\xed\xa0\x80\"}"), 3 },
        { "garbage before JSON", bytesOf ("\xff\xfe{\"credits\":9}"), -1 },
        { "only invalid bytes", bytesOf ("\x80\x80\xbf\xf8"), -1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        answerWith (Response::bytes (row.body));
        EXPECT_EQ (client.fetchCredits(), row.credits);
    }

    // An invalid byte in the server's own error text becomes U+FFFD.
    answerWith (Response::bytes (bytesOf ("{\"error\":\"bad \xff byte\"}"), 404));
    // The one bad byte becomes the three bytes of U+FFFD, and the words around it stay as they
    // were.
    EXPECT_EQ (client.fetchTaskStatus ("t", "").error, juce::String (juce::CharPointer_UTF8 ("bad \xef\xbf\xbd byte")));

    // So does a lead byte followed by something other than a continuation byte, which
    // JUCE's own UTF-8 check lets through.
    answerWith (Response::bytes (bytesOf ("{\"error\":\"bad \xc3\x41 byte\"}"), 404));
    // Just the lead byte is replaced; the A after it is kept and not swallowed as part of the
    // broken character. The expected literal is split before the A, which would otherwise count as
    // a hex digit of the escape.
    EXPECT_EQ (client.fetchTaskStatus ("t", "").error, juce::String (juce::CharPointer_UTF8 ("bad \xef\xbf\xbd"
                                                                                             "A byte")));
}

//==============================================================================
TEST_F (ServiceClientServerUrl, TrimsWhiteSpaceAndTrailingSlashesOrFallsBackToTheDefault)
{
    const auto fallback = ServiceClient::defaultServerUrl();

    struct Row
    {
        juce::String given, stored;
    };

    // Slashes and white space at the end are removed in any mixture, so a tail of slash, space,
    // slash goes completely while the /api in front of it stays. If nothing is left, the default
    // address is stored and not an empty one.
    const Row rows[] = {
        { "  http://127.0.0.1:8080///  ", "http://127.0.0.1:8080" },
        { "\thttps://x.test/api/ / /\r\n", "https://x.test/api" },
        { "https://x.test", "https://x.test" },
        { "", fallback },
        { " \t\n", fallback },
        { "///", fallback },
        { " / /\t/ ", fallback },
    };

    EXPECT_TRUE (fallback.startsWith ("http"));
    EXPECT_FALSE (fallback.endsWith ("/"));
    // A client built without a clock or an address starts from the same default that an empty
    // address falls back to.
    EXPECT_EQ (ServiceClient().getServerUrl(), fallback);

    for (const auto& row : rows)
    {
        client.setServerUrl (row.given);
        EXPECT_EQ (client.getServerUrl(), row.stored) << row.given.quoted();
    }

    // A cleaned base URL reaches the server with the path as given.
    answerWith (Response::json (R"({"credits":2})"));
    // Sends a real request after the clean-up. A slash left at the end would show as a double
    // slash in the target, because the path brings its own.
    client.setServerUrl (" " + server.getBaseUrl() + "/// ");
    EXPECT_EQ (client.fetchCredits(), 2);
    EXPECT_EQ (server.getRequests().back().target, "/api/credits");
}
