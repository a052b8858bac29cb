// The state document the host keeps in its project: what the writer stores, what
// the reader takes back (directly and through a processor), the size limit, and
// documents built to hurt the reader.

#include "common/Utf8Text.h"
#include "processor/InstanceIdRegistry.h"
#include "processor/StateDocument.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "service/SavedCredentials.h"
#include "service/ServiceClient.h"
#include "support/CredentialsFixture.h"
#include "support/TestEnvironment.h"

#include <LoomwaveConfig.h>

#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <limits>
#include <regex>
#include <utility>
#include <vector>

namespace
{
    // A service address a project may name: the vendor's API host (the saved sign-in is
    // sent nowhere else).
    const juce::String vendorBase = juce::String ("https://") + loomwave::config::apiHost + "/v1";

    using Outcome = StateDocument::ReadResult::Outcome;

    /** The wall clock of every processor in these tests. */
    constexpr juce::int64 now = 1750000000000;

    // Only the clock of the task follower is replaced here; the other options keep their defaults.
    // With the time pinned, the age of a pending task is exact: one saved at now - 300000 is 300 s
    // old however slowly the test runs.
    VelmoGeneratorProcessor::Options atFixedTime()
    {
        VelmoGeneratorProcessor::Options options;
        options.following.wallClockMs = [] { return now; };
        return options;
    }

    // One character but three bytes, so it tells a limit counted in characters from one counted in
    // bytes: 8192 of them pass a limit of 8192 characters and take 24576 bytes.
    const juce::String euro (juce::CharPointer_UTF8 ("\xe2\x82\xac")); // three bytes in UTF-8

    juce::String repeated (const juce::String& text, int times)
    {
        return juce::String::repeatedString (text, times);
    }

    // Writes the tree with JUCE directly and not through StateDocument::write, so a test can store
    // wrong types, overlong texts and unknown keys just as it built them.
    juce::MemoryBlock serialise (const juce::ValueTree& tree)
    {
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        return out.getMemoryBlock();
    }

    // Reads with JUCE alone, without the checks of StateDocument::read. The tests use it to see
    // which keys and types the bytes really hold, apart from what the reader makes of them.
    juce::ValueTree parse (const juce::MemoryBlock& block)
    {
        return juce::ValueTree::readFromData (block.getData(), block.getSize());
    }

    // Goes through the call a host makes. The host interface takes the size as an int; the
    // documents here stay near half a megabyte, so the cast loses nothing.
    void restore (VelmoGeneratorProcessor& processor, const juce::MemoryBlock& block)
    {
        processor.setStateInformation (block.getData(), (int) block.getSize());
    }

    // Goes through the host's saving call, so the block holds what would end up in the project
    // file.
    juce::MemoryBlock save (VelmoGeneratorProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return block;
    }

    // Reads without a processor. The result shows what the document offered, before any processor
    // decides whether to use it.
    StateDocument::ReadResult read (const juce::MemoryBlock& block)
    {
        return StateDocument::read (block.getData(), block.getSize());
    }

    // Checks the whole text against the 8-4-4-4-12 hexadecimal form of 36 characters. Freshly made
    // ids have this form, while stored ids are accepted in looser forms, so this helper tells a
    // replacement id from a stored one.
    bool isDashedUuid (const juce::String& id)
    {
        // Static, so the pattern is compiled once and not on each call.
        static const std::regex pattern ("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
        return std::regex_match (id.toStdString(), pattern);
    }

    ::testing::AssertionResult sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
    {
        if (a == b)
            return ::testing::AssertionSuccess();

        // Reports sizes only, since the blocks can hold hundreds of kilobytes that would swamp the
        // test output.
        return ::testing::AssertionFailure() << "documents differ (" << a.getSize() << " and " << b.getSize() << " bytes)";
    }

    //==============================================================================
    juce::StringArray makeList (const juce::String& prefix, int size)
    {
        // The number in each entry is its index, so a list cut at the wrong end or reordered shows
        // up: after a cut to 64 the last entry must end in 63.
        juce::StringArray list;

        for (int i = 0; i < size; ++i)
            list.add (prefix + juce::String (i));

        return list;
    }

    /** Every field set, every list longer than its cap and one text longer than 8192 characters. */
    StateDocument::Snapshot makeFullSnapshot()
    {
        StateDocument::Snapshot s;
        s.serverUrl = vendorBase;
        s.instanceId = "0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0f1";
        s.workspaceState = juce::String (juce::CharPointer_UTF8 (R"({"project":"Caf\xc3\xa9 nights","bars":[1,2,3]})"));
        // Tempos here and below, such as 98.25 and 97.5, are stored as doubles and read back as
        // floats. Widening a float is exact, so the tests can compare with plain equality.
        s.dawBpm = 123.5f;
        // Saved at the very moment the fixed clock shows, so its age is zero and a processor that
        // restores this snapshot takes the task up again.
        s.pendingTask = StateDocument::PendingTask { "task-full", "music", now };
        s.detectedBpm = 98.25f;
        // Needs at least two tracks to be valid. Both the eight that survive the cap and the two
        // of the compact snapshot satisfy that.
        s.selectedTrack = 1;

        auto& f = s.fields;

        // Each field holds its own key, so two fields swapped by the writer or the reader give a
        // mismatch. The euro sign puts a multi-byte character into each of them.
        for (const auto& [key, member] : PersistedFields::rootStringFields())
            f.*member = juce::String (key) + " " + euro;

        // Three characters times 3000, which is 808 more than the 8192 a document keeps. It stands
        // after the loop over the root strings so that the loop cannot overwrite it.
        f.lastLyrics = repeated ("la ", 3000); // 9000 characters

        // 70 entries against a cap of 64, so the last six must be missing after a round trip.
        for (const auto& [key, member] : PersistedFields::suggestionListFields())
            f.*member = makeList (juce::String (key) + " ", 70);

        // Index 1 also survives the cut to two entries in makeCompactFullSnapshot, so the small
        // snapshot still covers an empty entry.
        f.loopSuggestions.set (1, {}); // empty entries are carried too

        // The address is built from the key, so each stem is distinct and a mix-up between them is
        // visible.
        for (const auto& [key, member] : StemLinks::fields())
            f.lastStems.*member = "https://cdn.example/" + juce::String (key) + ".wav";

        f.localAnalysis.bpm = 97.5f;
        f.localAnalysis.noteCount = 321;

        for (const auto& [key, member] : LocalAnalysis::stringFields())
            f.localAnalysis.*member = juce::String ("analysis ") + key;

        f.localAnalysis.chordNames = makeList ("chord ", 70);

        // Ten tracks against a cap of eight: track-8 and track-9 must be lost.
        for (int i = 0; i < 10; ++i)
        {
            trackEntry t;
            t.id = "track-" + juce::String (i);
            t.audioUrl = "https://cdn.example/" + t.id + ".mp3";
            t.streamUrl = "https://stream.example/" + t.id;
            t.imageUrl = "https://img.example/" + t.id + ".png";
            t.title = "Title " + juce::String (i);
            t.tags = "tags " + juce::String (i);
            t.prompt = "prompt " + juce::String (i);
            t.modelName = "model " + juce::String (i);
            // Quarter seconds are exact in a float, and each track gets its own length: 60.25,
            // 61.25 and so on.
            t.duration = 60.25f + (float) i;
            f.lastTracks.push_back (t);
        }

        // Again 70 against 64. The id and the name differ in their text, so swapping the two would
        // be noticed.
        for (int i = 0; i < 70; ++i)
            f.savedPersonas.push_back ({ "persona-" + juce::String (i), "Persona " + juce::String (i) });

        return s;
    }

    /** Every field of the full snapshot, with two entries in each list and short texts. */
    StateDocument::Snapshot makeCompactFullSnapshot()
    {
        // Starts from the full snapshot, so a field added there is covered here too without a
        // second list to maintain.
        auto s = makeFullSnapshot();
        auto& f = s.fields;
        f.lastLyrics = "la la la";

        // The count passed is larger than what is left after index 2. JUCE clips the range to the
        // end of the list, so this means "everything from index 2 on".
        for (const auto& [key, member] : PersistedFields::suggestionListFields())
            (f.*member).removeRange (2, (f.*member).size());

        f.localAnalysis.chordNames.removeRange (2, f.localAnalysis.chordNames.size());
        // Two is the smallest number that keeps selectedTrack = 1 pointing at a track.
        f.lastTracks.resize (2);
        f.savedPersonas.resize (2);
        return s;
    }

    /** What a document can hold of these fields: lists at their caps, texts at 8192 characters. */
    PersistedFields capped (PersistedFields f)
    {
        // The fields come in by value, so the caller's snapshot stays uncut. The caps are taken
        // from StateDocument and follow a change there, unlike the literal 64 and 8 some tests
        // expect.
        for (const auto& [key, member] : PersistedFields::suggestionListFields())
            (f.*member).removeRange (StateDocument::maxListEntries, (f.*member).size());

        f.localAnalysis.chordNames.removeRange (StateDocument::maxListEntries, f.localAnalysis.chordNames.size());
        // resize also grows a vector. Without jmin a list of two tracks would gain six empty ones
        // and no longer match what was read.
        f.lastTracks.resize (juce::jmin (f.lastTracks.size(), (size_t) StateDocument::maxTracks));
        f.savedPersonas.resize (juce::jmin (f.savedPersonas.size(), (size_t) StateDocument::maxListEntries));
        // substring counts characters, not bytes, which is also how the document's text limit
        // works. No other text in the full snapshot is long enough to need cutting.
        f.lastLyrics = f.lastLyrics.substring (0, StateDocument::maxTextChars);
        return f;
    }

    // Compares group by group, and the strings key by key, so a failure names the field. The
    // larger groups print their sizes, which is enough to tell a wrong cap from wrong content.
    void expectSameFields (const PersistedFields& actual, const PersistedFields& expected)
    {
        for (const auto& [key, member] : PersistedFields::rootStringFields())
            EXPECT_EQ (actual.*member, expected.*member) << key;

        for (const auto& [key, member] : PersistedFields::suggestionListFields())
            EXPECT_TRUE (actual.*member == expected.*member) << key << ": " << (actual.*member).size() << " entries";

        EXPECT_TRUE (actual.lastStems == expected.lastStems);
        EXPECT_TRUE (actual.localAnalysis == expected.localAnalysis)
            << actual.localAnalysis.chordNames.size() << " chords, bpm " << actual.localAnalysis.bpm;
        EXPECT_TRUE (actual.lastTracks == expected.lastTracks) << actual.lastTracks.size() << " tracks";
        EXPECT_TRUE (actual.savedPersonas == expected.savedPersonas) << actual.savedPersonas.size() << " personas";
    }

    //==============================================================================
    /** A small document touching each group the reader treats differently. */
    juce::ValueTree makeDocument (const juce::String& instanceId)
    {
        // Built by hand so that a test can remove or replace single keys. Base URL, id, workspace,
        // tempo and pending task are also read from later schemas; detectedBpm, selectedTrack,
        // lastLyrics and lastTracks are applied only for schemas the reader fully knows.
        juce::ValueTree tree ("VelmoGen");
        tree.setProperty ("schemaVersion", 2, nullptr);
        tree.setProperty ("serverUrl", vendorBase, nullptr);
        tree.setProperty ("instanceId", instanceId, nullptr);
        tree.setProperty ("workspaceState", "restored workspace", nullptr);
        tree.setProperty ("dawBpm", 128.0, nullptr);
        tree.setProperty ("pendingTaskId", "task-7", nullptr);
        tree.setProperty ("pendingPollType", "music", nullptr);
        // One second old against the fixed clock, well inside the five minutes in which a task is
        // resumed.
        tree.setProperty ("pendingSavedAt", now - 1000, nullptr);
        tree.setProperty ("detectedBpm", 91.0, nullptr);
        tree.setProperty ("selectedTrack", 0, nullptr);
        tree.setProperty ("lastLyrics", "carried lyrics", nullptr);

        // The list is a child node with one "t" node per track. A single track makes index 0 the
        // only valid selection.
        juce::ValueTree tracks ("lastTracks");
        juce::ValueTree track ("t");
        track.setProperty ("id", "track-1", nullptr);
        tracks.appendChild (track, nullptr);
        tree.appendChild (tracks, nullptr);
        return tree;
    }

    /** The document with a property of unknown name padding it to exactly this size. */
    juce::MemoryBlock paddedTo (juce::ValueTree tree, size_t size)
    {
        // The first guess ignores what the property itself costs. For a text of about half a
        // megabyte that is 14 bytes: eight for the name with its terminator, four for the size,
        // one for the type marker and one for the text's terminator.
        auto padding = (int) size - (int) serialise (tree).getSize();

        // Each round corrects the padding by the amount it missed. The first is 14 bytes too long,
        // the second fits. More rounds are allowed because the size field can change its own width
        // when the padding crosses a power of 256.
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            // A ValueTree shares its data when copied, so the property also lands in the caller's
            // tree. The callers pass a temporary, where this does not matter. jmax guards against
            // a negative repeat count.
            tree.setProperty ("padding", repeated ("p", juce::jmax (0, padding)), nullptr);
            const auto block = serialise (tree);

            if (block.getSize() == size)
                return block;

            padding += (int) size - (int) block.getSize();
        }

        // Records the failure without stopping the test; the empty block returned then fails the
        // row's own expectations as well.
        ADD_FAILURE() << "could not pad a document to " << size << " bytes";
        return {};
    }

    // The ids carry the index, so a test can tell which end of a long list was cut. A count of 0
    // gives an empty "lastTracks" node, which is not the same as having no node.
    juce::ValueTree makeTracks (int count)
    {
        juce::ValueTree tracks ("lastTracks");

        for (int i = 0; i < count; ++i)
        {
            juce::ValueTree t ("t");
            t.setProperty ("id", "track-" + juce::String (i), nullptr);
            tracks.appendChild (t, nullptr);
        }

        return tracks;
    }

    // Takes vars and not strings, so that a list can mix texts with numbers, booleans and void
    // values. Each value becomes an "i" node with the property "v".
    juce::ValueTree makeStringList (const juce::Identifier& type, const juce::Array<juce::var>& values)
    {
        juce::ValueTree node (type);

        for (const auto& v : values)
        {
            juce::ValueTree item ("i");
            item.setProperty ("v", v, nullptr);
            node.appendChild (item, nullptr);
        }

        return node;
    }

    //==============================================================================
    /** Raw bytes in the binary value-tree layout, for documents JUCE's writer never makes. */
    class RawDocument
    {
    public:
        // The calls must be chained in the order of the layout: type name, property count,
        // properties, child count, children. A property is its name, the size of its value, a type
        // marker and the value's bytes. Nothing here checks that counts and sizes are true, which
        // is the point.
        RawDocument& name (const char* text)
        {
            out.write (text, std::strlen (text));
            // strlen leaves the terminator out, so it is written separately. Names that need
            // unusual bytes or no terminator are made with bytes() instead.
            out.writeByte (0);
            return *this;
        }

        // Writes JUCE's compressed int: one byte telling how many bytes follow, then the value,
        // lowest byte first. 5 becomes 01 05, while 0 is a single zero byte. It serves for counts
        // as well as for value sizes.
        RawDocument& count (int value)
        {
            out.writeCompressedInt (value);
            return *this;
        }

        // The values are ints so that 0xff can be listed without a narrowing error; the cast keeps
        // the low eight bits.
        RawDocument& bytes (std::initializer_list<int> values)
        {
            for (auto v : values)
                out.writeByte ((char) v);

            return *this;
        }

        // Lets a row describe one nesting level and write it 100000 times, without the test itself
        // building a deep tree.
        RawDocument& repeat (int times, const std::function<void (RawDocument&)>& part)
        {
            for (int i = 0; i < times; ++i)
                part (*this);

            return *this;
        }

        // Can be called at any point, so a document may end in the middle of a value.
        juce::MemoryBlock get() const
        {
            return out.getMemoryBlock();
        }

    private:
        juce::MemoryOutputStream out;
    };

    /** Removes the credentials file around each test, so the fallback is observable. */
    class StateDocumentReader : public CredentialsFixture
    {
    protected:
        // The name is pasted into the JSON without escaping, so it must not contain quotes or
        // backslashes.
        static void writeCredentialsFile (const juce::String& username)
        {
            writeFile ("{\"username\": \"" + username + "\"}");
        }
    };
} // namespace

//==============================================================================
TEST (StateDocumentRoundTrip, EveryFieldReturnsWithListsCutToTheirCaps)
{
    const auto snapshot = makeFullSnapshot();
    const auto document = StateDocument::write (snapshot);
    // Holds because the long lists and the lyrics are cut first. If the snapshot grew past the
    // limit, whole groups would be dropped and the lists below would not match.
    ASSERT_LE (document.getSize(), StateDocument::stateSizeLimit);

    const auto tree = parse (document);
    ASSERT_TRUE (tree.hasType ("VelmoGen"));

    // A ValueTree keeps its properties in the order they were added, so the joined text pins the
    // order of the keys as well as their presence. Saving the same bytes again depends on that
    // order.
    juce::StringArray keys;

    for (int i = 0; i < tree.getNumProperties(); ++i)
        keys.add (tree.getPropertyName (i).toString());

    EXPECT_EQ (keys.joinIntoString (","),
               "schemaVersion,serverUrl,instanceId,workspaceState,dawBpm,pendingTaskId,pendingPollType,pendingSavedAt,"
               "detectedBpm,selectedTrack,aiDetectedKey,aiDetectedCamelot,detectedChords,detectedGenre,detectedMood,"
               "detectedInstruments,detectedDescription,detectedTags,detectedTags2,trackAUrl,trackBUrl,lastTaskId,"
               "lastAudioId,lastLyrics,boostedStyle");

    // Name and child count in one text show the caps at work: 70 entries became 64 and ten tracks
    // became 8. The stems show 0 because their addresses are properties, and the analysis shows 1
    // because its only child is the chord list.
    juce::StringArray children;

    for (const auto& child : tree)
        children.add (child.getType().toString() + ":" + juce::String (child.getNumChildren()));

    EXPECT_EQ (children.joinIntoString (","),
               "loopSuggestions:64,sampleSuggestions:64,vocalSuggestions:64,lastStems:0,lastLocalAnalysis:1,lastTracks:8,savedPersonas:64");
    EXPECT_EQ (tree.getChildWithName ("lastLocalAnalysis").getChildWithName ("chordNames").getNumChildren(), 64);
    // The reader judges values by their stored type, so the types belong to the format. The save
    // time needs 64 bits: 1750000000000 does not fit an int.
    EXPECT_TRUE (tree.getProperty ("schemaVersion").isInt());
    EXPECT_TRUE (tree.getProperty ("pendingSavedAt").isInt64());
    EXPECT_TRUE (tree.getProperty ("dawBpm").isDouble());

    const auto result = read (document);
    // An ASSERT, since the values below mean nothing if the document was refused. Each value_or
    // fallback differs from the expected value, so a missing key fails instead of passing by
    // chance.
    ASSERT_EQ (result.outcome, Outcome::accepted);
    EXPECT_EQ (result.version, 2);
    EXPECT_EQ (result.serverUrl.value_or ("-"), snapshot.serverUrl);
    EXPECT_EQ (result.instanceId.value_or ("-"), snapshot.instanceId);
    EXPECT_EQ (result.workspaceState.value_or ("-"), snapshot.workspaceState);
    EXPECT_EQ (result.dawBpm.value_or (0.0f), snapshot.dawBpm);
    EXPECT_EQ (result.pendingTaskId, "task-full");
    EXPECT_EQ (result.pendingPollType, "music");
    EXPECT_EQ (result.pendingSavedAt.value_or (0), now);

    ASSERT_TRUE (result.carried.has_value());
    EXPECT_EQ (result.carried->detectedBpm.value_or (0.0f), snapshot.detectedBpm);

    // Must hold before the optional is dereferenced below.
    ASSERT_TRUE (result.carried->selectedTrack.has_value());

    PersistedFields restored;
    auto selected = *result.carried->selectedTrack;
    // Applied to empty fields, so whatever they hold afterwards came from the document. The
    // selected index goes in with the track list and must still be 1 after it.
    result.carried->applyTo (restored, selected);
    EXPECT_EQ (selected, 1);
    expectSameFields (restored, capped (snapshot.fields));

    // What was read, written again, is the same document byte for byte.
    auto again = snapshot;
    // The fields are already at their caps, so writing them again must cut nothing more. This
    // shows the writer and reader agree on the limits.
    again.fields = restored;
    EXPECT_TRUE (sameBytes (StateDocument::write (again), document));
}

TEST (StateDocumentRoundTrip, AProcessorRestoresEveryValueAndSavesTheSameBytes)
{
    auto snapshot = makeFullSnapshot();
    // The id in the snapshot is a fixed text. A fresh one cannot be held by another live instance,
    // in which case the processor would refuse it and the bytes would differ.
    snapshot.instanceId = InstanceIdRegistry::makeFreshId();
    const auto document = StateDocument::write (snapshot);

    juce::MemoryBlock saved;

    {
        // The block around this processor matters: its destruction releases the id, and only then
        // can the reopened instance below claim the same one.
        VelmoGeneratorProcessor processor (atFixedTime());
        restore (processor, document);

        EXPECT_EQ (processor.getServiceClient().getServerUrl(), snapshot.serverUrl);
        EXPECT_EQ (processor.getInstanceId(), snapshot.instanceId);
        EXPECT_EQ (processor.getWorkspaceState(), snapshot.workspaceState);
        EXPECT_EQ (processor.getDawBpm(), snapshot.dawBpm);
        EXPECT_EQ (processor.getDetectedBpm(), snapshot.detectedBpm);
        EXPECT_EQ (processor.getSelectedTrack(), 1);
        EXPECT_TRUE (processor.getTaskFollower().isFollowing());
        EXPECT_EQ (processor.getTaskFollower().getPendingTaskId(), "task-full");
        EXPECT_EQ (processor.getTaskFollower().getPendingPollType(), "music");
        expectSameFields (processor.getPersistedFields(), capped (snapshot.fields));

        saved = save (processor);
        EXPECT_TRUE (sameBytes (saved, document));
        // Saving must not change what is saved. The fixed clock keeps time from adding a
        // difference of its own.
        EXPECT_TRUE (sameBytes (save (processor), saved));
    }

    // The project reopened: a new instance takes the same id back and saves the same bytes.
    VelmoGeneratorProcessor reopened (atFixedTime());
    // Fed with the processor's own output and not with the first document, as happens when a
    // project is saved, closed and opened again.
    restore (reopened, saved);
    EXPECT_EQ (reopened.getInstanceId(), snapshot.instanceId);
    EXPECT_TRUE (sameBytes (save (reopened), saved));
}

TEST (StateDocumentRoundTrip, AFreshProcessorWritesOnlyTheKeysThatAreAlwaysWritten)
{
    VelmoGeneratorProcessor processor (atFixedTime());
    const auto tree = parse (save (processor));

    ASSERT_TRUE (tree.hasType ("VelmoGen"));
    // Empty lists and empty groups are left out and not written as empty nodes.
    EXPECT_EQ (tree.getNumChildren(), 0);
    ASSERT_EQ (tree.getNumProperties(), 5);
    EXPECT_EQ ((int) tree.getProperty ("schemaVersion"), 2);
    EXPECT_EQ (tree.getProperty ("serverUrl").toString(), ServiceClient::defaultServerUrl());
    EXPECT_EQ (tree.getProperty ("instanceId").toString(), processor.getInstanceId());
    // The type is checked first because a missing property also turns into an empty text. Without
    // this line the next one would pass when the key was never written.
    EXPECT_TRUE (tree.getProperty ("workspaceState").isString());
    EXPECT_EQ (tree.getProperty ("workspaceState").toString(), "");
    EXPECT_TRUE (tree.getProperty ("selectedTrack").isInt());
    EXPECT_EQ ((int) tree.getProperty ("selectedTrack"), 0);
}

//==============================================================================
TEST (StateDocumentWriter, OversizedDocumentsLoseCarriedDataBeforeTheIdAndWorkspace)
{
    const auto bigText = repeated (euro, StateDocument::maxTextChars); // 24576 bytes
    // 87381 times three bytes is 262143, and the "x" brings it to exactly 262144, the largest
    // workspace the reader takes.
    const auto fullWorkspace = repeated (euro, 87381) + "x";           // 262144 bytes

    // One row sets how much must be saved and which of the two groups of root strings is expected
    // to survive. The outcome for the id, the workspace and the tempo is the same in each row.
    struct Row
    {
        const char* name;
        bool bigRootStrings, fullWorkspaceText;
        int serverUrlChars;
        bool carriedStringsKept, resultStringsKept;
    };

    // In the second row 15 root strings of 24576 bytes take 368640; with the workspace that is
    // 630784, too much until the carried strings go. In the third, workspace and address alone
    // take 442151, leaving about 82000 bytes, not enough for the result strings either.
    const Row rows[] = {
        { "only the lists are large", false, false, 20, true, true },
        { "every text at its cap and a full workspace", true, true, 20, false, true },
        { "a huge base URL on top of that", true, true, 60000, false, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        // Built anew for each row, since the lists are filled by appending.
        StateDocument::Snapshot s;
        s.serverUrl = "http://" + repeated (euro, row.serverUrlChars);
        s.instanceId = "0123abcd-0000-4000-8000-00000000beef";
        s.workspaceState = row.fullWorkspaceText ? fullWorkspace : juce::String ("small workspace");
        s.dawBpm = 140.0f;
        s.pendingTask = StateDocument::PendingTask { "task-big", "music", now };
        s.selectedTrack = 1;

        for (const auto& [key, member] : PersistedFields::rootStringFields())
            s.fields.*member = row.bigRootStrings ? bigText : juce::String (key);

        // Three lists of 64 entries at 24576 bytes each come to about 4.7 MB, so the lists cannot
        // fit even in the first row.
        for (const auto& [key, member] : PersistedFields::suggestionListFields())
            for (int i = 0; i < StateDocument::maxListEntries; ++i)
                (s.fields.*member).add (bigText);

        for (const auto& [key, member] : StemLinks::fields())
            s.fields.lastStems.*member = bigText;

        for (const auto& [key, member] : LocalAnalysis::stringFields())
            s.fields.localAnalysis.*member = bigText;

        for (int i = 0; i < StateDocument::maxListEntries; ++i)
        {
            s.fields.localAnalysis.chordNames.add (bigText);
            s.fields.savedPersonas.push_back ({ bigText, bigText });
        }

        // Eight texts for each of eight tracks are about 1.5 MB, so the track list on its own is
        // over the limit as well.
        for (int i = 0; i < StateDocument::maxTracks; ++i)
            s.fields.lastTracks.push_back ({ bigText, bigText, bigText, bigText, bigText, bigText, bigText, bigText, 1.0f });

        const auto document = StateDocument::write (s);
        // The writer has to end below the limit by itself: a larger document would be refused
        // whole on the next load, with the id and workspace lost too.
        EXPECT_LE (document.getSize(), StateDocument::stateSizeLimit);

        const auto result = read (document);
        ASSERT_EQ (result.outcome, Outcome::accepted);
        EXPECT_EQ (result.instanceId.value_or ("-"), s.instanceId);
        EXPECT_EQ (result.workspaceState.value_or ("-"), s.workspaceState);
        EXPECT_EQ (result.dawBpm.value_or (0.0f), 140.0f);
        EXPECT_EQ (result.pendingTaskId, "task-big");
        EXPECT_EQ (result.pendingSavedAt.value_or (0), now);

        const auto tree = parse (document);
        // The lists and groups are dropped in all three rows, also in the first, where the root
        // strings are small.
        EXPECT_EQ (tree.getNumChildren(), 0);
        // The default of -1 tells a dropped key from a stored 1.
        EXPECT_EQ ((int) tree.getProperty ("selectedTrack", -1), 1);

        for (const auto& [key, member] : PersistedFields::rootStringFields())
        {
            // Carried strings are given up before result strings, so each key is judged by the
            // group it belongs to.
            const auto expectedKept = PersistedFields::isCarriedRootString (key) ? row.carriedStringsKept : row.resultStringsKept;
            EXPECT_EQ (tree.hasProperty (key), expectedKept) << key;

            if (expectedKept)
            {
                // A string that is kept is kept whole; it is not shortened to make room.
                EXPECT_EQ (tree.getProperty (key).toString(), s.fields.*member) << key;
            }
        }
    }
}

//==============================================================================
TEST_F (StateDocumentReader, SchemaVersionAndInputSizeDecideWhatIsApplied)
{
    // The levels build on each other: each applies what the one before it does and something more.
    // The checks below derive their expectations from this order.
    enum class Effect
    {
        nothing, // not even the credentials fallback
        credentialsOnly,
        keptKeysOnly, // base URL, id, workspace, tempo, pending task (and the fallback)
        everything
    };

    // Returns a function that builds the document later, because each row needs an id that is made
    // only when the row runs. An empty optional means the key is missing, which differs from an
    // empty text.
    const auto withVersion = [] (std::optional<juce::var> version) {
        return [version] (const juce::String& id) {
            auto tree = makeDocument (id);
            // Removed first so that the "missing" case really has no version; makeDocument sets 2.
            tree.removeProperty ("schemaVersion", nullptr);

            if (version.has_value())
                tree.setProperty ("schemaVersion", *version, nullptr);

            return serialise (tree);
        };
    };

    struct Row
    {
        const char* name;
        // Takes the id to store, so the test can check whether that very id was claimed.
        std::function<juce::MemoryBlock (const juce::String&)> makeBytes;
        Effect effect;
        // The bytes are still built, so the processor receives a null pointer together with a size
        // that is not zero.
        bool nullData = false;
    };

    // Whole numbers and texts made of digits count as versions; doubles, booleans and signed text
    // do not. 99999999999 does not fit 32 bits and must not wrap round to a version that is
    // accepted. Sizes are tested at the limit of 524288 bytes and one byte above it.
    const Row rows[] = {
        { "version missing (read as 0)", withVersion (std::nullopt), Effect::everything },
        { "version 2", withVersion (2), Effect::everything },
        { "version 1 as int64", withVersion ((juce::int64) 1), Effect::everything },
        { "version \"2\"", withVersion ("2"), Effect::everything },
        { "version \"002\"", withVersion ("002"), Effect::everything },
        { "version \"2a\"", withVersion ("2a"), Effect::credentialsOnly },
        { "version \"-1\"", withVersion ("-1"), Effect::credentialsOnly },
        { "version \"\"", withVersion (""), Effect::credentialsOnly },
        { "version -1", withVersion (-1), Effect::credentialsOnly },
        { "version as double 2.0", withVersion (2.0), Effect::credentialsOnly },
        { "version as bool", withVersion (true), Effect::credentialsOnly },
        { "version 150", withVersion (150), Effect::keptKeysOnly },
        { "version \"200\"", withVersion ("200"), Effect::keptKeysOnly },
        { "version 201", withVersion (201), Effect::credentialsOnly },
        { "version \"99999999999\"", withVersion ("99999999999"), Effect::credentialsOnly },
        { "wrong root type", [] (const juce::String& id) {
             // The content is that of a good document and only the root type differs, so the type
             // alone must cause the refusal.
             auto tree = makeDocument (id);
             juce::ValueTree other ("OtherPlugin");
             other.copyPropertiesAndChildrenFrom (tree, nullptr);
             return serialise (other);
         },
          Effect::credentialsOnly },
        { "not a value tree at all", [] (const juce::String&) { return juce::MemoryBlock ("{\"json\":true}", 13); }, Effect::credentialsOnly },
        { "exactly 524288 bytes", [] (const juce::String& id) { return paddedTo (makeDocument (id), 524288); }, Effect::everything },
        { "524289 bytes", [] (const juce::String& id) { return paddedTo (makeDocument (id), 524289); }, Effect::nothing },
        { "0 bytes", [] (const juce::String&) { return juce::MemoryBlock(); }, Effect::nothing },
        { "null data", [] (const juce::String& id) { return serialise (makeDocument (id)); }, Effect::nothing, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        // A new processor for each row, since a followed task or a restored workspace from one row
        // would hide what the next one does.
        VelmoGeneratorProcessor processor (atFixedTime());
        // A marker that tells "left alone" from "reset to empty".
        processor.setWorkspaceState ("before");
        const auto idBefore = processor.getInstanceId();
        const auto storedId = InstanceIdRegistry::makeFreshId();
        const auto bytes = row.makeBytes (storedId);

        // Written after construction: only the fallback of a restore can pick it up.
        writeCredentialsFile ("fallback user");

        // Called directly and not through restore(), which has no way to pass a null pointer with
        // a real size.
        processor.setStateInformation (row.nullData ? nullptr : bytes.getData(), (int) bytes.getSize());

        const auto keptKeys = row.effect == Effect::keptKeysOnly || row.effect == Effect::everything;
        const auto carried = row.effect == Effect::everything;

        // These belong to the kept keys, which a later schema such as 150 still delivers.
        EXPECT_EQ (processor.getWorkspaceState(), keptKeys ? "restored workspace" : "before");
        EXPECT_EQ (processor.getInstanceId(), keptKeys ? storedId : idBefore);
        EXPECT_EQ (processor.getServiceClient().getServerUrl(), keptKeys ? vendorBase : ServiceClient::defaultServerUrl());
        EXPECT_EQ (processor.getDawBpm(), keptKeys ? 128.0f : 0.0f);
        EXPECT_EQ (processor.getTaskFollower().isFollowing(), keptKeys);
        EXPECT_EQ (processor.getTaskFollower().getPendingTaskId(), keptKeys ? "task-7" : "");

        // Carried data is applied only where the version is fully known; with version 150 these
        // stay at their empty values although the document holds them.
        EXPECT_EQ (processor.getPersistedFields().lastLyrics, carried ? "carried lyrics" : "");
        EXPECT_EQ (processor.getPersistedFields().lastTracks.size(), carried ? 1u : 0u);
        EXPECT_EQ (processor.getDetectedBpm(), carried ? 91.0f : 0.0f);

        // The fallback to the credentials file runs even when the document is refused. It stays
        // out only for input that is empty, null or too large.
        EXPECT_EQ (processor.getAccount().getSavedCredentials().username, row.effect == Effect::nothing ? "" : "fallback user");

        // Without this the next row's processor would find the file while being constructed, and
        // the check of its fallback would prove nothing.
        SavedCredentials::remove();
    }
}

TEST_F (StateDocumentReader, TempoWorkspaceAndBaseUrlAreTakenOnlyWithinTheirLimits)
{
    // On the host a project may name, so the reader accepts it; it serves as the "current" address
    // that a refused value must leave in place.
    const auto customUrl = juce::String ("https://") + loomwave::config::apiHost + "/before";
    const auto url2048Prefix = juce::String ("https://") + loomwave::config::apiHost + "/";
    // Filled up to exactly 2048 characters whatever the length of the host name, so that one more
    // "u" crosses the limit.
    const auto url2048 = url2048Prefix + repeated ("u", 2048 - url2048Prefix.length());

    struct Row
    {
        const char* key;
        juce::var value;       // a void var: the key is left out
        juce::String expected; // the member afterwards, as text
    };

    // Tempo is taken from 20 to 300 inclusive, as an int, int64 or double. An address that is
    // missing, empty, of the wrong type or on another host leads to the default, while one that is
    // too long leaves the current address as it was.
    const Row rows[] = {
        { "dawBpm", 19.9, "100" },
        { "dawBpm", 20.0, "20" },
        { "dawBpm", 300.0, "300" },
        { "dawBpm", 300.1, "100" },
        { "dawBpm", 150, "150" },
        { "dawBpm", (juce::int64) 200, "200" },
        { "dawBpm", "120", "100" },
        { "dawBpm", std::numeric_limits<double>::quiet_NaN(), "100" },

        { "workspaceState", repeated ("w", 262144), juce::String ("262144 bytes") },
        { "workspaceState", repeated ("w", 262145), "before" },
        { "workspaceState", repeated (euro, 87381), juce::String ("262143 bytes") },
        { "workspaceState", repeated (euro, 87382), "before" }, // fewer characters, too many bytes
        { "workspaceState", "", "" },
        { "workspaceState", 42, "before" },

        { "serverUrl", {}, ServiceClient::defaultServerUrl() },
        { "serverUrl", "", ServiceClient::defaultServerUrl() },
        { "serverUrl", "  " + vendorBase + "//  ", vendorBase },
        { "serverUrl", "http://a.test/base", ServiceClient::defaultServerUrl() }, // no vendor host: not used
        { "serverUrl", url2048, url2048 },
        { "serverUrl", url2048 + "u", customUrl },
        { "serverUrl", 7, ServiceClient::defaultServerUrl() },
    };

    // One processor serves all the rows, which is why each row first brings it back to a known
    // state.
    VelmoGeneratorProcessor processor (atFixedTime());

    for (const auto& row : rows)
    {
        // (JUCE's own text conversion of NaN is undefined behaviour, so it is named here.)
        const auto shown = row.value.isDouble() && std::isnan ((double) row.value) ? juce::String ("nan")
                                                                                   : row.value.toString().substring (0, 40);
        SCOPED_TRACE (juce::String (row.key) + " = " + shown);

        // A known state before each row.
        processor.setWorkspaceState ("before");
        processor.getServiceClient().setServerUrl (customUrl);
        // Carries the processor's own id, so the reset does not ask for a different one.
        auto baseline = makeDocument (processor.getInstanceId());
        baseline.setProperty ("dawBpm", 100.0, nullptr);
        baseline.setProperty ("serverUrl", customUrl, nullptr);
        // Left out so that the workspace stays at "before", set just above.
        baseline.removeProperty ("workspaceState", nullptr);
        restore (processor, serialise (baseline));

        juce::ValueTree document ("VelmoGen");
        document.setProperty ("schemaVersion", 2, nullptr);
        // Set in each document, because a missing address would reset the current one to the
        // default. The rows that test the address replace or remove it below.
        document.setProperty ("serverUrl", customUrl, nullptr);

        if (row.value.isVoid())
            document.removeProperty (row.key, nullptr);
        else
            document.setProperty (row.key, row.value, nullptr);

        restore (processor, serialise (document));

        const auto key = juce::String (row.key);

        if (key == "dawBpm")
        {
            // Rounding keeps the comparison simple without hiding a wrong result: if 19.9 were
            // taken it would show as 20, and 300.1 as 300, where both rows expect the baseline of
            // 100.
            EXPECT_EQ (juce::String (juce::roundToInt (processor.getDawBpm())), row.expected);
        }
        else if (key == "workspaceState")
        {
            const auto workspace = processor.getWorkspaceState();
            // The long texts are compared by their size in bytes, so a failure prints a short line
            // and not a quarter of a megabyte. A refused text is compared as it is.
            EXPECT_EQ (row.expected.endsWith (" bytes") ? juce::String ((int) workspace.getNumBytesAsUTF8()) + " bytes"
                                                        : workspace,
                       row.expected);
        }
        else
        {
            EXPECT_EQ (processor.getServiceClient().getServerUrl(), row.expected);
        }
    }
}

TEST_F (StateDocumentReader, TheStoredIdIsClaimedUnlessALiveInstanceHoldsIt)
{
    // Lives until the end of the test and holds its id all that time; the checks for a held id
    // depend on it.
    VelmoGeneratorProcessor original (atFixedTime());
    const auto originalId = original.getInstanceId();
    const auto project = save (original);

    // A duplicated track: the same project state restored while the original lives.
    {
        VelmoGeneratorProcessor duplicate (atFixedTime());
        const auto idBefore = duplicate.getInstanceId();
        restore (duplicate, project);

        const auto id = duplicate.getInstanceId();
        EXPECT_TRUE (isDashedUuid (id)) << id;
        EXPECT_NE (id, originalId);
        EXPECT_TRUE (InstanceIdRegistry::isClaimed (id));
        // The id the duplicate started with must be given back once it has a new one, or ids would
        // pile up in the registry.
        EXPECT_FALSE (InstanceIdRegistry::isClaimed (idBefore));
        EXPECT_EQ (original.getInstanceId(), originalId);
        // Only the id is refused; the rest of the project state is still restored.
        EXPECT_EQ (duplicate.getWorkspaceState(), original.getWorkspaceState());
    }

    struct Row
    {
        juce::var stored;
        bool taken;
    };

    // An id may be any text of hexadecimal digits and dashes up to 64 characters and need not be a
    // full UUID. "0123-abcg" fails only because of the "g".
    const Row rows[] = {
        { "ABCDEF01-2345-4789-8BCD-EF0123456789", true }, // upper case is a different id
        { "0123-abcd", true },
        { repeated ("a", 64), true },
        { repeated ("a", 65), false },
        { "0123-abcg", false },
        { "", false },
        { 12345, false },
        { originalId, false }, // held: a fresh id instead
    };

    VelmoGeneratorProcessor processor (atFixedTime());

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.stored.toString());

        const auto before = processor.getInstanceId();
        // Holds the id and nothing else. Without a schema version it is read as version 0, which
        // is accepted.
        juce::ValueTree document ("VelmoGen");
        document.setProperty ("instanceId", row.stored, nullptr);
        restore (processor, serialise (document));

        const auto after = processor.getInstanceId();
        EXPECT_TRUE (InstanceIdRegistry::isClaimed (after));

        if (row.taken)
        {
            EXPECT_EQ (after, row.stored.toString());
            // Taking a stored id also releases the one held before.
            EXPECT_FALSE (InstanceIdRegistry::isClaimed (before));
        }
        else if (row.stored.toString() == originalId)
        {
            // Here the stored id is valid but held, so the processor changes to a fresh one;
            // keeping its old id would be wrong too for the row before and after, but this row
            // asks only that it is new and well formed.
            EXPECT_NE (after, originalId);
            EXPECT_TRUE (isDashedUuid (after)) << after;
        }
        else
        {
            // A malformed id is ignored, so the processor keeps the one it had.
            EXPECT_EQ (after, before);
        }
    }

    EXPECT_EQ (original.getInstanceId(), originalId);
}

TEST_F (StateDocumentReader, TracksReplaceTheListAndTheSelectionStaysOnlyWhileItPointsAtOne)
{
    // The rows run in order on one processor; each starts from what the previous left.
    struct Row
    {
        const char* name;
        int tracksInDocument; // -1: no "lastTracks" child
        juce::var selected;   // void: no "selectedTrack"
        size_t expectedTracks;
        int expectedSelected;
    };

    // A selection outside the list or of the wrong type is ignored. An empty track node does not
    // clear the list. In the last row eight tracks become one, so index 1 points at nothing and
    // the selection falls back to 0.
    const Row rows[] = {
        { "two tracks, selection 1", 2, 1, 2, 1 },
        { "lastTracks without children", 0, {}, 2, 1 },
        { "selection 0", -1, 0, 2, 0 },
        { "selection 1 as int64", -1, (juce::int64) 1, 2, 1 },
        { "selection 2 is out of range", -1, 2, 2, 1 },
        { "selection as text", -1, "0", 2, 1 },
        { "selection as double", -1, 0.0, 2, 1 },
        { "ten tracks: the first eight", 10, {}, 8, 1 },
        { "one track, selection 1", 1, 1, 1, 0 },
    };

    VelmoGeneratorProcessor processor (atFixedTime());

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        juce::ValueTree document ("VelmoGen");

        if (! row.selected.isVoid())
            document.setProperty ("selectedTrack", row.selected, nullptr);

        // -1 leaves the node out, while 0 adds one without children; the rows expect the two
        // tracks to survive either way.
        if (row.tracksInDocument >= 0)
            document.appendChild (makeTracks (row.tracksInDocument), nullptr);

        restore (processor, serialise (document));

        // A copy of the list, so the reference from front() below stays valid.
        const auto tracks = processor.getPersistedFields().lastTracks;
        ASSERT_EQ (tracks.size(), row.expectedTracks);
        EXPECT_EQ (processor.getSelectedTrack(), row.expectedSelected);

        if (row.tracksInDocument > 0)
        {
            // The ids start again at 0 in each document, so this shows that a long list loses its
            // end and not its beginning.
            EXPECT_EQ (tracks.front().id, "track-0");
        }
    }
}

TEST_F (StateDocumentReader, APendingTaskResumesOnlyWhenSavedWithinTheLastFiveMinutes)
{
    struct Row
    {
        const char* name;
        juce::var savedAt; // void: no "pendingSavedAt"
        juce::String taskId, pollType;
        bool resumes;
        juce::String expectedPollType;
    };

    // Offsets are in milliseconds from the fixed clock; negative ones lie in the past.
    const auto t = [] (juce::int64 offset) { return juce::var (now + offset); };
    const auto type65 = repeated ("p", 65);
    const auto type64 = repeated ("p", 64);

    // The window includes 300000 ms exactly and ends one millisecond later. The earliest possible
    // time matters because now minus that value does not fit 64 bits. A poll type that is too long
    // is only emptied, but a task id that is too long stops the resume.
    const Row rows[] = {
        { "saved 299 s ago", t (-299000), "task-1", "music", true, "music" },
        { "saved 300 s ago", t (-300000), "task-1", "music", true, "music" },
        { "saved 300.001 s ago", t (-300001), "task-1", "music", false, "" },
        { "saved 301 s ago", t (-301000), "task-1", "music", false, "" },
        { "saved in the future", t (1), "task-1", "music", false, "" },
        { "saved just now", t (0), "task-1", "", true, "" },
        { "time as double", (double) (now - 1000), "task-1", "music", true, "music" },
        { "time as text", juce::String (now - 1000), "task-1", "music", false, "" },
        { "no time", {}, "task-1", "music", false, "" },
        { "earliest possible time", std::numeric_limits<juce::int64>::min(), "task-1", "music", false, "" },
        { "latest possible time", std::numeric_limits<juce::int64>::max(), "task-1", "music", false, "" },
        { "poll type of 64 characters", t (-1000), "task-1", type64, true, type64 },
        { "poll type of 65 characters", t (-1000), "task-1", type65, true, "" },
        { "task id of 256 characters", t (-1000), repeated ("k", 256), "music", true, "music" },
        { "task id of 257 characters", t (-1000), repeated ("k", 257), "music", false, "" },
        { "no task id", t (-1000), "", "music", false, "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        // A new processor for each row, since one that already follows a task does not take
        // another from a document.
        VelmoGeneratorProcessor processor (atFixedTime());

        juce::ValueTree document ("VelmoGen");
        document.setProperty ("schemaVersion", 150, nullptr); // read at every supported version

        // Left out and not stored as empty, so the "no task id" row tests a missing key.
        if (row.taskId.isNotEmpty())
            document.setProperty ("pendingTaskId", row.taskId, nullptr);

        document.setProperty ("pendingPollType", row.pollType, nullptr);

        if (! row.savedAt.isVoid())
            document.setProperty ("pendingSavedAt", row.savedAt, nullptr);

        restore (processor, serialise (document));

        EXPECT_EQ (processor.getTaskFollower().isFollowing(), row.resumes);
        EXPECT_EQ (processor.getTaskFollower().isBusy(), row.resumes);
        // Right after the restore the task is followed, but no poll has been counted yet.
        EXPECT_EQ (processor.getTaskFollower().getPollCount(), 0);
        EXPECT_EQ (processor.getTaskFollower().getPendingTaskId(), row.resumes ? row.taskId : juce::String());
        EXPECT_EQ (processor.getTaskFollower().getPendingPollType(), row.expectedPollType);

        if (row.resumes)
        {
            // While one task is followed, a second document does not switch tasks.
            document.setProperty ("pendingTaskId", "another-task", nullptr);
            // The second task would be resumable by itself, being saved just now, so only the task
            // already followed can be the reason it is ignored.
            document.setProperty ("pendingSavedAt", now, nullptr);
            restore (processor, serialise (document));
            EXPECT_EQ (processor.getTaskFollower().getPendingTaskId(), row.taskId);
        }
    }
}

TEST_F (StateDocumentReader, ListsAboveTheirCapsAreCutWhenRead)
{
    juce::ValueTree document ("VelmoGen");
    juce::Array<juce::var> entries;

    // 100 entries, well above the cap of 64, put there by JUCE's writer so that the cut can only
    // come from the reader.
    for (int i = 0; i < 100; ++i)
        entries.add ("entry " + juce::String (i));

    document.appendChild (makeStringList ("vocalSuggestions", entries), nullptr);

    // The chord list lies one level deeper than the others and is capped separately.
    juce::ValueTree analysis ("lastLocalAnalysis");
    analysis.appendChild (makeStringList ("chordNames", entries), nullptr);
    document.appendChild (analysis, nullptr);

    juce::ValueTree personas ("savedPersonas");

    for (int i = 0; i < 100; ++i)
    {
        juce::ValueTree p ("p");
        // Only a name is set. A persona without an id is kept, with the id left empty.
        p.setProperty ("name", "persona " + juce::String (i), nullptr);
        personas.appendChild (p, nullptr);
    }

    document.appendChild (personas, nullptr);
    document.appendChild (makeTracks (20), nullptr);

    VelmoGeneratorProcessor processor (atFixedTime());
    restore (processor, serialise (document));

    const auto fields = processor.getPersistedFields();
    // The size is asserted before the entry at index 63 is read. Finding "entry 63" there shows
    // that the first 64 were kept in their order.
    ASSERT_EQ (fields.vocalSuggestions.size(), 64);
    EXPECT_EQ (fields.vocalSuggestions[63], "entry 63");
    ASSERT_EQ (fields.localAnalysis.chordNames.size(), 64);
    EXPECT_EQ (fields.localAnalysis.chordNames[63], "entry 63");
    ASSERT_EQ (fields.savedPersonas.size(), 64u);
    EXPECT_EQ (fields.savedPersonas[63].name, "persona 63");
    EXPECT_EQ (fields.savedPersonas[63].id, "");
    ASSERT_EQ (fields.lastTracks.size(), 8u);
    EXPECT_EQ (fields.lastTracks[7].id, "track-7");
}

TEST_F (StateDocumentReader, BadKeysAreIgnoredOneByOneAndTheRestIsApplied)
{
    VelmoGeneratorProcessor processor (atFixedTime());

    // A first document sets every value the bad keys would otherwise replace.
    auto good = makeDocument (processor.getInstanceId());
    // Without it the processor would start following this task, and the check below that the bad
    // save time starts none could not work.
    good.removeProperty ("pendingTaskId", nullptr);
    good.setProperty ("selectedTrack", 1, nullptr);
    good.setProperty ("aiDetectedKey", "A minor", nullptr);
    good.setProperty ("aiDetectedCamelot", "8A", nullptr);
    // The node from makeDocument holds one track. It has to go before another "lastTracks" is
    // added, as two nodes of the same type would leave it open which one counts; two tracks are
    // needed for selection 1.
    good.removeChild (good.getChildWithName ("lastTracks"), nullptr);
    good.appendChild (makeTracks (2), nullptr);
    good.appendChild (makeStringList ("sampleSuggestions", { "kept sample" }), nullptr);

    juce::ValueTree goodStems ("lastStems");
    goodStems.setProperty ("vocals", "v.wav", nullptr);
    good.appendChild (goodStems, nullptr);

    juce::ValueTree goodAnalysis ("lastLocalAnalysis");
    goodAnalysis.setProperty ("bpm", 90.0, nullptr);
    goodAnalysis.setProperty ("noteCount", 10, nullptr);
    good.appendChild (goodAnalysis, nullptr);

    restore (processor, serialise (good));
    const auto idBefore = processor.getInstanceId();
    // The later check that the selection is still 1 means nothing unless it was 1 before the
    // second document.
    ASSERT_EQ (processor.getSelectedTrack(), 1);

    // The second document mixes keys of the wrong type or range with good ones.
    juce::ValueTree mixed ("VelmoGen");
    mixed.setProperty ("schemaVersion", 2, nullptr);
    // The length decides before the host does: an address that is too long is ignored and the
    // current one stays, whereas a short one on a foreign host would lead to the default.
    mixed.setProperty ("serverUrl", "http://127.0.0.1:9/" + repeated ("x", 2100), nullptr); // too long
    mixed.setProperty ("instanceId", "not-an-id!", nullptr);
    mixed.setProperty ("workspaceState", juce::var (juce::Array<juce::var> { 1, 2 }), nullptr);
    mixed.setProperty ("dawBpm", true, nullptr);
    mixed.setProperty ("detectedBpm", 0.0, nullptr);
    // The document brings three tracks, so 3 is the first index past the end.
    mixed.setProperty ("selectedTrack", 3, nullptr);
    mixed.setProperty ("aiDetectedKey", 42, nullptr);
    // One character over the limit. A root text that is too long is ignored whole and not cut, so
    // the earlier "8A" stays.
    mixed.setProperty ("aiDetectedCamelot", repeated ("c", 8193), nullptr);
    mixed.setProperty ("detectedGenre", "house", nullptr);              // good
    mixed.setProperty ("boostedStyle", repeated (euro, 8192), nullptr); // good: 8192 characters
    mixed.setProperty ("pendingTaskId", "task-x", nullptr);
    mixed.setProperty ("pendingSavedAt", "yesterday", nullptr);

    // Entries are judged one at a time: the number, the overlong text and the void value are
    // skipped, while "first" and the empty text stay, which makes two entries.
    mixed.appendChild (makeStringList ("loopSuggestions", { 5, "first", repeated ("s", 8193), "", juce::var() }), nullptr);
    // No entry here is usable, and a list without usable entries does not replace the earlier one,
    // so "kept sample" must remain.
    mixed.appendChild (makeStringList ("sampleSuggestions", { 1.5, false }), nullptr);

    juce::ValueTree stems ("lastStems");
    // Stems are merged key by key: the bad "vocals" leaves the old address in place and the good
    // "drums" is added beside it.
    stems.setProperty ("vocals", 3, nullptr);
    stems.setProperty ("drums", "d.wav", nullptr);
    mixed.appendChild (stems, nullptr);

    juce::ValueTree analysis ("lastLocalAnalysis");
    // Both numbers lie just above their ranges, so the tempo of 90 and the count of 10 remain,
    // while the good "key" next to them is applied.
    analysis.setProperty ("bpm", 1000.5, nullptr);
    analysis.setProperty ("noteCount", 1000001, nullptr);
    analysis.setProperty ("key", "C", nullptr);
    mixed.appendChild (analysis, nullptr);

    juce::ValueTree tracks ("lastTracks");
    // Tracks are replaced and not merged, so a bad title or duration falls back to empty or 0 and
    // costs neither the track nor its other fields. The durations 100000.5 and 100000.0 lie on
    // either side of the limit, which is itself allowed.
    juce::ValueTree t1 ("t");
    t1.setProperty ("id", "new-track", nullptr);
    t1.setProperty ("title", 5, nullptr);
    t1.setProperty ("duration", "long", nullptr);
    juce::ValueTree t2 ("t");
    t2.setProperty ("duration", 100000.5, nullptr);
    juce::ValueTree t3 ("t");
    t3.setProperty ("duration", 100000.0, nullptr);
    tracks.appendChild (t1, nullptr);
    tracks.appendChild (t2, nullptr);
    tracks.appendChild (t3, nullptr);
    mixed.appendChild (tracks, nullptr);

    juce::ValueTree personas ("savedPersonas");
    juce::ValueTree p1 ("p");
    // With neither an id nor a name of the right type, nothing of this persona is left, so it is
    // dropped; the next one is kept for its name alone.
    p1.setProperty ("id", 5, nullptr);
    p1.setProperty ("name", 6, nullptr);
    juce::ValueTree p2 ("p");
    p2.setProperty ("name", "Nova", nullptr);
    personas.appendChild (p1, nullptr);
    personas.appendChild (p2, nullptr);
    mixed.appendChild (personas, nullptr);

    restore (processor, serialise (mixed));

    // This value and the ones down to the tempo of the analysis come from the first document,
    // which shows that a bad key leaves the old value and does not reset it.
    EXPECT_EQ (processor.getServiceClient().getServerUrl(), vendorBase);
    EXPECT_EQ (processor.getInstanceId(), idBefore);
    EXPECT_EQ (processor.getWorkspaceState(), "restored workspace");
    EXPECT_EQ (processor.getDawBpm(), 128.0f);
    EXPECT_EQ (processor.getDetectedBpm(), 91.0f);
    EXPECT_FALSE (processor.getTaskFollower().isFollowing());

    const auto f = processor.getPersistedFields();
    EXPECT_EQ (f.aiDetectedKey, "A minor");
    EXPECT_EQ (f.aiDetectedCamelot, "8A");
    EXPECT_EQ (f.detectedGenre, "house");
    EXPECT_EQ (f.boostedStyle, repeated (euro, 8192));
    EXPECT_EQ (f.lastLyrics, "carried lyrics");
    // Two entries joined by one "|": the text "first" and the empty one after it.
    EXPECT_EQ (f.loopSuggestions.joinIntoString ("|"), "first|");
    EXPECT_EQ (f.sampleSuggestions.joinIntoString ("|"), "kept sample");
    EXPECT_EQ (f.lastStems.vocals, "v.wav");
    EXPECT_EQ (f.lastStems.drums, "d.wav");
    EXPECT_EQ (f.localAnalysis.bpm, 90.0f);
    EXPECT_EQ (f.localAnalysis.noteCount, 10);
    EXPECT_EQ (f.localAnalysis.key, "C");

    ASSERT_EQ (f.lastTracks.size(), 3u);
    EXPECT_EQ (f.lastTracks[0].id, "new-track");
    EXPECT_EQ (f.lastTracks[0].title, "");
    EXPECT_EQ (f.lastTracks[0].duration, 0.0f);
    EXPECT_EQ (f.lastTracks[1].duration, 0.0f);
    EXPECT_EQ (f.lastTracks[2].duration, 100000.0f);
    EXPECT_EQ (processor.getSelectedTrack(), 1); // 3 was ignored; 1 still points at a track

    ASSERT_EQ (f.savedPersonas.size(), 1u);
    EXPECT_EQ (f.savedPersonas[0].name, "Nova");
}

//==============================================================================
TEST (StateDocumentHostileInput, CraftedDocumentsAreRefusedBeforeJuceReadsThem)
{
    // The largest int, so that any code which reserves or loops by an announced count before
    // looking at the bytes would show itself.
    constexpr int huge = std::numeric_limits<int>::max();

    struct Row
    {
        // Names the one flaw of the row; it is what SCOPED_TRACE prints when a check fails.
        const char* name;
        std::function<juce::MemoryBlock()> makeBytes;
    };

    const Row rows[] = {
        { "children nested 100000 deep", [] {
             RawDocument d;
             d.name ("VelmoGen").count (0).count (1);
             // Each level takes five bytes: two for the name, one for the zero count and two for
             // the count of 1. 100000 levels make about 500000 bytes, which still fits the size
             // limit, but a reader that recursed would need as many stack frames.
             d.repeat (100000, [] (RawDocument& r) { r.name ("c").count (0).count (1); });
             return d.name ("c").count (0).count (0).get();
         } },
        { "two billion children announced", [] {
             return RawDocument().name ("VelmoGen").count (0).count (huge).name ("c").count (0).count (0).get();
         } },
        { "two billion properties announced", [] {
             return RawDocument().name ("VelmoGen").count (huge).name ("a").count (0).count (0).get();
         } },
        { "a binary value announcing 2 GB", [] {
             // Marker 8 stands for binary data. The size claims two gigabytes while three bytes of
             // data follow, so memory must not be reserved on the word of the size.
             return RawDocument().name ("VelmoGen").count (1).name ("workspaceState").count (huge).bytes ({ 8, 1, 2, 3 }).count (0).get();
         } },
        { "a string announcing 2 GB", [] {
             return RawDocument().name ("VelmoGen").count (1).name ("workspaceState").count (huge).bytes ({ 5, 'a', 0 }).count (0).get();
         } },
        { "arrays nested 100000 deep", [] {
             RawDocument d;
             d.name ("VelmoGen").count (1).name ("lastLyrics");
             // Each array level is also five bytes: two for the value's size, one for marker 7 and
             // two for an entry count of 1. It is the same depth attack on the values that the
             // first row makes on the nodes.
             d.repeat (100000, [] (RawDocument& r) { r.count (1).bytes ({ 7 }).count (1); });
             return d.count (0).count (0).get();
         } },
        { "an array announcing two billion entries", [] {
             return RawDocument().name ("VelmoGen").count (1).name ("lastLyrics").count (1).bytes ({ 7 }).count (huge).count (0).count (0).get();
         } },
        { "a negative property count", [] {
             // The top bit of the first byte is the sign, so 0x81 0x01 reads as -1.
             return RawDocument().name ("VelmoGen").bytes ({ 0x81, 0x01 }).count (0).get();
         } },
        { "a count of five bytes", [] {
             // The first byte announces five bytes for a number that has room for four.
             return RawDocument().name ("VelmoGen").bytes ({ 0x05, 1, 0, 0, 0, 0 }).count (0).get();
         } },
        { "a root type that is not UTF-8", [] {
             return RawDocument().bytes ({ 'V', 0xff, 0xfe, 0 }).count (0).count (0).get();
         } },
        { "a property name that is not UTF-8", [] {
             // The value is a proper int, marker 1 and four bytes, so the name is the only thing
             // wrong with the document.
             return RawDocument().name ("VelmoGen").count (1).bytes ({ 0xff, 0xfe, 0 }).count (5).bytes ({ 1, 1, 0, 0, 0 }).count (0).get();
         } },
        { "a child type with an overlong encoding", [] {
             // 0xc0 0x80 spells the zero character in two bytes where one is enough, which UTF-8
             // forbids.
             return RawDocument().name ("VelmoGen").count (0).count (1).bytes ({ 0xc0, 0x80, 0 }).count (0).count (0).get();
         } },
        { "a property name missing a continuation byte", [] {
             // JUCE's own UTF-8 check lets this through.
             return RawDocument().name ("VelmoGen").count (1).bytes ({ 'w', 0xc3, 0x28, 0 }).count (3).bytes ({ 5, 'a', 0 }).count (0).get();
         } },
        { "a string value whose four-byte character is not one", [] {
             // JUCE's own UTF-8 check lets this through too, and the text it makes would
             // be written back as bytes the next load refuses.
             return RawDocument().name ("VelmoGen").count (1).name ("serverUrl").count (6).bytes ({ 5, 0xf2, 0xfd, 0xbe, 0x80, 0 }).count (0).get();
         } },
        { "a string value with a UTF-16 surrogate", [] {
             // 0xed 0xa0 0x80 would be U+D800, half of a UTF-16 pair and not a character in its
             // own right.
             return RawDocument().name ("VelmoGen").count (1).name ("workspaceState").count (5).bytes ({ 5, 0xed, 0xa0, 0x80, 0 }).count (0).get();
         } },
        { "a string value cut inside a character", [] {
             // 0xe2 starts a character of three bytes, but the value's size of 3 is used up by the
             // marker, the "a" and this byte.
             return RawDocument().name ("VelmoGen").count (1).name ("workspaceState").count (3).bytes ({ 5, 'a', 0xe2 }).count (0).get();
         } },
        { "an empty binary value named twice", [] {
             // JUCE's reader would compare the two values, passing null to memcmp.
             return RawDocument().name ("VelmoGen").count (2).name ("b").count (1).bytes ({ 8 }).name ("b").count (1).bytes ({ 8 }).count (0).get();
         } },
        { "workspaceState named twice", [] {
             return RawDocument().name ("VelmoGen").count (2).name ("workspaceState").count (3).bytes ({ 5, 'a', 0 }).name ("workspaceState").count (3).bytes ({ 5, 'b', 0 }).count (0).get();
         } },
        { "an empty property name", [] {
             // The name consists of nothing but its terminator; the value after it is again a
             // proper int.
             return RawDocument().name ("VelmoGen").count (1).bytes ({ 0 }).count (5).bytes ({ 1, 1, 0, 0, 0 }).count (0).get();
         } },
        { "a root type without its terminator", [] {
             return RawDocument().bytes ({ 'V', 'e', 'l', 'm', 'o', 'G', 'e', 'n' }).get();
         } },
        { "an int value cut short", [] {
             // The size promises five bytes, the marker and a four-byte int, but the document ends
             // after three.
             return RawDocument().name ("VelmoGen").count (1).name ("selectedTrack").count (5).bytes ({ 1, 1, 0 }).get();
         } },
    };

    // Shared by all the rows: a refused document must leave no trace, so a change made by an
    // earlier row would also show in the later ones.
    VelmoGeneratorProcessor processor (atFixedTime());
    processor.setWorkspaceState ("before");
    const auto idBefore = processor.getInstanceId();

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        const auto bytes = row.makeBytes();
        // Makes sure the refusal comes from the structure and not simply from the size limit.
        ASSERT_LE (bytes.getSize(), StateDocument::stateSizeLimit);

        // Asked directly as well, because this check must give its answer on the raw bytes before
        // they reach JUCE's reader.
        EXPECT_FALSE (StateDocument::isWellFormed (bytes.getData(), bytes.getSize()));
        EXPECT_EQ (read (bytes).outcome, Outcome::rejected);

        // Even a valid id or a readable first part of the document must not be applied once the
        // whole is refused.
        restore (processor, bytes);
        EXPECT_EQ (processor.getWorkspaceState(), "before");
        EXPECT_EQ (processor.getInstanceId(), idBefore);
    }
}

namespace
{
    /** Documents the fuzzers found, each with a text field whose bytes JUCE takes for
        UTF-8 although they are not: read as they were, the processor's next saved
        state was refused on the following load.
    */
    std::vector<std::pair<const char*, juce::MemoryBlock>> fuzzFoundDocuments()
    {
        // Pairs of a file name and the bytes in Base64, which keeps zero bytes and broken text
        // intact in the source. The name is used again as the file name in the seed corpus.
        const char* const encoded[][2] = {
            { "invalid-utf8-server-url.bin",
              "VmVsbW9HZW4AAQpuAABzZXJ2ZXJVcmwAARQF8v2+gAXyvoDiLy8vLy8vLy8AYnJiPQABBwVzdFttcmxjAABgYAHvOmHGsXJyZWRjAAB5YwABAWFzcwABAWxhcwAAAQIAAQEIQQAAAA==" },
            { "invalid-utf8-full-document.bin",
              "VmVsbW9HZW4AARlzY2hlbWFWZXJzaW9uAAEFAQIAAABzZXJ2ZXJVcmwAARQF8PDu8PDwAfHw8AHw8PDwAQA5AGluc3RhbmNlSWQAASYFMGYxZTJkM2MtNGI1YS02OTc4LThhOWItYWNiZGNlZGZlMGYxAHdvcmtzcGFjZVN0YXRlAAExBXsicHJlam9jdCI6IkNhZlx4YzNceGE5IG5pZ2h0cyIs3qdhcnMiOlsxLDIsM119AGRhd0JwbQABCQQAAAAAAOBuZ1Rhc2tJZAABCwV0YXNrLWZ1bGwAcEVuZGluZ1BvbGxUeXBlAAEHBW11c2ljAHBlbmRpbmdTYXZlZEF0AAEJBgDcIHSXAQAAZGV0ZWN0ZWRCcG0AAQkEAAAAAACQWEBzZWxlY3RlZFRyYWNrAAEFAQEAAABhaURldGVjdGVkS2V5AAETBWFpRGV0ZWN0ZWRLZXkg4oKsAGFpRGV0ZWN0ZWRDYW1lbG90AAEXBWFpRGVvdCDigqwAZGV0ZWN0ZWRDaG9yZHMAARQFZGV0ZWN0ZWRDaG9yZHMg4oKsAGRldGVjdGVkR2VucmUAARMFZGV0ZWN0ZWRHZW5yZSDigqwAZGV0ZWN0ZWRNb29kAAESBWRldGVjdGVkSW5zdHJ1bWVudHMAARkFbGUAARAFYW5hbHlzaXMgc2NhbGUAdm9jYWxzVXJsAAEUBWFuYWx5c2lzIHZvY2Fsc1VybABpbnN0cnVtZW50YWxVcmwAARoFYW5hbHlzaXMgaW5zdHJ1bWVudGFsVXJsAGRydW1zVXJsAAETBWFuYWx5c2lzIGRydW1zVXJsAGJhc3NVcmwAARIFYW5hbHlzaXMgYmFzc1VybABvdGhlclVybAABEwVhbmFseXMgb3RoZXJVcmwAbWlkaVVybAABElVybABsb2dGaWxlAAESBQAAAAp5c2lzIGxvZ0ZpbGUAAQFjaG9yZE5hbWVzAAABAmkAAQF2AAEJBWNob3JkIDQAAGkABVZlbHRhbQ==" },
        };

        std::vector<std::pair<const char*, juce::MemoryBlock>> documents;

        for (const auto& [name, base64] : encoded)
        {
            juce::MemoryOutputStream decoded;
            // jassert checks this in debug builds only, and ignoreUnused keeps release builds free
            // of a warning. The size check in the test below also notices a text that did not
            // decode.
            const auto ok = juce::Base64::convertFromBase64 (decoded, base64);
            jassert (ok);
            juce::ignoreUnused (ok);
            documents.emplace_back (name, decoded.getMemoryBlock());
        }

        return documents;
    }
} // namespace

TEST (StateDocumentHostileInput, TextThatIsNotUtf8RefusesTheDocumentSoNoSavedStateIsLostLater)
{
    VelmoGeneratorProcessor processor (atFixedTime());
    processor.setWorkspaceState ("before");
    const auto idBefore = processor.getInstanceId();

    for (const auto& [name, bytes] : fuzzFoundDocuments())
    {
        SCOPED_TRACE (name);
        // Guards against an empty or cut decode, which would be refused for the wrong reason.
        ASSERT_GT (bytes.getSize(), 100u);

        // JUCE's reader takes these bytes, and the text it makes of the address does
        // not survive being written again.
        const std::string all (static_cast<const char*> (bytes.getData()), bytes.getSize());
        // The length of 11 is given because the text contains a zero byte and would otherwise end
        // there: nine letters, the terminator, and the 1 saying that the value's size takes one
        // byte.
        const auto at = all.find (std::string ("serverUrl\0\x01", 11));
        ASSERT_NE (at, std::string::npos);
        ASSERT_EQ (all[at + 12], 5); // a string, after its one-byte size
        // The size at offset 11 counts the marker too, hence the minus one: a size of 6 leaves
        // five bytes of text with its terminator. The cast to uint8_t keeps sizes above 127 from
        // turning negative.
        const auto stored = all.substr (at + 13, (size_t) (uint8_t) all[at + 11] - 1);
        ASSERT_FALSE (Utf8Text::isWellFormed (stored.data(), stored.size()));

        const auto juceTree = juce::ValueTree::readFromData (bytes.getData(), bytes.getSize());
        // If JUCE itself refused these bytes, the document would no longer show the problem it is
        // here for.
        ASSERT_TRUE (juceTree.isValid());
        const auto rewritten = serialise (juceTree);
        const auto again = juce::ValueTree::readFromData (rewritten.getData(), rewritten.getSize());
        // Compared as std::string, so the raw bytes are compared. They differ after one more write
        // and read.
        EXPECT_NE (again["serverUrl"].toString().toStdString(), juceTree["serverUrl"].toString().toStdString());

        EXPECT_FALSE (StateDocument::isWellFormed (bytes.getData(), bytes.getSize()));
        EXPECT_EQ (read (bytes).outcome, Outcome::rejected);

        restore (processor, bytes);
        EXPECT_EQ (processor.getWorkspaceState(), "before");
        EXPECT_EQ (processor.getInstanceId(), idBefore);

        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        // The state saved after a refused load must itself load again; otherwise the damage would
        // only appear when the project is next opened.
        EXPECT_EQ (read (saved).outcome, Outcome::accepted);
    }
}

TEST (StateDocumentHostileInput, EveryTruncationOfARealDocumentIsRefused)
{
    auto snapshot = makeFullSnapshot();
    // Clears the big lists but keeps the id, workspace, tempo and pending task. The loop below
    // reads the document once for each of its lengths, so the time grows with the square of its
    // size.
    snapshot.fields = {};
    // This and the next few lines put a little into each kind of group, so that cuts fall inside
    // tracks, lists, chords, personas and stems.
    snapshot.fields.lastTracks.push_back ({ "id", "a", "s", "i", "t", "g", "p", "m", 2.0f });
    snapshot.fields.loopSuggestions = makeList ("loop ", 3);
    snapshot.fields.localAnalysis.chordNames = makeList ("chord ", 3);
    snapshot.fields.savedPersonas.push_back ({ "id", "name" });
    snapshot.fields.lastStems.fx = "fx.wav";
    // Three bytes for each character, so some of the cuts fall in the middle of one.
    snapshot.fields.lastLyrics = repeated (euro, 20);

    const auto document = StateDocument::write (snapshot);
    // Shows that the complete document is good; without this, the refusals below could have
    // another cause.
    ASSERT_TRUE (StateDocument::isWellFormed (document.getData(), document.getSize()));

    VelmoGeneratorProcessor processor (atFixedTime());
    processor.setWorkspaceState ("before");

    // Starts at 1 because empty input follows a different rule, tested with the schema versions,
    // and stops one byte short of the complete document.
    for (size_t length = 1; length < document.getSize(); ++length)
    {
        EXPECT_FALSE (StateDocument::isWellFormed (document.getData(), length)) << length << " bytes";
        // An ASSERT, so that one mistake does not print a line for each of the remaining lengths.
        ASSERT_EQ (StateDocument::read (document.getData(), length).outcome, Outcome::rejected) << length << " bytes";

        processor.setStateInformation (document.getData(), (int) length);
        ASSERT_EQ (processor.getWorkspaceState(), "before") << length << " bytes";
    }
}

TEST (StateDocumentHostileInput, ATreeWithTensOfThousandsOfPropertiesIsRefused)
{
    // JUCE's reader adds properties one at a time, each after a search through those
    // already read: so many distinct names would cost quadratic time.
    RawDocument d;
    d.name ("VelmoGen").count (80000);

    // Adding 0x10000 and dropping the first digit pads the name to four digits: 0 becomes "0000".
    // A property then takes six bytes, the name with its terminator and a zero size, so 80000 of
    // them need 480000. The temporary string lives until the end of the statement, long enough for
    // its raw pointer.
    for (int i = 0; i < 80000; ++i)
        d.name (juce::String::toHexString (0x10000 + i).substring (1).toRawUTF8()).count (0);

    const auto bytes = d.count (0).get();
    // The document is within the size limit, so it is the number of properties that has to be
    // refused.
    ASSERT_LE (bytes.getSize(), StateDocument::stateSizeLimit);

    EXPECT_FALSE (StateDocument::isWellFormed (bytes.getData(), bytes.getSize()));
    EXPECT_EQ (read (bytes).outcome, Outcome::rejected);
}

//==============================================================================
TEST (StateDocumentSeeds, WriteCorpusWhenAsked)
{
    // The folder comes from the environment, so an ordinary test run writes nothing to disk.
    const auto* folderName = std::getenv ("LOOMWAVE_FUZZ_CORPUS");

    // An empty value counts as not set; as a path it would not name a folder of its own.
    if (folderName == nullptr || *folderName == 0)
        GTEST_SKIP() << "LOOMWAVE_FUZZ_CORPUS is not set";

    const juce::File folder (juce::String::fromUTF8 (folderName));
    ASSERT_TRUE (folder.createDirectory().wasOk());

    auto pending = makeDocument ("00000000-1111-4222-8333-444444444444");

    // The smallest useful document: a root of the right type and a version, with all other keys
    // missing.
    auto minimal = juce::ValueTree ("VelmoGen");
    minimal.setProperty ("schemaVersion", 2, nullptr);

    auto laterSchema = makeDocument ("aaaaaaaa-1111-4222-8333-444444444444");
    // The reader takes only the kept keys from this version, so the seed leads into a different
    // branch from the others.
    laterSchema.setProperty ("schemaVersion", 150, nullptr);

    auto stringVersion = makeDocument ("bbbbbbbb-1111-4222-8333-444444444444");
    // Stored as text, to reach the code that reads a version from digits.
    stringVersion.setProperty ("schemaVersion", "1", nullptr);
    stringVersion.removeProperty ("pendingTaskId", nullptr);

    // A document the fuzzers once found to crash the reader: an empty binary value named twice.
    const auto repeatedEmptyBinary = RawDocument().name ("VelmoGen").count (2).name ("b").count (1).bytes ({ 8 }).name ("b").count (1).bytes ({ 8 }).count (0).get();

    const std::pair<const char*, juce::MemoryBlock> seeds[] = {
        // Every field, but small: the fuzzers explore structure, and a large seed would
        // make every input they derive from it slow. Caps and size limits have their own tests.
        { "full.bin", StateDocument::write (makeCompactFullSnapshot()) },
        { "minimal.bin", serialise (minimal) },
        { "pending-task.bin", serialise (pending) },
        { "schema-150.bin", serialise (laterSchema) },
        { "string-version.bin", serialise (stringVersion) },
    };

    // Each seed is checked before it is written, so one that the reader no longer takes is
    // noticed. These are EXPECTs, so the remaining files are still written after a failure.
    for (const auto& [name, bytes] : seeds)
    {
        EXPECT_EQ (read (bytes).outcome, Outcome::accepted) << name;
        EXPECT_TRUE (folder.getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize())) << name;
    }

    // Kept apart from the seeds above because it must be refused; it is written all the same, to
    // give the fuzzers a start near this case.
    EXPECT_EQ (read (repeatedEmptyBinary).outcome, Outcome::rejected);
    EXPECT_TRUE (folder.getChildFile ("repeated-empty-binary.bin").replaceWithData (repeatedEmptyBinary.getData(), repeatedEmptyBinary.getSize()));

    // Also refused documents, written under the names they carry in the table.
    for (const auto& [name, bytes] : fuzzFoundDocuments())
    {
        EXPECT_EQ (read (bytes).outcome, Outcome::rejected) << name;
        EXPECT_TRUE (folder.getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize())) << name;
    }
}
