// Following a generation task resumed from a saved project: the resume rules,
// polling "/api/status" on a worker thread, storing the results, downloading the
// result's audio and refreshing the credits, against a scripted service on 127.0.0.1.

#include "processor/VelmoGeneratorProcessor.h"
#include "service/CircuitBreaker.h"
#include "service/ResultDownload.h"
#include "service/TaskFollower.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

namespace
{
    using Response = TestHttpServer::Response;

    /** The service client's clock: pauses return at once, the counter stands still. */
    class InstantClock final : public ServiceClock
    {
    public:
        // A fixed reading makes the difference between two readings 0, so a wait measured with
        // this counter never appears to pass.
        juce::uint32 getMillisecondCounter() override { return 5000000; }
        // The event is neither waited on nor reset, so a pause between attempts costs the tests no
        // real time.
        void pause (int, juce::WaitableEvent&) override {}
    };

    // Being constant, it gives exact ages: a document saved at now - 300000 is 300000 ms old
    // however slowly the test runs. makeProcessor() hands it to the follower through wallClockMs.
    constexpr juce::int64 now = 1800000000000; // the wall clock the processors see

    // What a project says about its unfinished task. The members are juce::var rather than String
    // and int64 so that a test can also store a value of the wrong type, such as a number as the
    // id.
    struct Pending
    {
        juce::var taskId = "task 1", pollType = "music";
        // One second old, well inside the 300000 ms that ResumeRules allows, so a default Pending
        // is resumed.
        juce::var savedAt = now - 1000;
    };

    /** A project's state document, and, while it exists, its loopback server standing in
        for the service as a workbench does (a project may only point the plug-in at the
        vendor's hosts or at the workbench LOOMWAVE_WEBUI_URL names on this machine).
    */
    struct Project
    {
        juce::MemoryBlock bytes;
        // Held by pointer so that a Project can be returned and moved while the variable stays set
        // exactly once. Tests keep the document in a local for as long as its server address has
        // to be accepted, not just until setStateInformation() returns.
        std::unique_ptr<ScopedEnvironmentVariable> workbench;

        const void* getData() const noexcept { return bytes.getData(); }
        size_t getSize() const noexcept { return bytes.getSize(); }
    };

    juce::MemoryBlock writeDocument (const juce::String& serverUrl, const Pending& pending, const StemLinks& stems);

    /** A state document as a project saved while a task was being followed. */
    Project documentFor (const juce::String& serverUrl, const Pending& pending, StemLinks stems = {})
    {
        return { writeDocument (serverUrl, pending, stems),
                 std::make_unique<ScopedEnvironmentVariable> ("LOOMWAVE_WEBUI_URL", serverUrl.toRawUTF8()) };
    }

    // Writes the binary ValueTree form that hasPendingKeys() reads back with readFromData(). The
    // pending values go in unchecked, wrong types and empty ids included, because judging them is
    // the processor's job.
    juce::MemoryBlock writeDocument (const juce::String& serverUrl, const Pending& pending, const StemLinks& stems)
    {
        juce::ValueTree tree ("VelmoGen");
        tree.setProperty ("schemaVersion", 2, nullptr);
        tree.setProperty ("serverUrl", serverUrl, nullptr);
        tree.setProperty ("workspaceState", "", nullptr);
        tree.setProperty ("pendingTaskId", pending.taskId, nullptr);
        tree.setProperty ("pendingPollType", pending.pollType, nullptr);
        tree.setProperty ("pendingSavedAt", pending.savedAt, nullptr);
        // Deliberately not 0: a completed task sets the selection back to 0, and that would not
        // show if the project started there.
        tree.setProperty ("selectedTrack", 1, nullptr);

        // With no link at all the child node is left out entirely, as opposed to being written
        // without properties.
        if (stems.anyNonEmpty())
        {
            juce::ValueTree node ("lastStems");

            // StemLinks::fields() pairs each property name with a pointer to the member holding
            // the link, so this loop needs no change when a stem is added.
            for (const auto& [key, member] : StemLinks::fields())
                if ((stems.*member).isNotEmpty())
                    node.setProperty (key, stems.*member, nullptr);

            tree.appendChild (node, nullptr);
        }

        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        return out.getMemoryBlock();
    }

    // Saves the processor's state and looks for traces of a pending task. One key out of three is
    // enough for true, so a false result proves that all three are gone, while a true result does
    // not prove that all three were written.
    bool hasPendingKeys (VelmoGeneratorProcessor& processor)
    {
        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        const auto tree = juce::ValueTree::readFromData (saved.getData(), saved.getSize());
        return tree.hasProperty ("pendingTaskId") || tree.hasProperty ("pendingPollType") || tree.hasProperty ("pendingSavedAt");
    }

    // Builds a status answer from name and value pairs. The var takes over the object released by
    // the unique_ptr and frees it with its last reference; the final argument keeps the text on
    // one line.
    juce::String statusJson (std::initializer_list<std::pair<const char*, juce::var>> properties)
    {
        auto object = std::make_unique<juce::DynamicObject>();

        for (const auto& [key, value] : properties)
            object->setProperty (key, value);

        return juce::JSON::toString (juce::var (object.release()), true);
    }

    // One entry of a status answer's "tracks" array. The duration 12.5 has an exact binary form,
    // so tests may compare the stored float with == after its trip through JSON.
    juce::var track (const juce::String& id, const juce::String& audioUrl)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("id", id);
        object->setProperty ("audioUrl", audioUrl);
        object->setProperty ("title", "Track " + id);
        object->setProperty ("duration", 12.5);
        return juce::var (object.release());
    }

    class TaskTracking : public ::testing::Test
    {
    protected:
        // The circuit breaker is reached through static functions, so failures recorded by one
        // test would carry over to the next; recording a success clears them. The result folder
        // has a fixed name and is emptied because some tests list its contents.
        void SetUp() override
        {
            CircuitBreaker::recordSuccess();
            resultFolder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("results");
            resultFolder.deleteRecursively();
            resultFolder.createDirectory();
        }

        // Tests such as the one with the unreachable service record many failures. Clearing them
        // here as well keeps them from other fixtures in the same process, which do not run this
        // SetUp().
        void TearDown() override
        {
            CircuitBreaker::recordSuccess();
        }

        // Builds a processor with the test's clock, time, folder and a poll interval of 20 ms in
        // place of the default 3000. The processor holds a pointer to the fixture's clock, so it
        // must be destroyed before the fixture; a local in the test body is.
        std::unique_ptr<VelmoGeneratorProcessor> makeProcessor (int pollIntervalMs = 20, juce::int64 downloadLimit = ResultDownload::maxBytes,
                                                                std::function<void()> afterFollowingEnds = nullptr)
        {
            VelmoGeneratorProcessor::Options options;
            options.following.afterFollowingEnds = std::move (afterFollowingEnds);
            options.clock = &clock;
            options.following.pollIntervalMs = pollIntervalMs;
            options.following.wallClockMs = [] { return now; };
            options.following.resultFolder = resultFolder;
            options.following.resultDownloadLimit = downloadLimit;
            return std::make_unique<VelmoGeneratorProcessor> (options);
        }

        // Pumps the message loop, without which the poll timer would not tick, until the follower
        // rests. Both conditions matter: following can already have ended while the worker is
        // still inside that last poll, downloading the audio. The credit refresh is not covered,
        // so tests wait for it separately.
        static bool waitUntilIdle (VelmoGeneratorProcessor& processor, int timeoutMs = 20000)
        {
            return TestEnvironment::pumpUntil ([&] { return ! processor.getTaskFollower().isFollowing() && ! processor.getTaskFollower().isPollInFlight(); }, timeoutMs);
        }

        InstantClock clock;
        juce::File resultFolder;
    };
} // namespace

// Checks each limit from both sides. A task is resumed if its age is 0 to 300000 ms, its time is a
// number and its id is a text of 1 to 256 characters. An unusable poll type does not prevent
// resuming; it is replaced by empty text. The message loop is not pumped here, so the timer does
// not start and port 9 is not polled.
TEST_F (TaskTracking, ResumeRules)
{
    struct Row
    {
        const char* what;
        Pending pending;
        bool resumes;
        juce::String expectedPollType;
    };

    // Two rows traced: now - 300001 gives an age of 300001, one past the limit, and is refused;
    // now + 1 gives an age of -1 and is refused too. The time as a double is accepted because
    // 1800000000000 fits a double exactly, whereas the same kind of number as text is not
    // converted.
    const Row rows[] = {
        { "saved 300000 ms ago", { "task 1", "music", now - 300000 }, true, "music" },
        { "saved 300001 ms ago", { "task 1", "music", now - 300001 }, false, "" },
        { "saved in the future", { "task 1", "music", now + 1 }, false, "" },
        { "saved just now, as double", { "task 1", "music", (double) now }, true, "music" },
        { "time stored as a string", { "task 1", "music", juce::String (now - 10) }, false, "" },
        { "no time", { "task 1", "music", juce::var() }, false, "" },
        { "empty id", { "", "music", now - 10 }, false, "" },
        { "256-character id", { juce::String::repeatedString ("a", 256), "", now - 10 }, true, "" },
        { "257-character id", { juce::String::repeatedString ("a", 257), "", now - 10 }, false, "" },
        { "id not a string", { 12345, "music", now - 10 }, false, "" },
        { "64-character poll type", { "t", juce::String::repeatedString ("p", 64), now - 10 }, true, juce::String::repeatedString ("p", 64) },
        { "65-character poll type", { "t", juce::String::repeatedString ("p", 65), now - 10 }, true, "" },
        { "poll type not a string", { "t", 7, now - 10 }, true, "" },
    };

    for (const auto& row : rows)
    {
        auto processor = makeProcessor();
        const auto document = documentFor ("http://127.0.0.1:9", row.pending);
        processor->setStateInformation (document.getData(), (int) document.getSize());

        EXPECT_EQ (processor->getTaskFollower().isFollowing(), row.resumes) << row.what;
        EXPECT_EQ (processor->getTaskFollower().isBusy(), row.resumes) << row.what;

        if (row.resumes)
        {
            EXPECT_EQ (processor->getTaskFollower().getPendingTaskId(), row.pending.taskId.toString()) << row.what;
            EXPECT_EQ (processor->getTaskFollower().getPendingPollType(), row.expectedPollType) << row.what;
            EXPECT_TRUE (hasPendingKeys (*processor)) << row.what;
        }
        else
        {
            // A refused task must also vanish from the next save; otherwise the project would
            // carry the dead entry along each time it is stored.
            EXPECT_FALSE (hasPendingKeys (*processor)) << row.what;
        }
    }
}

// Both documents would be resumed on their own, so only the order decides: the task already
// followed wins, and neither the id nor the poll type of the second one may leak in.
TEST_F (TaskTracking, ASecondRestoreWhileFollowingDoesNotSwitchTasks)
{
    auto processor = makeProcessor();

    const auto first = documentFor ("http://127.0.0.1:9", { "first", "a", now - 10 });
    const auto second = documentFor ("http://127.0.0.1:9", { "second", "b", now - 10 });

    processor->setStateInformation (first.getData(), (int) first.getSize());
    processor->setStateInformation (second.getData(), (int) second.getSize());

    EXPECT_EQ (processor->getTaskFollower().getPendingTaskId(), "first");
    EXPECT_EQ (processor->getTaskFollower().getPendingPollType(), "a");
}

// Takes one task through its whole course: two "running" answers, a complete one, the stored
// fields, the audio file, the credits and finally a saved state without pending keys.
TEST_F (TaskTracking, AResumedTaskIsPolledUntilCompleteAndItsResultsAreStoredAndFetched)
{
    juce::MemoryBlock audio;

    // The array has nine elements with its terminator. Taking i % 8 below leaves the zero byte
    // out, which matters because the data passes through a String on its way to the response body.
    const char pattern[] = "RIFFdata";

    for (int i = 0; i < 100000; ++i)
        audio.append (&pattern[i % 8], 1);

    const auto audioText = audio.toString();
    // Written by the request handler and read by the test body, hence atomic.
    std::atomic<int> statusRequests { 0 };

    TestHttpServer server;
    const auto base = server.getBaseUrl();

    // Set after construction because the answers contain the server's own address, which is not
    // known before the server exists.
    server.setHandler ([&] (const TestHttpServer::Request& request) -> Response {
        if (request.path == "/api/status")
        {
            // Requests 1 and 2 are told to wait and request 3 completes the task, which is where
            // the count of 3 checked further down comes from.
            if (++statusRequests < 3)
                return Response::json (R"({"status":"running","isComplete":false})");

            // The task's audio address differs from both track addresses, so the file on disk
            // shows which one was fetched. Its "?sig=1" also puts text after the extension, as
            // signed links have.
            return Response::json (statusJson ({ { "status", "complete" }, { "isComplete", true }, { "audioUrl", base + "/audio/result.wav?sig=1" }, { "tracks", juce::Array<juce::var> { track ("t1", base + "/a.mp3"), track ("t2", base + "/b.mp3") } } }));
        }

        if (request.path == "/audio/result.wav")
        {
            Response r;
            r.contentType = "audio/wav";
            r.body = audioText;
            return r;
        }

        if (request.path == "/api/credits")
            return Response::json (R"({"success":true,"credits":42})");

        return Response::json ("{}", 404);
    });

    auto processor = makeProcessor (25);
    const auto document = documentFor (base, {});
    processor->setStateInformation (document.getData(), (int) document.getSize());
    ASSERT_TRUE (processor->getTaskFollower().isFollowing());
    // The value from the document, noted before completion so that the later 0 is known to be a
    // reset.
    EXPECT_EQ (processor->getSelectedTrack(), 1);

    // The timer starts from a posted call, at the processor's poll interval.
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return processor->getTaskFollower().isTimerRunning(); }, 2000));
    EXPECT_EQ (processor->getTaskFollower().getTimerInterval(), 25);
    // The tests shorten the interval, so the default used outside them is checked here.
    EXPECT_EQ (TaskFollower::Options().pollIntervalMs, 3000);

    ASSERT_TRUE (waitUntilIdle (*processor));
    EXPECT_FALSE (processor->getTaskFollower().isBusy());
    EXPECT_FALSE (processor->getTaskFollower().isTimerRunning());
    // Exactly three: the timer went on after an unfinished answer, and no further poll was sent
    // once the task was complete.
    EXPECT_EQ (statusRequests.load(), 3);

    for (const auto& request : server.getRequests())
    {
        if (request.path == "/api/status")
        {
            // The space in "task 1" has to arrive as %20; an unescaped one would break the request
            // line.
            EXPECT_EQ (request.target, "/api/status?taskId=task%201&type=music");
        }
    }

    const auto fields = processor->getPersistedFields();
    // The fields come from different places: lastTaskId from the document, lastAudioId from the
    // first track, and the A and B addresses from the first and second track.
    EXPECT_EQ (fields.lastTaskId, "task 1");
    EXPECT_EQ (fields.lastAudioId, "t1");
    EXPECT_EQ (fields.trackAUrl, base + "/a.mp3");
    EXPECT_EQ (fields.trackBUrl, base + "/b.mp3");
    ASSERT_EQ (fields.lastTracks.size(), 2u);
    EXPECT_EQ (fields.lastTracks[1].title, "Track t2");
    EXPECT_EQ (fields.lastTracks[1].duration, 12.5f);
    EXPECT_EQ (processor->getSelectedTrack(), 0);

    // The task's audio URL, by its extension, into the result folder under the instance id.
    const auto file = resultFolder.getChildFile ("velmo_gen_" + processor->getInstanceId() + ".wav");
    ASSERT_TRUE (file.existsAsFile());
    juce::MemoryBlock onDisk;
    file.loadFileAsData (onDisk);
    EXPECT_EQ (onDisk, audio);

    // Then the balance.
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return processor->getAccount().getCredits() == 42; }, 10000));
    // One refresh for one finished task, even though several polls were needed to finish it.
    EXPECT_EQ (server.countRequestsTo ("/api/credits"), 1);

    EXPECT_FALSE (hasPendingKeys (*processor));
}

// The status has tracks but no "audioUrl", so the download falls back to the first track's
// address. With a single track the B side must be empty rather than repeat the A side.
TEST_F (TaskTracking, WithoutAnAudioUrlTheFirstTracksAudioIsFetched)
{
    TestHttpServer server;
    const auto base = server.getBaseUrl();

    server.setHandler ([&] (const TestHttpServer::Request& request) -> Response {
        if (request.path == "/api/status")
            return Response::json (statusJson ({ { "isComplete", true },
                                                 { "tracks", juce::Array<juce::var> { track ("only", base + "/t.WAV") } } }));

        // The body is neither audio nor labelled as such, and it is stored all the same: the
        // file's name follows the address, not the content type.
        if (request.path == "/t.WAV")
            return Response::html ("abc");

        return Response::json (R"({"credits":3})");
    });

    auto processor = makeProcessor();
    const auto document = documentFor (base, {});
    processor->setStateInformation (document.getData(), (int) document.getSize());
    ASSERT_TRUE (waitUntilIdle (*processor));

    const auto fields = processor->getPersistedFields();
    EXPECT_EQ (fields.trackAUrl, base + "/t.WAV");
    EXPECT_EQ (fields.trackBUrl, ""); // fewer than two tracks
    EXPECT_EQ (fields.lastAudioId, "only");

    // The extension test is case-sensitive: ".WAV" gives ".mp3".
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return resultFolder.getChildFile ("velmo_gen_" + processor->getInstanceId() + ".mp3").existsAsFile(); }, 5000));
}

// An answer's stems count only if a vocal or drum link is among them. They then replace the stored
// set as a whole; otherwise the old set stays untouched, so the two are never mixed.
TEST_F (TaskTracking, StemsAreStoredOnlyWithVocalOrDrumLinks)
{
    // Bass and fx occur in neither answer, so whatever remains of them afterwards can only come
    // from the project.
    StemLinks previous;
    previous.bass = "old bass";
    previous.fx = "old fx";

    struct Row
    {
        const char* what;
        juce::var stems;
        bool replaced;
    };

    auto onlyInstrumental = std::make_unique<juce::DynamicObject>();
    onlyInstrumental->setProperty ("instrumentalUrl", "new instrumental");

    auto vocalAndInstrumental = std::make_unique<juce::DynamicObject>();
    vocalAndInstrumental->setProperty ("vocalUrl", "new vocal");
    vocalAndInstrumental->setProperty ("instrumentalUrl", "new instrumental");

    const Row rows[] = {
        { "only instrumental", juce::var (onlyInstrumental.release()), false },
        { "vocal and instrumental", juce::var (vocalAndInstrumental.release()), true },
    };

    for (const auto& row : rows)
    {
        TestHttpServer server ([&] (const TestHttpServer::Request& request) {
            if (request.path == "/api/status")
                return Response::json (statusJson ({ { "isComplete", true }, { "stems", row.stems } }));

            return Response::json (R"({"credits":1})");
        });

        auto processor = makeProcessor();
        const auto document = documentFor (server.getBaseUrl(), {}, previous);
        processor->setStateInformation (document.getData(), (int) document.getSize());
        // Shows that the links were restored from the project first; without this the row that
        // keeps them could pass for the wrong reason.
        ASSERT_EQ (processor->getPersistedFields().lastStems, previous) << row.what;
        ASSERT_TRUE (waitUntilIdle (*processor)) << row.what;

        const auto stems = processor->getPersistedFields().lastStems;

        if (! row.replaced)
        {
            EXPECT_EQ (stems, previous) << row.what;
        }
        else
        {
            EXPECT_EQ (stems.vocals, "new vocal");
            EXPECT_EQ (stems.instrumental, "new instrumental");
            // Counting empty links tells replacing from merging. Replaced, 2 of the 13 are filled
            // and 11 are empty; merged with the old bass and fx, 4 would be filled and only 9
            // empty.
            int empty = 0;

            for (const auto& [key, member] : StemLinks::fields())
                empty += (stems.*member).isEmpty() ? 1 : 0;

            EXPECT_EQ (empty, 11) << "all 13 are replaced, 11 of them by empty text";
            EXPECT_EQ (server.countRequestsTo ("/api/credits"), 0) << "no audio: no credit refresh";
        }
    }
}

// Three endings without a result. A task the service does not know is forgotten; a failed one
// keeps its id in memory but is no longer busy. In neither case do the pending keys reach the
// saved project, so reopening it does not resume a task that has ended.
TEST_F (TaskTracking, NotFoundClearsThePendingTaskAndFailureKeepsItUnsaved)
{
    struct Row
    {
        const char* what;
        Response answer;
        juce::String pendingAfter;
    };

    // Not-found is recognised in two ways: by the 404 status even with an empty body, and by the
    // service's error text in an answer that is otherwise ordinary JSON.
    const Row rows[] = {
        { "404 without its own error text", Response::json ("", 404), "" },
        { "the service's own not-found text", Response::json (R"({"success":false,"error":"task not found"})"), "" },
        { "failed", Response::json (R"({"hasFailed":true,"status":"failed"})"), "task 1" },
    };

    for (const auto& row : rows)
    {
        TestHttpServer server ([&] (const TestHttpServer::Request&) { return row.answer; });
        auto processor = makeProcessor();
        const auto document = documentFor (server.getBaseUrl(), {});
        processor->setStateInformation (document.getData(), (int) document.getSize());

        ASSERT_TRUE (waitUntilIdle (*processor)) << row.what;
        EXPECT_FALSE (processor->getTaskFollower().isBusy()) << row.what;
        EXPECT_EQ (processor->getTaskFollower().getPendingTaskId(), row.pendingAfter) << row.what;
        EXPECT_FALSE (hasPendingKeys (*processor)) << row.what;
        // One request settles the matter: the answer is neither retried nor followed by another
        // tick.
        EXPECT_EQ (server.countRequestsTo ("/api/status"), 1) << row.what;
        EXPECT_TRUE (processor->getPersistedFields().lastTaskId.isEmpty()) << row.what;
    }
}

// Guards a race between two threads. If the late news of the first task's end stopped the timer
// without checking what is followed by then, the second task would look followed but never be
// polled again.
TEST_F (TaskTracking, ATaskResumedJustAsAnotherEndsIsFollowedToTheEnd)
{
    // However the first task ends, a project restore resumes a second one at the very
    // moment following ended, before the message thread has heard of the end.
    struct Row
    {
        const char* what;
        Response answer;
    };

    const Row rows[] = {
        { "not found", Response::json ("", 404) },
        { "failed", Response::json (R"({"hasFailed":true})") },
        { "complete", Response::json (R"({"isComplete":true})") },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

        // The second task stays pending for good, so nothing but a wrongly handled end of the
        // first can stop its polling.
        TestHttpServer server ([&] (const TestHttpServer::Request& request) {
            return request.query.contains ("taskId=first") ? row.answer : Response::json (R"({"status":"pending"})");
        });

        const auto first = documentFor (server.getBaseUrl(), { "first", "music", now - 1000 });
        const auto second = documentFor (server.getBaseUrl(), { "second", "", now - 1000 });
        // Declared before it is assigned because the callback below captures it by reference. The
        // callback runs only when following ends, and following starts after the assignment.
        std::unique_ptr<VelmoGeneratorProcessor> processor;
        std::atomic<bool> resumed { false };

        processor = makeProcessor (20, ResultDownload::maxBytes, [&] {
            // The exchange lets the restore happen once, at the first ending; a later ending would
            // otherwise start the second task over again and hide that it had stopped.
            if (! resumed.exchange (true))
                processor->setStateInformation (second.getData(), (int) second.getSize());
        });

        processor->setStateInformation (first.getData(), (int) first.getSize());

        // Both tasks are polled at the same path, so the requests are told apart by the id in
        // their query.
        const auto pollsOfSecond = [&] {
            int n = 0;

            for (const auto& request : server.getRequests())
                n += request.query.contains ("taskId=second") ? 1 : 0;

            return n;
        };

        // Waiting for three polls rather than one shows that the timer keeps ticking; a single
        // poll could have been under way before the timer was stopped.
        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return pollsOfSecond() >= 3; }, 20000))
            << "following the resumed task stopped with the first one";
        EXPECT_TRUE (resumed.load());
        EXPECT_TRUE (processor->getTaskFollower().isFollowing());
        EXPECT_TRUE (processor->getTaskFollower().isTimerRunning());
        EXPECT_EQ (processor->getTaskFollower().getPendingTaskId(), "second");
        EXPECT_TRUE (hasPendingKeys (*processor));
    }
}

// Without any answer the follower must stop by itself. The id stays in memory as after a failure,
// but it is not saved, so the project does not start another round when it is opened again.
TEST_F (TaskTracking, AnUnreachableServiceGetsTwoHundredPollsAndIsGivenUp)
{
    // Borrows a free port from a server that is destroyed at the end of the inner block. Nothing
    // listens there afterwards, so connections are refused quickly instead of timing out.
    int closedPort = 0;

    {
        TestHttpServer probe;
        closedPort = probe.getPort();
    }

    // At 2 ms per tick the 200 polls fit easily into the 60 seconds allowed; at the default of
    // 3000 ms they would take ten minutes.
    auto processor = makeProcessor (2);
    const auto document = documentFor ("http://127.0.0.1:" + juce::String (closedPort), {});
    processor->setStateInformation (document.getData(), (int) document.getSize());

    ASSERT_TRUE (waitUntilIdle (*processor, 60000));

    // 200 ticks started a poll; the 201st gave up.
    EXPECT_EQ (processor->getTaskFollower().getPollCount(), TaskFollower::maxPollTicks + 1);
    EXPECT_FALSE (processor->getTaskFollower().isBusy());
    EXPECT_FALSE (processor->getTaskFollower().isTimerRunning());
    EXPECT_EQ (processor->getTaskFollower().getPendingTaskId(), "task 1");
    EXPECT_FALSE (hasPendingKeys (*processor));
}

// An answer can arrive after its task has been replaced. The one here reports a complete task with
// a track, yet it belongs to another id than the followed one, so it may neither store the track
// nor end the following.
TEST_F (TaskTracking, AnswersForATaskNoLongerFollowedChangeNothing)
{
    TestHttpServer server ([] (const TestHttpServer::Request&) {
        return Response::json (R"({"isComplete":true,"audioUrl":"","tracks":[{"id":"x","audioUrl":"y"}]})");
    });

    auto processor = makeProcessor (100000); // the timer never ticks during this test
    const auto document = documentFor (server.getBaseUrl(), { "followed", "", now - 5 });
    processor->setStateInformation (document.getData(), (int) document.getSize());

    // Called directly, pollTask() does its work on the test's own thread and returns once the
    // answer has been dealt with, so the checks need no waiting.
    processor->getTaskFollower().pollTask ("another task", "");

    EXPECT_TRUE (processor->getTaskFollower().isFollowing());
    EXPECT_TRUE (processor->getPersistedFields().lastTracks.empty());
    EXPECT_EQ (processor->getTaskFollower().getPendingTaskId(), "followed");
}

// Answers that cannot be understood count as "not finished yet": the follower goes on and leaves
// giving up to the poll limit. The second part shows that size alone is no reason to reject a
// valid answer.
TEST_F (TaskTracking, BadStatusAnswersNeverCrashOrStopFollowing)
{
    // Large in three ways: 5000 tracks, a status of a million characters, and durations of 1e300,
    // far beyond the largest float of about 3.4e38 although the track stores a float.
    juce::String hugeTracks = "{\"isComplete\":false,\"tracks\":[";

    for (int i = 0; i < 5000; ++i)
        hugeTracks << (i > 0 ? "," : "") << "{\"id\":\"" << i << "\",\"duration\":1e300}";

    hugeTracks << "],\"status\":\"" << juce::String::repeatedString ("s", 1000000) << "\"}";

    // Some are no JSON or not an object, others have the right names with wrong types. "yes
    // please" must not pass for true and "nope" must not pass for a failure, since either would
    // end the following. The 100000 open brackets try how the parser copes with deep nesting.
    const juce::String answers[] = {
        "not json at all",
        "[1,2,3]",
        R"({"isComplete":"yes please","hasFailed":"nope","tracks":"none","stems":[1],"images":{"a":1}})",
        R"({"isComplete":0,"tracks":[null,1,"x",[],{}],"error":{"nested":true}})",
        juce::String::repeatedString ("[", 100000),
        hugeTracks,
    };

    for (const auto& answer : answers)
    {
        TestHttpServer server ([&] (const TestHttpServer::Request&) { return Response::json (answer); });
        auto processor = makeProcessor (100000);
        const auto document = documentFor (server.getBaseUrl(), {});
        processor->setStateInformation (document.getData(), (int) document.getSize());

        processor->getTaskFollower().pollTask ("task 1", "music");
        // Only the first 40 characters name the failing answer, as some of them are a million
        // characters long.
        EXPECT_TRUE (processor->getTaskFollower().isFollowing()) << answer.substring (0, 40);
    }

    // A completed task with thousands of tracks keeps them all; the project keeps the first eight.
    juce::String manyTracks = "{\"isComplete\":true,\"tracks\":[";

    for (int i = 0; i < 3000; ++i)
        manyTracks << (i > 0 ? "," : "") << "{\"id\":\"" << i << "\"}";

    manyTracks << "]}";

    TestHttpServer server ([&] (const TestHttpServer::Request&) { return Response::json (manyTracks); });
    auto processor = makeProcessor (100000);
    const auto document = documentFor (server.getBaseUrl(), {});
    processor->setStateInformation (document.getData(), (int) document.getSize());
    processor->getTaskFollower().pollTask ("task 1", "music");

    EXPECT_FALSE (processor->getTaskFollower().isFollowing());
    // The cut to eight tracks happens on saving. In memory the full list of 3000 is kept, so the
    // session shows more tracks than the project will after reopening.
    EXPECT_EQ (processor->getPersistedFields().lastTracks.size(), 3000u);

    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    const auto tree = juce::ValueTree::readFromData (saved.getData(), saved.getSize());
    EXPECT_EQ (tree.getChildWithName ("lastTracks").getNumChildren(), 8);
}

//==============================================================================
// The result download on its own.

namespace
{
    // Derives from TaskTracking for the emptied result folder and the cleared circuit breaker; the
    // downloads themselves need no processor.
    struct DownloadFixture : public TaskTracking
    {
        // Downloads on the calling thread with a canceller nobody triggers, so a false result
        // comes from the transfer itself and not from a cancellation.
        static bool download (const juce::String& url, juce::int64 limit, const juce::File& target)
        {
            TransferCanceller canceller;
            return ResultDownload::download (url, target, canceller, limit);
        }
    };
} // namespace

// The extension is searched for in the whole address, query included, and not just at the end of
// the path. The order of the tests decides when two occur, and an address without a known
// extension gives ".mp3".
TEST_F (DownloadFixture, ExtensionsFollowTheUrlText)
{
    struct Row
    {
        const char* url;
        const char* extension;
    };

    const Row rows[] = {
        { "https://cdn.example/a.wav", ".wav" },
        { "https://cdn.example/a.WAV", ".mp3" },
        { "https://cdn.example/get?file=x.wav&sig=1", ".wav" },
        { "https://cdn.example/a.flac", ".flac" },
        { "https://cdn.example/a.ogg", ".ogg" },
        { "https://cdn.example/a.aiff", ".aiff" },
        { "https://cdn.example/a.flac?fallback=.wav", ".wav" }, // ".wav" is tested first
        { "https://cdn.example/a.mp3", ".mp3" },
        { "https://cdn.example/a", ".mp3" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (ResultDownload::extensionFor (row.url), row.extension) << row.url;

    // The file name depends on the instance id and the extension alone, so a later result of the
    // same type replaces the earlier one.
    EXPECT_EQ (ResultDownload::targetFile (resultFolder, "id-1", "x.ogg"), resultFolder.getChildFile ("velmo_gen_id-1.ogg"));
}

// The limit is inclusive: 50000 bytes pass and 50001 do not. The second download aims at the file
// the first one left, so the check that it is gone also shows that going over the limit removes an
// earlier result instead of keeping it.
TEST_F (DownloadFixture, TheSizeLimitKeepsExactlyTheLimitAndDeletesOneByteMore)
{
    TestHttpServer server ([] (const TestHttpServer::Request& request) {
        Response r;
        r.contentType = "audio/mpeg";
        r.generatedBodySize = request.path == "/exact" ? 50000 : 50001;
        return r;
    });

    const auto target = resultFolder.getChildFile ("velmo_gen_limit.mp3");

    EXPECT_TRUE (download (server.getBaseUrl() + "/exact", 50000, target));
    EXPECT_EQ (target.getSize(), 50000);

    EXPECT_FALSE (download (server.getBaseUrl() + "/over", 50000, target));
    EXPECT_FALSE (target.exists());

    // The production limit is 200 MiB, exactly.
    EXPECT_EQ (ResultDownload::maxBytes, 209715200);
}

// Tells two kinds of failure apart. An error status leaves an earlier file as it was, while a body
// that breaks off or cannot be written leaves no file under the target name.
TEST_F (DownloadFixture, FailuresLeaveNoFile)
{
    TestHttpServer server ([] (const TestHttpServer::Request& request) {
        Response r;
        r.contentType = "audio/mpeg";

        if (request.path == "/short")
        {
            r.generatedBodySize = 30000;
            // 30000 of the announced 100000 bytes arrive. Only the comparison with the announced
            // length reveals that the body is incomplete.
            r.announcedLength = 100000; // the server goes away in the middle of the body
        }
        else
        {
            r.generatedBodySize = 200000;
        }

        return r;
    });

    const auto target = resultFolder.getChildFile ("velmo_gen_fail.mp3");

    // An error page is not audio.
    TestHttpServer notFound ([] (const TestHttpServer::Request&) { return Response::json ("{}", 404); });
    target.replaceWithText ("previous result");
    EXPECT_FALSE (download (notFound.getBaseUrl() + "/a.mp3", ResultDownload::maxBytes, target));
    EXPECT_EQ (target.loadFileAsString(), "previous result");

    // No connection.
    int closedPort = 0;
    {
        TestHttpServer probe;
        closedPort = probe.getPort();
    }
    EXPECT_FALSE (download ("http://127.0.0.1:" + juce::String (closedPort) + "/a.mp3", ResultDownload::maxBytes, target));

    // The connection drops in the middle of the body.
    EXPECT_FALSE (download (server.getBaseUrl() + "/short", ResultDownload::maxBytes, target));
    // "previous result" was still there after the 404, so its absence here shows that the earlier
    // file is removed as well.
    EXPECT_FALSE (target.exists());

    // A write error (the file-size limit of the process stands in for a full disk).
    target.deleteFile();
    // The lambda confines the limit to this one download, so later writes of the process are not
    // affected. The body of 200000 bytes passes the 65536 allowed, so writing fails partway
    // through.
    const auto written = [&] {
        const ScopedFileSizeLimit limit (65536);
        return download (server.getBaseUrl() + "/big", ResultDownload::maxBytes, target);
    }();

    EXPECT_FALSE (written);
    EXPECT_FALSE (target.exists());
}

// An http address may be the starting point, as the loopback servers are, but a redirect to http,
// ftp or a local file is refused.
TEST_F (DownloadFixture, RedirectsLeadOnlyToHttpsAddresses)
{
    TestHttpServer audio ([] (const TestHttpServer::Request&) {
        Response r;
        r.contentType = "audio/wav";
        r.generatedBodySize = 1000;
        return r;
    });

    TestHttpServer redirects ([&] (const TestHttpServer::Request& request) {
        Response r = Response::html ("moved");
        r.status = 302;
        // Sends the client to whatever follows "to=" in the query, so one server can play each
        // redirect of the test.
        r.extraHeaders.add ("Location: " + juce::URL::removeEscapeChars (request.query.fromFirstOccurrenceOf ("to=", false, false)));
        return r;
    });

    const auto target = resultFolder.getChildFile ("velmo_gen_redirect.wav");
    // Escapes the destination so that its colons and slashes travel inside the query; the handler
    // undoes this before writing the Location header.
    const auto via = [&] (const juce::String& to) { return redirects.getBaseUrl() + "/go?to=" + juce::URL::addEscapeChars (to, true); };

    // The same file without the detour arrives; through a redirect to http or to a local file, nothing does.
    ASSERT_TRUE (download (audio.getBaseUrl() + "/a.wav", ResultDownload::maxBytes, target));
    target.deleteFile();

    for (const auto& to : { audio.getBaseUrl() + "/a.wav", juce::String ("file:///etc/hostname"), juce::String ("ftp://127.0.0.1/a.wav") })
    {
        SCOPED_TRACE (to);
        EXPECT_FALSE (download (via (to), ResultDownload::maxBytes, target));
        EXPECT_FALSE (target.exists());
    }

    // The single request is the direct one. The redirect was therefore turned down before
    // connecting, not after fetching the file.
    EXPECT_EQ (audio.countRequestsTo ("/a.wav"), 1);

    // A local file is never fetched, even as the first address.
    EXPECT_FALSE (download ("file:///etc/hostname", ResultDownload::maxBytes, target));
    EXPECT_FALSE (target.exists());
}

namespace
{
    // What the process killed midway fetches, and into which file.
    constexpr const char* killedUrlVariable = "LOOMWAVE_TEST_KILLED_RESULT_URL";
    constexpr const char* killedTargetVariable = "LOOMWAVE_TEST_KILLED_RESULT_TARGET";
} // namespace

TEST_F (DownloadFixture, AProcessKilledMidwayLeavesTheEarlierResultAndTheNextDownloadClearsUp)
{
    constexpr juce::int64 fullSize = 4 * 1024 * 1024;

    // The first request stalls after 784 KiB; the next one is answered whole.
    TestHttpServer server ([requests = std::make_shared<std::atomic<int>>()] (const TestHttpServer::Request&) {
        Response r;
        r.contentType = "audio/wav";
        r.generatedBodySize = fullSize;
        // The first request gets 784 * 1024 = 802816 of 4194304 bytes and then hangs, so the child
        // cannot finish before it is killed. The counter sits behind a shared_ptr because an
        // atomic cannot be copied, and a handler kept in a std::function must be.
        r.stallAfterBodyBytes = ++*requests == 1 ? 784 * 1024 : -1;
        return r;
    });

    const auto url = server.getBaseUrl() + "/result.wav";
    const auto target = resultFolder.getChildFile ("velmo_gen_killed.wav");
    ASSERT_TRUE (target.replaceWithText ("the previous task's result"));

    {
        // The child inherits the environment and learns its address and target from these
        // variables. They are removed at the end of the block.
        const ScopedEnvironmentVariable urlVariable (killedUrlVariable, url.toRawUTF8());
        const ScopedEnvironmentVariable targetVariable (killedTargetVariable, target.getFullPathName().toRawUTF8());

        const auto child = TestEnvironment::startInNewProcess ("ResultDownloadInAProcessKilledMidway.*");
        ASSERT_NE (child, nullptr);

        // Waits until some data has reached the disk; killed any earlier, the child might leave
        // nothing behind and the test would prove nothing.
        const auto written = TestEnvironment::pumpUntil ([&] {
            const auto partials = TestFiles::partialFilesIn (resultFolder);
            return partials.size() == 1 && partials[0].getSize() > 0;
        },
                                                         15000);

        // The child is killed before the wait's outcome is checked, because a failing ASSERT
        // leaves the test at once and would let the stalled process run on. Its output is read
        // after it has ended.
        ASSERT_TRUE (child->kill()); // SIGKILL
        ASSERT_TRUE (child->waitForProcessToFinish (15000));
        ASSERT_TRUE (written) << child->readAllProcessOutput();
    }

    // The earlier file is whole and as it was; the data of the one cut short lies beside it.
    EXPECT_EQ (target.loadFileAsString(), "the previous task's result");
    const auto leftover = TestFiles::partialFilesIn (resultFolder);
    ASSERT_EQ (leftover.size(), 1);
    // At most the 802816 bytes sent before the stall can be in the leftover file.
    EXPECT_LT (leftover[0].getSize(), fullSize);

    EXPECT_TRUE (download (url, ResultDownload::maxBytes, target));
    EXPECT_EQ (target.getSize(), fullSize);
    // One request from the killed child and one from this download: it starts afresh and does not
    // need a second attempt.
    EXPECT_EQ (server.getRequestCount(), 2);
    EXPECT_TRUE (TestFiles::partialFilesIn (resultFolder).isEmpty());
    // The folder holds the finished result and nothing else, so the next download also tidies up
    // after a process that had no chance to do so itself.
    EXPECT_EQ (resultFolder.findChildFiles (juce::File::findFiles, false, "*"), juce::Array<juce::File> (target));
}

// Run only as the process the test above starts and kills.
TEST (ResultDownloadInAProcessKilledMidway, DownloadsUntilKilled)
{
    // In an ordinary run the two variables are not set and nobody is there to kill the process.
    // The suite uses TEST and not the fixture, whose SetUp() would empty the result folder and
    // with it the earlier result the parent checks.
    if (! TestEnvironment::isChildRun())
        GTEST_SKIP() << "runs only in a process started by another test";

    TransferCanceller canceller;
    ResultDownload::download (juce::SystemStats::getEnvironmentVariable (killedUrlVariable, {}),
                              juce::File (juce::SystemStats::getEnvironmentVariable (killedTargetVariable, {})),
                              canceller);

    // Reached if the download returns for whatever reason, success or failure. The message lands
    // in the output that the parent prints when it sees no partial file.
    FAIL() << "the download ended before the process was killed";
}

// Closing a project must not hang on a slow server. The download is blocked at two different
// points, before the headers and inside the body, and the destructor has to break off both.
TEST_F (DownloadFixture, DestroyingTheProcessorAbortsAStalledDownloadAtOnce)
{
    for (const auto stallBeforeHeaders : { true, false })
    {
        SCOPED_TRACE (stallBeforeHeaders ? "connect stalls" : "body stalls");

        TestHttpServer server;
        const auto base = server.getBaseUrl();

        server.setHandler ([&] (const TestHttpServer::Request& request) -> Response {
            if (request.path == "/api/status")
                return Response::json (statusJson ({ { "isComplete", true }, { "audioUrl", base + "/slow.wav" } }));

            Response r;
            r.contentType = "audio/wav";
            r.generatedBodySize = 10000000;
            r.stallBeforeHeaders = stallBeforeHeaders;
            // -1 means no stall inside the body. In the second round 100000 of 10000000 bytes
            // arrive first, so part of a file may already have been written.
            r.stallAfterBodyBytes = stallBeforeHeaders ? -1 : 100000;
            return r;
        });

        auto processor = makeProcessor();
        const auto document = documentFor (base, {});
        processor->setStateInformation (document.getData(), (int) document.getSize());
        const auto file = resultFolder.getChildFile ("velmo_gen_" + processor->getInstanceId() + ".wav");

        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return server.countRequestsTo ("/slow.wav") > 0; }, 10000));
        TestEnvironment::pump (300); // the download is now blocked in the connection

        const auto started = juce::Time::getMillisecondCounter();
        processor.reset();
        // Unsigned subtraction gives the right difference even if the millisecond counter wraps
        // between the two readings.
        const auto elapsed = juce::Time::getMillisecondCounter() - started;

        EXPECT_LT (elapsed, 2000u) << "the destructor waited for the download";
        // The cancelled transfer must not leave its incomplete data under the result's name.
        EXPECT_FALSE (file.exists());
    }
}

//==============================================================================
// Destroying a processor cancels its own requests, not those of other instances.

TEST_F (TaskTracking, DestroyingAProcessorCancelsItsOwnRequestsOnly)
{
    TestHttpServer server ([] (const TestHttpServer::Request& request) {
        if (request.path == "/api/login")
        {
            Response r;
            r.generatedBodySize = 100000;
            r.stallAfterBodyBytes = 10; // the sign-in answer never finishes
            return r;
        }

        return Response::json (R"({"success":true,"credits":7})");
    });

    auto first = makeProcessor();
    VelmoGeneratorProcessor second;
    first->getServiceClient().setServerUrl (server.getBaseUrl());
    second.getServiceClient().setServerUrl (server.getBaseUrl());

    first->getAccount().startLogin ("user", "secret");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return server.countRequestsTo ("/api/login") > 0; }, 10000));
    // Gives the sign-in time to get from the sent request into the blocked read, the state the
    // destructor must be able to interrupt.
    TestEnvironment::pump (300);

    const auto started = juce::Time::getMillisecondCounter();
    first.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 2000u);

    EXPECT_FALSE (second.getServiceClient().isCancelled());
    // A cancelled flag of false is not enough by itself; this request shows that the second client
    // can still reach the server.
    EXPECT_EQ (second.getServiceClient().fetchCredits(), 7);
}

//==============================================================================
// The follower on its own, with an owner of the test's making.

TEST_F (TaskTracking, TheFollowerHandsACompletedTasksResultsToItsOwnerAndFetchesTheAudio)
{
    TestHttpServer server;
    const auto base = server.getBaseUrl();

    server.setHandler ([&] (const TestHttpServer::Request& request) -> Response {
        if (request.path == "/api/status")
            return Response::json (statusJson ({ { "isComplete", true }, { "audioUrl", base + "/result.wav" }, { "tracks", juce::Array<juce::var> { track ("a", base + "/a.wav") } } }));

        if (request.path == "/api/credits")
            return Response::json (R"({"credits":3})");

        Response r;
        r.contentType = "audio/wav";
        r.generatedBodySize = 4096;
        return r;
    });

    ServiceClient client (clock);
    client.setServerUrl (base);
    WorkerGroup workers;
    std::atomic<bool> shuttingDown { false };
    // Plain variables are enough for the results, because the callback that fills them runs inside
    // pollTask() on this thread.
    juce::String storedTask;
    std::vector<trackEntry> storedTracks;
    std::atomic<int> creditRefreshes { 0 };

    TaskFollower::Options options;
    options.wallClockMs = [] { return now; };
    options.resultFolder = resultFolder;

    // The owner supplies the client, the workers, the shutdown flag, the instance id and the
    // callbacks for results. The status contains no stems, so their callback must not run and
    // reports a failure if it does. These locals are declared before the follower and thus outlive
    // it.
    TaskFollower follower ({ client, workers, shuttingDown, [] { return juce::String ("instance-1"); },
                             [&] (const juce::String& taskId, const TaskStatus& status) { storedTask = taskId; storedTracks = status.tracks; },
                             [] (const juce::StringArray&) { FAIL() << "no stems without an audio URL only"; },
                             [&] { ++creditRefreshes; },
                             [] {} },
                           options);

    follower.resume ("task 9", "", now - 1000);
    ASSERT_TRUE (follower.isFollowing());
    // What a project saved now would contain. Once the task is complete the optional is empty, and
    // that is what removes the keys from the saved state.
    ASSERT_EQ (follower.pendingToSave()->taskId, "task 9");

    follower.pollTask ("task 9", "");

    EXPECT_FALSE (follower.isFollowing());
    EXPECT_FALSE (follower.pendingToSave().has_value());
    EXPECT_EQ (storedTask, "task 9");
    ASSERT_EQ (storedTracks.size(), 1u);
    EXPECT_EQ (storedTracks[0].audioUrl, base + "/a.wav");
    EXPECT_EQ (creditRefreshes.load(), 1);
    // Checked straight after pollTask(), so the audio is complete by the time the call returns.
    // "instance-1" in the name comes from the owner's callback.
    EXPECT_EQ (resultFolder.getChildFile ("velmo_gen_instance-1.wav").getSize(), 4096);

    // The flag goes first so that work still running can see it, then the follower is shut down,
    // and joining comes last. Afterwards no worker is left that could use the locals about to be
    // destroyed.
    shuttingDown = true;
    follower.shutDown();
    workers.joinAll();
}
