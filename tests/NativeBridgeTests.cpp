// The native bridge: message checks, exactly-once answers, document generations,
// and the production table of functions driven without a browser.

#include "editor/BuildInfo.h"
#include "editor/NativeBridge.h"
#include "editor/NativeFunctionTable.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
    /** Records what the bridge sends to the page. */
    struct RecordingEmitter
    {
        struct Answer
        {
            juce::int64 promiseId;
            juce::var result;
            bool onMessageThread;
        };

        // The returned lambda keeps a pointer to this recorder, so the recorder must stay in place
        // and outlive the bridge that uses it; the tests declare it before the bridge for that
        // reason. A payload without promiseId is recorded as -1, an id that these tests don't
        // send.
        NativeBridge::Emitter get()
        {
            return [this] (const juce::var& payload) {
                answers.push_back ({ (juce::int64) payload.getProperty ("promiseId", -1),
                                     payload.getProperty ("result", {}),
                                     juce::MessageManager::getInstance()->isThisTheMessageThread() });
            };
        }

        std::vector<Answer> answers;
    };

    // Builds the same object shape the JSON messages below spell out: name, params array and
    // resultId. This overload takes the id as a var, so it need not be an integer.
    juce::var invoke (const juce::String& name, juce::Array<juce::var> params, juce::var resultId)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("name", name);
        object->setProperty ("params", params);
        object->setProperty ("resultId", resultId);
        // The var takes over the released object through its reference count, so the object is
        // freed with the last var that refers to it.
        return juce::var (object.release());
    }

    // Wraps the id in a var explicitly, which picks the overload above; passing the plain int on
    // would make this function call itself.
    juce::var invoke (const juce::String& name, juce::Array<juce::var> params = {}, int resultId = 1)
    {
        return invoke (name, std::move (params), juce::var (resultId));
    }

    // Going through the real parser gives each value the type a parsed message would have, so 1.5
    // arrives as a double and "1" as a string.
    juce::var parseJson (const char* text)
    {
        return juce::JSON::parse (juce::String (text));
    }

    // The order matters: one test compares this list with the bridge's names position by position.
    // Another calls each entry, so a function added to the table belongs here too, at its own
    // place.
    const char* const productionNames[] = {
        "setDragResults",
        "setStripVisible",
        "getDawBpm",
        "getBuildVersion",
        "downloadAndCache",
        "dragFile",
        "downloadFile",
        "startListening",
        "stopListening",
        "getRecordingLevel",
        "loadCapturedFile",
        "getRecordedAudioFile",
        "getSavedCredentials",
        "getAuthState",
        "loginWithSavedCredentials",
        "clearSavedCredentials",
        "saveWorkspaceState",
        "getWorkspaceState",
        "listCacheFiles",
        "deleteCacheFile",
        "getNativeCapabilities",
        "trashCacheFiles",
        "restoreTrash",
        "purgeTrash",
        "getDiskFreeBytes",
    };

    /** The production table, wired to a processor and a stand-in editor component. */
    struct ProductionTable
    {
        // The bridge is built in the body, once the members it needs exist. It gets a table of its
        // own, made from the same processor, component and liveness flag as the table member used
        // for direct calls.
        ProductionTable()
        {
            bridge = std::make_unique<NativeBridge> (NativeFunctionTable::make ({ processor, editor.get(), alive }), emitter.get());
        }

        /** Calls a function directly with a recording completion. */
        RecordingCompletion call (const juce::String& name, const juce::Array<juce::var>& args = {})
        {
            // Some functions answer after this returns, so a test that waits for them relies on
            // the returned object still seeing late answers. An unknown name leaves calls() at 0.
            RecordingCompletion done;

            // The loop goes on after a match, so a name registered twice would run twice and show
            // up as two calls.
            for (auto& entry : table)
                if (entry.name.toString() == name)
                    entry.body (args, done.get());

            return done;
        }

        // Members are initialised in this order and destroyed in reverse. The table needs the
        // processor, editor and flag before it, and the bridge has to go before the emitter whose
        // address its lambda holds.
        VelmoGeneratorProcessor processor;
        std::unique_ptr<juce::Component> editor = std::make_unique<juce::Component>();
        // Both tables share this flag, and it stays true throughout these tests, including the one
        // that destroys the editor component.
        AsyncWork::Liveness alive = std::make_shared<std::atomic<bool>> (true);
        std::vector<NativeBridge::Entry> table = NativeFunctionTable::make ({ processor, editor.get(), alive });
        RecordingEmitter emitter;
        std::unique_ptr<NativeBridge> bridge;
    };
} // namespace

// A bad message gets no answer at all, not even the entry's refusal, so both the run count and the
// recorded answers must stay at zero.
TEST (NativeBridge, MalformedMessagesAreIgnoredWithoutAnyFunctionRunning)
{
    int runs = 0;
    RecordingEmitter emitter;
    // An entry holds the name, the body and the refusal, which is the answer given when the body
    // throws.
    NativeBridge bridge ({ { "f", [&] (const juce::Array<juce::var>&, NativeBridge::Completion done) { ++runs; done (true); }, false } },
                         emitter.get());

    // Apart from the values that aren't objects at all, each message spoils a single part of an
    // otherwise good call, so a dropped check can be traced to one row.
    const juce::var messages[] = {
        {},
        juce::var (42),
        juce::var ("text"),
        juce::var (juce::Array<juce::var> { 1, 2 }),
        parseJson (R"({"params":[],"resultId":1})"), // no name
        parseJson (R"({"name":"f","resultId":1})"),  // no params
        parseJson (R"({"name":"f","params":null,"resultId":1})"),
        parseJson (R"({"name":"f","params":{"0":1},"resultId":1})"), // params not an array
        parseJson (R"({"name":"f","params":"[]","resultId":1})"),
        parseJson (R"({"name":"f","params":[]})"), // no result id
        parseJson (R"({"name":"f","params":[],"resultId":"1"})"),
        parseJson (R"({"name":"f","params":[],"resultId":1.5})"),
        parseJson (R"({"name":5,"params":[],"resultId":1})"),
        parseJson (R"({"name":"unknown","params":[],"resultId":1})"), // unknown function
        parseJson (R"({"name":"F","params":[],"resultId":1})"),       // names are case-sensitive
    };

    for (const auto& message : messages)
        bridge.handleInvoke (message);

    EXPECT_EQ (runs, 0);
    EXPECT_TRUE (emitter.answers.empty());

    // Well-formed calls to the same function do run, which shows that the zeros above come from
    // the message checks and not from a dead entry. A whole-number double counts as an id: 8.0 is
    // answered as 8, while 1.5 above was ignored.
    bridge.handleInvoke (parseJson (R"({"name":"f","params":[],"resultId":7})"));
    bridge.handleInvoke (parseJson (R"({"name":"f","params":[1,"x",null],"resultId":8.0})"));
    ASSERT_EQ (emitter.answers.size(), 2u);
    EXPECT_EQ (emitter.answers[0].promiseId, 7);
    EXPECT_EQ (emitter.answers[1].promiseId, 8);
    EXPECT_EQ (runs, 2);
}

TEST (NativeBridge, EachCallIsAnsweredExactlyOnceOnTheMessageThread)
{
    // Declared before the bridge, so the stored completion is destroyed after it. It also outlives
    // the handleInvoke call that handed it out.
    NativeBridge::Completion held;
    RecordingEmitter emitter;

    // Each entry strains the one-answer rule in its own way. The second done() of "twice" is
    // dropped, "throws" is answered with its refusal, and "answersThenThrows" keeps its 3, because
    // the refusal comes too late. Its throw 5 is not a std::exception, so a handler for that type
    // alone would miss it.
    NativeBridge bridge ({
                             { "twice", [] (const juce::Array<juce::var>&, NativeBridge::Completion done) { done (1); done (2); }, false },
                             { "throws", [] (const juce::Array<juce::var>&, NativeBridge::Completion) { throw std::runtime_error ("boom"); }, juce::var ("refused") },
                             { "answersThenThrows", [] (const juce::Array<juce::var>&, NativeBridge::Completion done) { done (3); throw 5; }, juce::var ("refused") },
                             { "later", [&] (const juce::Array<juce::var>&, NativeBridge::Completion done) { held = std::move (done); }, false },
                         },
                         emitter.get());

    bridge.handleInvoke (invoke ("twice", {}, 1));
    bridge.handleInvoke (invoke ("throws", {}, 2));
    bridge.handleInvoke (invoke ("answersThenThrows", {}, 3));
    bridge.handleInvoke (invoke ("later", {}, 4));

    // No pumping has happened yet, so a completion called on the message thread must emit straight
    // away. Of the four calls only "later" is still open.
    ASSERT_EQ (emitter.answers.size(), 3u);
    EXPECT_EQ ((int) emitter.answers[0].result, 1);
    EXPECT_EQ (emitter.answers[1].result.toString(), "refused");
    EXPECT_EQ ((int) emitter.answers[2].result, 3);

    // A completion called from a worker thread is delivered on the message thread.
    std::thread worker ([&] { held ("from worker"); held ("again"); });
    // After the join both worker calls have been made, but delivery still needs the message loop
    // to run, hence the pumping below.
    worker.join();

    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return emitter.answers.size() == 4; }, 2000));
    // Pumps a little longer so that a wrongly accepted "again" would have time to arrive before
    // the count is checked a second time.
    TestEnvironment::pump (50);
    ASSERT_EQ (emitter.answers.size(), 4u);
    EXPECT_EQ (emitter.answers[3].promiseId, 4);
    EXPECT_EQ (emitter.answers[3].result.toString(), "from worker");

    for (const auto& answer : emitter.answers)
        EXPECT_TRUE (answer.onMessageThread);
}

// Ids start over with each document, so the id alone can't tell an old call from a new one; the
// completion has to remember which document it was made for.
TEST (NativeBridge, AnswersForAnEarlierDocumentOrAClosedEditorAreDropped)
{
    std::vector<NativeBridge::Completion> held;
    RecordingEmitter emitter;
    NativeBridge bridge ({ { "later", [&] (const juce::Array<juce::var>&, NativeBridge::Completion done) { held.push_back (std::move (done)); }, false } },
                         emitter.get());

    bridge.handleInvoke (invoke ("later", {}, 0)); // made by the first document
    bridge.beginNewDocument();
    bridge.handleInvoke (invoke ("later", {}, 0)); // the new document's first call: same id

    // Both completions carry id 0. If the stale one got through, the new document's first call
    // would receive the old document's result.
    held[0]("stale");
    held[1]("fresh");

    ASSERT_EQ (emitter.answers.size(), 1u);
    EXPECT_EQ (emitter.answers[0].result.toString(), "fresh");

    bridge.handleInvoke (invoke ("later", {}, 1));
    // From here on the bridge object still exists but is cut off from the page: completions
    // already handed out are dropped, and new messages don't reach the function, so held stays at
    // 3.
    bridge.detach();
    held[2]("too late");
    bridge.handleInvoke (invoke ("later", {}, 2)); // ignored once detached

    EXPECT_EQ (emitter.answers.size(), 1u);
    EXPECT_EQ (held.size(), 3u);
}

// Each call is answered inside handleInvoke, so there is nothing to pump, and the nth answer must
// carry the nth id.
TEST (NativeBridge, ThousandsOfCallsAreAllAnsweredInOrder)
{
    RecordingEmitter emitter;
    NativeBridge bridge ({ { "echo", [] (const juce::Array<juce::var>& args, NativeBridge::Completion done) { done (args[0]); }, {} } },
                         emitter.get());

    for (int i = 0; i < 5000; ++i)
        bridge.handleInvoke (invoke ("echo", { i }, i));

    // An ASSERT, because the loop below indexes 5000 answers and would read past the end if some
    // were missing.
    ASSERT_EQ (emitter.answers.size(), 5000u);

    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ (emitter.answers[(size_t) i].promiseId, i);
}

TEST (NativeFunctionTable, RegistersTheTwentyFiveFunctionsInOrder)
{
    ProductionTable fixture;

    juce::StringArray expected;

    for (const auto* name : productionNames)
        expected.add (name);

    // Compares length, order and spelling at once, so an extra, missing, renamed or moved function
    // fails here.
    EXPECT_EQ (fixture.bridge->getFunctionNames(), expected);
}

TEST (NativeFunctionTable, BuildVersionAndCapabilities)
{
    ProductionTable fixture;

    const auto version = fixture.call ("getBuildVersion");
    ASSERT_EQ (version.calls(), 1);
    const auto text = version.value().toString().toStdString();
    // The whole text must match. The first day character may be a space, as in the compiler's
    // __DATE__, so "174.0.0+Jan  5 2031 09:03:07" passes with its two spaces.
    EXPECT_TRUE (std::regex_match (text, std::regex (R"(174\.0\.0\+(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-3][0-9] 20[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-5][0-9])")))
        << text;
    EXPECT_EQ (version.value().toString(), BuildInfo::getBuildVersion());

    const auto capabilities = fixture.call ("getNativeCapabilities");
    ASSERT_EQ (capabilities.calls(), 1);
    // Compared as one-line JSON text, so the order of the capabilities counts as well as their
    // names.
    EXPECT_EQ (juce::JSON::toString (capabilities.value(), true), R"(["manageLocalFiles", "trash", "diskFree"])");
}

TEST (NativeFunctionTable, EveryFunctionAnswersExactlyOnceOnTheMessageThread)
{
    ProductionTable fixture;
    std::vector<std::pair<juce::String, RecordingCompletion>> calls;

    // All functions are called without arguments. Whether one refuses or does its work, it owes
    // exactly one answer, and the calls run side by side before the first wait.
    for (const auto* name : productionNames)
        calls.emplace_back (name, fixture.call (name));

    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] {
        return std::all_of (calls.begin(), calls.end(), [] (const auto& c) { return c.second.calls() > 0; });
    },
                                             5000));

    // The wait above ends with each function's first answer; this extra time lets a second one
    // show up.
    TestEnvironment::pump (300);

    for (const auto& [name, done] : calls)
    {
        EXPECT_EQ (done.calls(), 1) << name;
        EXPECT_TRUE (done.onMessageThread()) << name;
    }
}

TEST (NativeFunctionTable, MissingOrMistypedArgumentsGiveTheRefusalAtOnce)
{
    ProductionTable fixture;
    // A known value to compare with at the end: the refused saveWorkspaceState rows must leave it
    // untouched.
    fixture.processor.setWorkspaceState ("kept");

    // The refusal is written as JSON text so that null, booleans and objects can share one table.
    struct Row
    {
        const char* name;
        juce::Array<juce::var> args;
        const char* refusalJson;
    };

    // The rows cover missing arguments, wrong types and, for restoreTrash, a string that is empty.
    // The trashCacheFiles refusal is an object with an empty token and an empty list, not a bare
    // false.
    const Row rows[] = {
        { "downloadAndCache", {}, "null" },
        { "downloadAndCache", { 1, 2 }, "null" },
        { "downloadAndCache", { "https://x" }, "null" },
        { "dragFile", {}, "false" },
        { "dragFile", { 5 }, "false" },
        { "downloadFile", { true, "a.mp3" }, "false" },
        { "loadCapturedFile", {}, "null" },
        { "loadCapturedFile", { juce::Array<juce::var>() }, "null" },
        { "saveWorkspaceState", {}, "false" },
        { "saveWorkspaceState", { 3 }, "false" },
        { "deleteCacheFile", { juce::var() }, "false" },
        { "trashCacheFiles", { "one.mp3" }, R"({"token": "", "moved": []})" },
        { "restoreTrash", { 5 }, "false" },
        { "restoreTrash", { "" }, "false" },
        { "setDragResults", { 5 }, "true" }, // these two acknowledge anyway
        { "setStripVisible", { "not a bool" }, "true" },
    };

    for (const auto& row : rows)
    {
        const auto done = fixture.call (row.name, row.args);
        // Nothing is pumped between the call and this check, so a refusal has to be given inside
        // the call itself.
        ASSERT_EQ (done.calls(), 1) << row.name << " did not answer at once";
        EXPECT_EQ (juce::JSON::toString (done.value(), true), juce::String (row.refusalJson)) << row.name;
    }

    EXPECT_EQ (fixture.processor.getWorkspaceState(), "kept");
}

TEST (NativeFunctionTable, WorkspaceTempoAndLevelAnswers)
{
    ProductionTable fixture;

    EXPECT_TRUE ((bool) fixture.call ("saveWorkspaceState", { "{\"a\":1}" }).value());
    EXPECT_EQ (fixture.call ("getWorkspaceState").value().toString(), "{\"a\":1}");

    // 300000 one-byte characters are over the limit. The refused save must also leave the earlier
    // text in place, which the next read checks.
    const juce::String tooLarge = juce::String::repeatedString ("x", 300000);
    EXPECT_FALSE ((bool) fixture.call ("saveWorkspaceState", { tooLarge }).value()); // not stored, and the page hears so
    EXPECT_EQ (fixture.call ("getWorkspaceState").value().toString(), "{\"a\":1}");

    // The largest text that fits is stored, bytes counted in UTF-8 ("é" is two).
    const auto largest = juce::String::repeatedString (juce::String::fromUTF8 ("é"), 131072);
    // 131072 characters of two bytes make 262144 bytes, which still fits; one more "x" makes
    // 262145 and is refused. A limit counted in characters would let the second one through.
    EXPECT_TRUE ((bool) fixture.call ("saveWorkspaceState", { largest }).value());
    EXPECT_FALSE ((bool) fixture.call ("saveWorkspaceState", { largest + "x" }).value());
    EXPECT_EQ (fixture.call ("getWorkspaceState").value().toString(), largest);

    EXPECT_EQ ((double) fixture.call ("getDawBpm").value(), 0.0);
    // The type is checked as well as the value: with no block processed the tempo is 0, but it
    // must still be a double.
    EXPECT_TRUE (fixture.call ("getDawBpm").value().isDouble());
    EXPECT_EQ ((double) fixture.call ("getRecordingLevel").value(), 0.0);
    EXPECT_TRUE ((bool) fixture.call ("startListening").value());
    EXPECT_TRUE (fixture.processor.getCapture().isListening());
    EXPECT_TRUE ((bool) fixture.call ("stopListening").value());
    EXPECT_FALSE (fixture.processor.getCapture().isListening());
}

TEST (NativeFunctionTable, EditorBoundFunctionsAnswerForAGoneEditor)
{
    ProductionTable fixture;
    EXPECT_TRUE ((bool) fixture.call ("setDragResults", { juce::Array<juce::var>() }).value());
    EXPECT_TRUE ((bool) fixture.call ("setStripVisible", { true }).value());

    // Only the component goes; the liveness flag stays true. The functions must therefore notice
    // by themselves that the component no longer exists.
    fixture.editor.reset();

    EXPECT_FALSE ((bool) fixture.call ("setDragResults", { juce::Array<juce::var>() }).value());
    EXPECT_FALSE ((bool) fixture.call ("setStripVisible", { true }).value());

    // The fallback values are the opposite of what is expected, so a missing property fails the
    // check instead of passing by default.
    const auto auth = fixture.call ("getAuthState").value();
    EXPECT_FALSE ((bool) auth.getProperty ("loggedIn", true));
    EXPECT_EQ (auth.getProperty ("username", "x").toString(), "");
}
