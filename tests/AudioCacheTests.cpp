// The local audio cache: names, listing, deletion, the trash and its batch tokens,
// restoring and purging, and the free-space query. Everything here runs on the
// message thread and answers before it returns.

#include "files/AudioCache.h"
#include "files/CacheDownloads.h"
#include "support/CacheFolderFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <map>

namespace
{
    using namespace TestFiles;

    using Args = juce::Array<juce::var>;
    using NativeFunction = void (*) (const Args&, std::function<void (juce::var)>);

    /** Nothing listens there; a download that really started would stay unanswered for a while. */
    const juce::String unreachableUrl { "http://127.0.0.1:9/x.wav" };

    /** Calls a native function and returns its recorded answers. */
    RecordingCompletion call (NativeFunction function, const Args& args = {})
    {
        RecordingCompletion answer;
        // Nothing here waits for an answer, so this helper suits functions that answer before they
        // return; the tests check calls() to notice a missing or repeated answer.
        function (args, answer.get());
        return answer;
    }

    //==============================================================================
    /** Writes in place: replaceWithText's temporary sibling would not fit the longest names. */
    void writeFile (const juce::File& file, const juce::String& text)
    {
        // A failed ASSERT leaves only this helper: the test is marked as failed, but its body
        // carries on after the call.
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        // appendText() adds to what is there, so an older file has to go first. deleteFile() also
        // returns true when there was no file.
        ASSERT_TRUE (file.deleteFile());
        ASSERT_TRUE (file.appendText (text, false, false, nullptr));
        ASSERT_TRUE (file.existsAsFile());
    }

    /** One argument that is itself an array. */
    juce::var arrayOf (const juce::StringArray& names)
    {
        Args elements;

        for (const auto& name : names)
            elements.add (name);

        return elements;
    }

    // Checks the type before the value, because a void answer also converts to false and would
    // pass for a refusal.
    void expectBoolAnswer (const RecordingCompletion& answer, bool expected)
    {
        EXPECT_EQ (answer.calls(), 1);
        EXPECT_TRUE (answer.value().isBool());
        EXPECT_EQ ((bool) answer.value(), expected);
    }

    // Expects the answer of a batch that moved nothing: an empty token and an empty list. The type
    // checks are needed because a missing property also reads as empty text and has size 0.
    void expectEmptyTrashAnswer (const RecordingCompletion& answer)
    {
        EXPECT_EQ (answer.calls(), 1);
        EXPECT_TRUE (answer.value()["token"].isString());
        EXPECT_TRUE (answer.value()["token"].toString().isEmpty());
        EXPECT_TRUE (answer.value()["moved"].isArray());
        EXPECT_EQ (answer.value()["moved"].size(), 0);
    }

    // Works on its own copy, so the caller's list keeps its order. The comparison is
    // case-sensitive.
    juce::StringArray sorted (juce::StringArray names)
    {
        names.sort (false);
        return names;
    }

    // Turns the elements into text in their order; a value that is not an array gives an empty
    // list, which then fails a comparison with expected names.
    juce::StringArray namesOf (const juce::var& array)
    {
        juce::StringArray names;

        if (const auto* elements = array.getArray())
            for (const auto& element : *elements)
                names.add (element.toString());

        return names;
    }

    // Lists the names in the order the object holds them, which is the order they were first set.
    // Comparing the result with a fixed list therefore checks the order of the properties as well
    // as their presence.
    juce::StringArray propertyNames (const juce::var& object)
    {
        juce::StringArray names;

        if (const auto* dynamicObject = object.getDynamicObject())
            for (const auto& property : dynamicObject->getProperties())
                names.add (property.name.toString());

        return names;
    }

    /** A name of the given number of code points: two-byte "é"s, then "a"s, then ".wav". */
    juce::String nameOfCodePoints (int codePoints, int accents)
    {
        juce::String name;

        for (int i = 0; i < accents; ++i)
            name << juce::String::fromUTF8 ("\xc3\xa9");

        // The 4 is the length of ".wav". For 200 code points with 50 accents this adds 146 "a"s:
        // 50 + 146 + 4 = 200 characters, but 100 + 146 + 4 = 250 bytes in UTF-8.
        return name + juce::String::repeatedString ("a", codePoints - accents - 4) + ".wav";
    }

    //==============================================================================
    class AudioCacheFixture : public CacheFolderFixture
    {
    protected:
        // Only builds the path and creates nothing, so a test can still check whether the code
        // under test made the folder.
        juce::File trash() const { return cache.getChildFile (".trash"); }
    };

    // The empty classes below share one fixture and exist for their names: TEST_F takes the suite
    // name from the class, so each group of tests is reported and can be filtered separately.
    class AudioCacheFolder : public AudioCacheFixture
    {};
    class AudioCacheNames : public AudioCacheFixture
    {};
    class AudioCacheListing : public AudioCacheFixture
    {};
    class AudioCacheDelete : public AudioCacheFixture
    {};
    class AudioCacheTrash : public AudioCacheFixture
    {};
    class AudioCacheRestore : public AudioCacheFixture
    {};
    class AudioCachePurge : public AudioCacheFixture
    {};
} // namespace

//==============================================================================
TEST_F (AudioCacheFolder, LivesInTheApplicationDataFolderAndIsCreatedOnEveryCall)
{
    const auto expected = TestEnvironment::getHome().getChildFile (".config/Loomwave/audio_cache");
    EXPECT_EQ (cache, expected);

    // The folder has to be gone first; otherwise the check below could not tell a folder made by
    // the getter from one that was already there.
    ASSERT_TRUE (cache.deleteRecursively());
    ASSERT_FALSE (cache.exists());

    EXPECT_EQ (AudioCache::getAudioCacheFolder(), expected);
    EXPECT_TRUE (expected.isDirectory());
}

TEST_F (AudioCacheFolder, DiskFreeBytesIsAPositiveNumber)
{
    // Runs once without arguments and once with two meaningless ones, which must make no
    // difference.
    for (const auto& args : { Args(), Args { "ignored", 5 } })
    {
        const auto answer = call (AudioCache::getDiskFreeBytes, args);

        ASSERT_EQ (answer.calls(), 1);
        // An int answer would also convert to double, so the type is checked separately.
        ASSERT_TRUE (answer.value().isDouble());
        EXPECT_GT ((double) answer.value(), 0.0);
    }
}

//==============================================================================
// The cache file name rule, applied by every function that takes a cache name.

TEST_F (AudioCacheNames, RefusedNamesChangeNothingInAnyFunction)
{
    // Real files the refused names would reach if the rule let them through.
    const auto outside = TestEnvironment::getHome().getChildFile ("outside.wav");
    // The cache is three levels below the home folder (.config, Loomwave, audio_cache), so
    // "../../../outside.wav" in the list below leads exactly to this file.
    writeFile (outside, "outside");
    writeFile (cache.getChildFile ("sub/inner.wav"), "inner");

#if ! JUCE_WINDOWS
    writeFile (cache.getChildFile ("back\\slash.wav"), "a backslash is an ordinary character here");
#endif

    // Two dots in a row are refused anywhere in a name, even in "a..b.wav", which leads to no
    // parent folder. Slashes and backslashes are refused on every platform. The last rows differ
    // by platform because JUCE's getChildFile() treats a leading "~" as an absolute path outside
    // Windows, and a drive letter as one on Windows.
    const juce::String refused[] = {
        "",
        ".",
        "..",
        "../../../outside.wav",
        "a..b.wav",
        "outside.wav..",
        "/",
        "sub/inner.wav",
        "\\",
        "back\\slash.wav",
        outside.getFullPathName(),
        "C:\\outside.wav",
        "C:/outside.wav",
        "C:..\\outside.wav",
        ".loomwave_part_0123456789abcdef0123456789abcdef", // a running download's data
#if JUCE_WINDOWS
        "C:outside.wav",
#else
        "~",
        "~/outside.wav",
        "~outside.wav",
#endif
    };

    // Trash entries whose cache names would be refused: restoreTrash must leave them.
    ASSERT_TRUE (trash().createDirectory());

    // The prefix makes an ordinary file name even of the empty name and of "..": "100-7__" and
    // "100-7__..". Names with a slash or backslash are left out, since they could be read as a
    // path below the trash.
    for (const auto& name : refused)
        if (! name.containsAnyOf ("/\\"))
            writeFile (trash().getChildFile ("100-7__" + name), "trashed");

    // Taken after all the set-up, so that the comparison at the end sees only what the calls under
    // test changed.
    const auto before = takeSnapshot();
    const auto counterBefore = AudioCache::getBatchCounter();
    // Accepts any URL, so that the URL check is not what turns the download away.
    const auto allowAnyUrl = [] (const juce::String&) { return true; };

    for (const auto& name : refused)
    {
        SCOPED_TRACE ("name \"" + name.toStdString() + "\"");

        expectBoolAnswer (call (AudioCache::deleteCacheFile, { name }), false);
        expectEmptyTrashAnswer (call (AudioCache::trashCacheFiles, { arrayOf ({ name }) }));

        // Refused before any connection is tried: the answer comes at once.
        RecordingCompletion downloaded;
        CacheDownloads::downloadAndCache ({ unreachableUrl, name }, downloaded.get(), allowAnyUrl);
        EXPECT_EQ (downloaded.calls(), 1);
        EXPECT_TRUE (downloaded.value().isVoid());
        EXPECT_FALSE (CacheDownloads::isDownloading (name));
    }

    // The trash does hold entries of this batch, so false means that none of them could be
    // restored, not that the token was unknown.
    expectBoolAnswer (call (AudioCache::restoreTrash, { "100-7" }), false);

    // Every trash call advanced the counter, and nothing else changed on disk.
    EXPECT_EQ (AudioCache::getBatchCounter(), counterBefore + (juce::int64) std::size (refused));
    EXPECT_EQ (takeSnapshot(), before);
    EXPECT_EQ (CacheDownloads::getNumActiveDownloads(), 0);
}

TEST_F (AudioCacheNames, OrdinaryNamesAreAcceptedByEveryFunction)
{
    // Single dots are allowed anywhere, at the start too, as are spaces, a missing extension and
    // characters outside ASCII.
    const juce::String accepted[] = {
        "take 1.wav",
        "a.b.c.mp3",
        ".hidden.wav",
        "no extension",
        juce::String::fromUTF8 ("r\xc3\xa9sum\xc3\xa9 \xe2\x99\xab.wav"),
    };

    for (const auto& name : accepted)
    {
        SCOPED_TRACE ("name \"" + name.toStdString() + "\"");

        // With the file already in the cache, the download call below can answer with its path and
        // needs no connection to the unreachable address.
        writeFile (cache.getChildFile (name), "data of " + name);

        // downloadAndCache() takes the URL check as a third parameter, so a lambda adapts it to
        // NativeFunction. It must capture nothing, or it would not convert to a function pointer.
        const auto fromCache = call ([] (const Args& a, std::function<void (juce::var)> done) { CacheDownloads::downloadAndCache (a, std::move (done), [] (const juce::String&) { return true; }); },
                                     { unreachableUrl, name });
        EXPECT_EQ (fromCache.calls(), 1);
        EXPECT_EQ (fromCache.value(), juce::var (cache.getChildFile (name).getFullPathName()));

        // Trash, restore and delete form a chain in which each step needs the file the one before
        // it left behind. The ASSERT stops the test if nothing was moved, as there would be no
        // token to restore.
        const auto trashed = call (AudioCache::trashCacheFiles, { arrayOf ({ name }) });
        ASSERT_EQ (namesOf (trashed.value()["moved"]), juce::StringArray (name));

        expectBoolAnswer (call (AudioCache::restoreTrash, { trashed.value()["token"] }), true);
        EXPECT_EQ (cache.getChildFile (name).loadFileAsString(), "data of " + name);

        expectBoolAnswer (call (AudioCache::deleteCacheFile, { name }), true);
        EXPECT_FALSE (cache.getChildFile (name).exists());
    }
}

TEST_F (AudioCacheNames, DownloadLimitCountsCodePointsAndDeletingHasNone)
{
    // Two-byte characters: 200 code points take more than 200 bytes but still pass.
    const auto name200 = nameOfCodePoints (200, 50);
    const auto name201 = nameOfCodePoints (201, 50);

    // Checks the test's own names before relying on them: they come to 250 and 251 bytes, so a
    // limit of 200 counted in bytes would refuse both.
    ASSERT_EQ (name200.length(), 200);
    ASSERT_EQ (name201.length(), 201);
    ASSERT_GT ((int) name200.getNumBytesAsUTF8(), 200);
    ASSERT_LE ((int) name201.getNumBytesAsUTF8(), 255); // still a legal file name on disk

    writeFile (cache.getChildFile (name200), "two hundred");
    writeFile (cache.getChildFile (name201), "two hundred and one");

    const auto allowAll = [] (const juce::String&) { return true; };

    RecordingCompletion at200, at201;
    // Both files are in the cache, so the length of the name is the only difference between the
    // two calls: 200 code points get the cached path, 201 get a void answer.
    CacheDownloads::downloadAndCache ({ unreachableUrl, name200 }, at200.get(), allowAll);
    CacheDownloads::downloadAndCache ({ unreachableUrl, name201 }, at201.get(), allowAll);

    ASSERT_EQ (at200.calls(), 1);
    EXPECT_EQ (at200.value(), juce::var (cache.getChildFile (name200).getFullPathName()));
    ASSERT_EQ (at201.calls(), 1);
    EXPECT_TRUE (at201.value().isVoid());

    // Deleting has no length limit.
    expectBoolAnswer (call (AudioCache::deleteCacheFile, { name201 }), true);
    EXPECT_FALSE (cache.getChildFile (name201).exists());
    EXPECT_TRUE (cache.getChildFile (name200).existsAsFile());
}

//==============================================================================
TEST_F (AudioCacheListing, ListsPlainFilesWithSizeAndLastWriteTime)
{
    // JUCE counts months from 0, so this is 3 March 2021, in UTC because of the last argument. The
    // milliseconds are 0 so that the exact comparison below also holds where file times are kept
    // in whole seconds.
    const auto written = juce::Time (2021, 2, 3, 4, 5, 6, 0, false);

    writeFile (cache.getChildFile ("take.wav"), "0123456789");
    writeFile (cache.getChildFile ("empty.mp3"), "");
    writeFile (cache.getChildFile ("sub/inner.wav"), "inner");
    writeFile (trash().getChildFile ("1-0__old.wav"), "old");
    ASSERT_TRUE (cache.getChildFile ("take.wav").setLastModificationTime (written));

    const auto answer = call (AudioCache::listCacheFiles);
    ASSERT_EQ (answer.calls(), 1);
    ASSERT_TRUE (answer.value().isArray());

    // Keyed by name, because the test does not depend on the order of the listing.
    std::map<juce::String, juce::var> byName;

    for (const auto& entry : *answer.value().getArray())
    {
        // The exact list of names also fails when an entry gains a property or changes their
        // order.
        EXPECT_EQ (propertyNames (entry), juce::StringArray ("name", "size", "mtime"));
        EXPECT_TRUE (entry["name"].isString());
        EXPECT_TRUE (entry["size"].isDouble());
        EXPECT_TRUE (entry["mtime"].isDouble());
        byName[entry["name"].toString()] = entry;
    }

    // Folders, the trash among them, and what they hold are not listed.
    ASSERT_EQ (byName.size(), 2u);
    ASSERT_EQ (byName.count ("take.wav"), 1u);
    ASSERT_EQ (byName.count ("empty.mp3"), 1u);

    // The ten digits written above are ten bytes.
    EXPECT_EQ ((double) byName["take.wav"]["size"], 10.0);
    EXPECT_EQ ((double) byName["take.wav"]["mtime"], (double) written.toMilliseconds());
    EXPECT_EQ ((double) byName["empty.mp3"]["size"], 0.0);

    const auto emptyWritten = cache.getChildFile ("empty.mp3").getLastModificationTime().toMilliseconds();
    // The two readings may keep different fractions of a second, so they may differ by up to 1000
    // ms.
    EXPECT_NEAR ((double) byName["empty.mp3"]["mtime"], (double) emptyWritten, 1000.0);
}

TEST_F (AudioCacheListing, LeavesOutAndRemovesOnlyAbandonedPartialDownloads)
{
    // The 16 hexadecimal digits twice give the 32 that follow the prefix in a partial download's
    // name.
    const auto hex32 = juce::String::repeatedString ("0123456789abcdef", 2);

    // Only the first row is a partial download. The rows after it each break the pattern in one
    // way: upper-case digits, 31 digits, 33 digits, an added extension, no leading dot, and a
    // letter that is not hexadecimal. The last is an ordinary file.
    struct Row
    {
        juce::String name;
        // True for a file that the listing must leave out and also delete from the disk.
        bool isPartial;
    };

    // Nothing holds these files, as after a crash: a partial file among them is abandoned.
    const Row rows[] = {
        { ".loomwave_part_" + hex32, true },
        { ".loomwave_part_" + hex32.toUpperCase(), false },
        { ".loomwave_part_" + hex32.dropLastCharacters (1), false },
        { ".loomwave_part_" + hex32 + "0", false },
        { ".loomwave_part_" + hex32 + ".wav", false },
        { "loomwave_part_" + hex32, false },
        { ".loomwave_part_" + hex32.replaceCharacter ('a', 'g'), false },
        { "take.wav", false },
    };

    juce::StringArray listedBefore;

    for (const auto& row : rows)
    {
        writeFile (cache.getChildFile (row.name), "data");

        if (! row.isPartial)
            listedBefore.add (row.name);
    }

    // The first listing removes the partial file; the second shows that the result stays the same
    // and that no other file disappears later.
    for (int round = 0; round < 2; ++round)
    {
        const auto answer = call (AudioCache::listCacheFiles);
        juce::StringArray listed;

        for (const auto& entry : *answer.value().getArray())
            listed.add (entry["name"].toString());

        EXPECT_EQ (sorted (listed), sorted (listedBefore));

        for (const auto& row : rows)
            EXPECT_EQ (cache.getChildFile (row.name).existsAsFile(), ! row.isPartial) << row.name;
    }
}

TEST_F (AudioCacheListing, EmptyCacheListsNothing)
{
    const auto answer = call (AudioCache::listCacheFiles, { "ignored" });

    ASSERT_EQ (answer.calls(), 1);
    // Checked apart from the size, because a void answer would also report size 0.
    ASSERT_TRUE (answer.value().isArray());
    EXPECT_EQ (answer.value().size(), 0);
}

//==============================================================================
TEST_F (AudioCacheDelete, DeletesOneCachedFile)
{
    writeFile (cache.getChildFile ("a.wav"), "a");
    writeFile (cache.getChildFile ("b.wav"), "b");

    // Only the first argument counts; the extra one is ignored.
    expectBoolAnswer (call (AudioCache::deleteCacheFile, { "a.wav", "extra" }), true);
    EXPECT_FALSE (cache.getChildFile ("a.wav").exists());
    EXPECT_TRUE (cache.getChildFile ("b.wav").existsAsFile());
}

TEST_F (AudioCacheDelete, RefusesMissingFilesFoldersAndBadArguments)
{
    writeFile (cache.getChildFile ("folder/inner.wav"), "inner");
    writeFile (cache.getChildFile ("a.wav"), "a");

    // The array row names a.wav, which exists, so it is refused for its type and not for a missing
    // file. "folder" exists too, but it is a folder and must survive with its content.
    const Args rows[] = {
        {},
        { juce::var() },
        { 42 },
        { true },
        { arrayOf ({ "a.wav" }) },
        { "missing.wav" },
        { "folder" },
        { ".trash" },
    };

    const auto before = takeSnapshot();

    for (const auto& args : rows)
    {
        // Adds the arguments as JSON text to a failure message, which shows the row that failed.
        SCOPED_TRACE (juce::JSON::toString (juce::var (args), true).toStdString());

        expectBoolAnswer (call (AudioCache::deleteCacheFile, args), false);
    }

    EXPECT_EQ (takeSnapshot(), before);
}

//==============================================================================
TEST_F (AudioCacheTrash, MovesABatchUnderOneTokenInArgumentOrder)
{
    // Set on b.wav below to a time long past, so that a move which wrote the file anew would show.
    // Month 5 is June.
    const auto lastWrite = juce::Time (2022, 5, 6, 7, 8, 9, 0, false);

    writeFile (cache.getChildFile ("a.wav"), "first");
    writeFile (cache.getChildFile ("b.wav"), "second");
    writeFile (cache.getChildFile ("c.wav"), "third");
    writeFile (cache.getChildFile ("folder/inner.wav"), "inner");
    ASSERT_TRUE (cache.getChildFile ("b.wav").setLastModificationTime (lastWrite));

    // The counter and the clock are read just before the call; with the time read after it, they
    // give the range the token has to fall into.
    const auto counterBefore = AudioCache::getBatchCounter();
    const auto earliest = juce::Time::currentTimeMillis();

    // Of the seven names three are moved: "missing.wav" does not exist, "folder" is no file, ".."
    // is refused, and the second "c.wav" finds its file already gone. The answer lists c, a, b in
    // the order given, and the counter rises by 1 for the whole batch.
    const auto answer = call (AudioCache::trashCacheFiles,
                              { arrayOf ({ "c.wav", "missing.wav", "a.wav", "folder", "..", "c.wav", "b.wav" }), "extra" });

    const auto latest = juce::Time::currentTimeMillis();

    ASSERT_EQ (answer.calls(), 1);
    EXPECT_EQ (propertyNames (answer.value()), juce::StringArray ("token", "moved"));
    EXPECT_EQ (namesOf (answer.value()["moved"]), juce::StringArray ("c.wav", "a.wav", "b.wav"));
    EXPECT_EQ (AudioCache::getBatchCounter(), counterBefore + 1);

    // The token: milliseconds since 1970 taken during the call, "-", the batch number.
    const auto token = answer.value()["token"].toString();
    ASSERT_TRUE (answer.value()["token"].isString());
    // Equal positions mean at most one "-". A token without any would give -1 twice and pass here,
    // but then the batch part is empty and fails below.
    ASSERT_EQ (token.indexOfChar ('-'), token.lastIndexOfChar ('-'));
    const auto millis = token.upToFirstOccurrenceOf ("-", false, false);
    const auto batch = token.fromFirstOccurrenceOf ("-", false, false);
    ASSERT_TRUE (millis.isNotEmpty() && millis.containsOnly ("0123456789")) << token;
    ASSERT_TRUE (batch.isNotEmpty() && batch.containsOnly ("0123456789")) << token;
    EXPECT_GE (millis.getLargeIntValue(), earliest);
    EXPECT_LE (millis.getLargeIntValue(), latest);

    // The files sit in the trash as token + "__" + name, with their content and last write.
    EXPECT_EQ (childNames (trash()), sorted ({ token + "__a.wav", token + "__b.wav", token + "__c.wav" }));
    EXPECT_EQ (trash().getChildFile (token + "__a.wav").loadFileAsString(), "first");
    // Purging by age looks at the last write, so the move has to keep it.
    EXPECT_EQ (trash().getChildFile (token + "__b.wav").getLastModificationTime(), lastWrite);
    // The three files have left the cache, while the folder that was named in the batch stays
    // where it was.
    EXPECT_EQ (childNames (cache), juce::StringArray (".trash", "folder"));

    // The next batch carries the next number.
    writeFile (cache.getChildFile ("d.wav"), "fourth");
    const auto next = call (AudioCache::trashCacheFiles, { arrayOf ({ "d.wav" }) }).value()["token"].toString();
    // The time part of the two tokens may be equal when the calls follow quickly; the batch number
    // still tells them apart.
    EXPECT_EQ (next.fromFirstOccurrenceOf ("-", false, false).getLargeIntValue(), batch.getLargeIntValue() + 1);
}

TEST_F (AudioCacheTrash, NonArrayArgumentTouchesNeitherDiskNorCounter)
{
    writeFile (cache.getChildFile ("a.wav"), "a");

    auto object = std::make_unique<juce::DynamicObject>();
    // An object with the key "0" resembles an array but is not one, and has to be refused like the
    // other values.
    object->setProperty ("0", "a.wav");
    // The var holds a reference to the object and deletes it with the last one, so the unique_ptr
    // has to give up its ownership.
    const juce::var objectArgument (object.release());

    // In the last row the array is the second argument. Only the first is looked at, and that is a
    // plain string.
    const Args rows[] = {
        {},
        { juce::var() },
        { "a.wav" },
        { 7 },
        { objectArgument },
        { "a.wav", Args { "a.wav" } },
    };

    const auto before = takeSnapshot();
    const auto counterBefore = AudioCache::getBatchCounter();

    for (const auto& args : rows)
    {
        SCOPED_TRACE (juce::JSON::toString (juce::var (args), true).toStdString());

        const auto answer = call (AudioCache::trashCacheFiles, args);
        expectEmptyTrashAnswer (answer);
        EXPECT_EQ (propertyNames (answer.value()), juce::StringArray ("token", "moved"));
    }

    EXPECT_EQ (AudioCache::getBatchCounter(), counterBefore);
    // The refusal has to come before the trash folder is created, unlike a real batch in which
    // every name fails.
    EXPECT_FALSE (trash().exists());
    EXPECT_EQ (takeSnapshot(), before);
}

TEST_F (AudioCacheTrash, BatchWhereEverythingFailsStillCountsAndCreatesTheTrash)
{
    writeFile (cache.getChildFile ("folder/inner.wav"), "inner");

    const auto counterBefore = AudioCache::getBatchCounter();

    // Two batches: an empty array, and five elements of which none names a movable file, the last
    // two not even being strings. Being arrays, both count, so the counter rises by 2.
    for (const auto& names : { juce::var (Args()), juce::var (Args { "missing.wav", "folder", "..", 5, juce::var() }) })
    {
        expectEmptyTrashAnswer (call (AudioCache::trashCacheFiles, { names }));
    }

    EXPECT_EQ (AudioCache::getBatchCounter(), counterBefore + 2);
    EXPECT_TRUE (trash().isDirectory());
    EXPECT_TRUE (childNames (trash()).isEmpty());
    EXPECT_TRUE (cache.getChildFile ("folder/inner.wav").existsAsFile());
}

//==============================================================================
TEST_F (AudioCacheRestore, BringsBackTheBatchButNeverOverwritesTheCache)
{
    writeFile (cache.getChildFile ("a.wav"), "old a");
    writeFile (cache.getChildFile ("b.wav"), "old b");
    writeFile (cache.getChildFile ("other.wav"), "other batch");

    // Two calls give two tokens, so that the test can see that restoring the first batch leaves
    // the second alone.
    const auto token = call (AudioCache::trashCacheFiles, { arrayOf ({ "a.wav", "b.wav" }) }).value()["token"].toString();
    const auto otherToken = call (AudioCache::trashCacheFiles, { arrayOf ({ "other.wav" }) }).value()["token"].toString();
    ASSERT_TRUE (token.isNotEmpty() && otherToken.isNotEmpty());

    // The page wrote a new a.wav since: the trashed one stays in the trash.
    writeFile (cache.getChildFile ("a.wav"), "new a");

    // True although only b.wav comes back: one restored file is enough, and the one that is
    // blocked does not turn the answer into false.
    expectBoolAnswer (call (AudioCache::restoreTrash, { token, "extra" }), true);

    EXPECT_EQ (cache.getChildFile ("a.wav").loadFileAsString(), "new a");
    EXPECT_EQ (cache.getChildFile ("b.wav").loadFileAsString(), "old b");
    // The blocked a.wav keeps its full trash name, so it still belongs to its batch and is not
    // lost.
    EXPECT_EQ (childNames (trash()), sorted ({ otherToken + "__other.wav", token + "__a.wav" }));
    EXPECT_EQ (trash().getChildFile (token + "__a.wav").loadFileAsString(), "old a");

    // Nothing more comes back for that token; the other batch is untouched.
    expectBoolAnswer (call (AudioCache::restoreTrash, { token }), false);
    EXPECT_FALSE (cache.getChildFile ("other.wav").exists());
}

TEST_F (AudioCacheRestore, MatchesTheWholeTokenExactly)
{
    // Only the first of these four belongs to "100-1". The others have a longer batch number, a
    // single underscore, and a character before the token.
    writeFile (trash().getChildFile ("100-1__one.wav"), "one");
    writeFile (trash().getChildFile ("100-10__ten.wav"), "ten");
    writeFile (trash().getChildFile ("100-1_single.wav"), "single underscore");
    writeFile (trash().getChildFile ("x100-1__prefixed.wav"), "prefixed");

    const auto before = takeSnapshot();

    // Followed by "__", none of these texts starts a file name above: "100-1_" would need three
    // underscores and "100-1__" four, "100-" has no batch number, and "100-100" is longer than
    // "100-10". The number and the array are no strings.
    const Args refusals[] = {
        {},
        { juce::var() },
        { "" },
        { 100 },
        { arrayOf ({ "100-1" }) },
        { "100-" },
        { "100-1_" },
        { "100-1__" },
        { "100-100" },
    };

    for (const auto& args : refusals)
    {
        SCOPED_TRACE (juce::JSON::toString (juce::var (args), true).toStdString());

        expectBoolAnswer (call (AudioCache::restoreTrash, args), false);
    }

    EXPECT_EQ (takeSnapshot(), before);

    expectBoolAnswer (call (AudioCache::restoreTrash, { "100-1" }), true);
    EXPECT_EQ (childNames (cache), juce::StringArray (".trash", "one.wav"));
    // The three neighbours with similar names are still in the trash after the successful restore.
    EXPECT_EQ (childNames (trash()), juce::StringArray ("100-10__ten.wav", "100-1_single.wav", "x100-1__prefixed.wav"));
}

//==============================================================================
TEST_F (AudioCachePurge, PurgesOneBatchByToken)
{
    writeFile (trash().getChildFile ("100-1__a.wav"), "a");
    writeFile (trash().getChildFile ("100-1__b.wav"), "b");
    writeFile (trash().getChildFile ("100-10__c.wav"), "c");
    // Carries a matching name but lies in the cache itself, so it shows that purging looks only
    // inside the trash.
    writeFile (cache.getChildFile ("100-1__cached.wav"), "not in the trash");

    const auto answer = call (AudioCache::purgeTrash, { "100-1" });

    ASSERT_EQ (answer.calls(), 1);
    ASSERT_TRUE (answer.value().isInt());
    // The answer is the number of files deleted: a.wav and b.wav. "100-10" begins with the same
    // text but is another batch.
    EXPECT_EQ ((int) answer.value(), 2);
    EXPECT_EQ (childNames (trash()), juce::StringArray ("100-10__c.wav"));
    EXPECT_TRUE (cache.getChildFile ("100-1__cached.wav").existsAsFile());

    // An unknown token is no error; it purges 0 files.
    EXPECT_EQ ((int) call (AudioCache::purgeTrash, { "999-9" }).value(), 0);
}

TEST_F (AudioCachePurge, WithoutTokenPurgesByTheAgeOfTheLastWrite)
{
    // A missing or non-string token means "by age".
    for (const auto& args : { Args(), Args { juce::var() }, Args { 5 } })
    {
        SCOPED_TRACE (juce::JSON::toString (juce::var (args), true).toStdString());
        // Each round starts from an empty cache, since the two files that survive a purge would
        // otherwise be found again in the next round.
        clearCache();

        writeFile (cache.getChildFile ("old.wav"), "written eleven minutes ago");
        writeFile (cache.getChildFile ("nine.wav"), "written nine minutes ago");
        writeFile (cache.getChildFile ("fresh.wav"), "written just now");

        // Both ages are taken from this one moment. At 11 and 9 minutes they lie on either side of
        // the limit, far enough from each other that the time the test takes does not matter.
        const auto now = juce::Time::getCurrentTime();
        ASSERT_TRUE (cache.getChildFile ("old.wav").setLastModificationTime (now - juce::RelativeTime::minutes (11)));
        ASSERT_TRUE (cache.getChildFile ("nine.wav").setLastModificationTime (now - juce::RelativeTime::minutes (9)));

        // All three were trashed a moment ago; only the age of the last write counts.
        const auto token = call (AudioCache::trashCacheFiles, { arrayOf ({ "old.wav", "nine.wav", "fresh.wav" }) })
                               .value()["token"]
                               .toString();
        ASSERT_TRUE (token.isNotEmpty());

        const auto answer = call (AudioCache::purgeTrash, args);
        ASSERT_EQ (answer.calls(), 1);
        ASSERT_TRUE (answer.value().isInt());
        // Only old.wav goes. Had the time of trashing counted, the answer would be 0, as all three
        // were moved just now.
        EXPECT_EQ ((int) answer.value(), 1);
        EXPECT_EQ (childNames (trash()), sorted ({ token + "__fresh.wav", token + "__nine.wav" }));
    }
}

TEST_F (AudioCachePurge, MissingTrashPurgesNothing)
{
    const auto before = takeSnapshot();

    // Covers both ways of purging, by age and by token. Each has to answer the int 0 when there is
    // no trash folder to look into.
    for (const auto& args : { Args(), Args { "100-1" } })
    {
        const auto answer = call (AudioCache::purgeTrash, args);
        ASSERT_EQ (answer.calls(), 1);
        ASSERT_TRUE (answer.value().isInt());
        EXPECT_EQ ((int) answer.value(), 0);
    }

    EXPECT_EQ (takeSnapshot(), before);
}
