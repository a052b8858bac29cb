// Taking files out of the plug-in: the file drag (through a copy in the "dragged"
// folder) and the save dialog. The platform drag and the native dialog are replaced
// by recording fakes; the editor is a plain component whose deletion stands for the
// editor closing.

#include "files/AudioCache.h"
#include "files/FileDragOut.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace
{
    using namespace TestFiles;

    using Args = juce::Array<juce::var>;

    // Upper limit for one posted drag answer, in milliseconds. It is handed to waitFor(), so it
    // bounds how long a test waits for an answer that never comes.
    constexpr int answerTimeoutMs = 5000;

    //==============================================================================
    juce::MemoryBlock allByteValues()
    {
        // Four rounds of the values 0 to 255 give 1024 bytes. Zero bytes and line-ending
        // characters are among them, so a copy that went through text handling would not compare
        // equal. One byte is taken from each int, which is its low byte on a little-endian
        // machine.
        juce::MemoryBlock block;

        for (int round = 0; round < 4; ++round)
            for (int value = 0; value < 256; ++value)
                block.append (&value, 1);

        return block;
    }

    // The result of the load is not checked. A file that cannot be read gives an empty block,
    // which then fails the comparison with any non-empty expected content.
    juce::MemoryBlock contentOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }

    /** A generated result as the page receives it: one second of a 16-bit stereo WAV file
        with a sine of this frequency, optionally with its last frame silent. Takes of the
        same length have the same size, whatever they hold.
    */
    juce::MemoryBlock takeOf (double frequency, bool silentLastFrame)
    {
        constexpr int sampleRate = 44100;
        // The frame count equals the sample rate, which makes exactly one second. At 16 bits and
        // two channels that is 44100 * 2 * 2 = 176400 bytes of audio for every frequency, so only
        // the content tells two takes apart.
        juce::AudioBuffer<float> audio (2, sampleRate);

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (channel, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate));

        // Clears one frame in both channels. For 440 Hz the last sample is about -0.031, or
        // roughly -1026 in 16 bits, so silencing it really changes the data, but in only the last
        // four bytes of audio.
        if (silentLastFrame)
            audio.clear (audio.getNumSamples() - 1, 1);

        juce::MemoryBlock data;
        // The stream writes into data and starts at its beginning. The block is declared before
        // the stream and the writer because both must be gone before it is.
        auto stream = std::make_unique<juce::MemoryOutputStream> (data, false);
        juce::WavAudioFormat wav;
        // The writer receives a raw pointer and takes the stream over only if it is created. Until
        // then the unique_ptr keeps ownership, so the early return below still frees the stream.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                              juce::AudioChannelSet::stereo(), 16, {}, 0));

        // An empty block is the sign of failure. Callers have to check for it, since two failed
        // takes would also have equal sizes.
        if (writer == nullptr)
            return {};

        stream.release(); // the writer owns the stream now

        if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
            return {};

        // Destroying the writer also destroys the stream, which trims the block to the bytes
        // written. Both must happen before data is returned, or the header and the size would not
        // be final.
        writer.reset(); // finishes the header
        return data;
    }

    //==============================================================================
    /** Stands in for the platform drag: records what it was given. */
    struct FakeDrag
    {
        struct Call
        {
            juce::File file;
            // Kept only to compare its address with the editor's. It does not own the component
            // and may outlive it.
            juce::Component* source = nullptr;
        };

        std::vector<Call> calls;
        // Read through the captured pointer at the time of each call, so a test can change it
        // between drags, or after drag() has returned and before the posted half runs.
        bool result = true;

        // The function refers back to this object, so the fake must live until every posted drag
        // has run. The fixture holds it as a member and drains the queue in TearDown() for that
        // reason.
        FileDragOut::DragPerformer performer()
        {
            return [this] (const juce::File& file, juce::Component* source) {
                calls.push_back ({ file, source });
                return result;
            };
        }
    };

    /** Stands in for the save dialog: records the proposed file and keeps the
        callback until the test plays the user's choice.
    */
    struct FakeSaveDialog
    {
        // Entries stay here after choose(), unlike those in pending, so a test can count all the
        // dialogs opened or clear the list between rows.
        std::vector<juce::File> proposed;
        std::vector<std::function<void (const juce::File&)>> pending;

        FileDragOut::SaveDialog dialog()
        {
            // Returns without calling onChosen, as an asynchronous dialog does. The save therefore
            // stays unanswered until the test calls choose().
            return [this] (const juce::File& initialFile, std::function<void (const juce::File&)> onChosen) {
                proposed.push_back (initialFile);
                pending.push_back (std::move (onChosen));
            };
        }

        // Plays the end of the dialog. A default-constructed file stands for cancelling, any other
        // file for the user's choice.
        void choose (const juce::File& chosen)
        {
            // Exactly one dialog must be open, so a test has to finish each one before it starts
            // the next. A failure here leaves only this method; the calling test runs on and then
            // fails on its missing answer.
            ASSERT_EQ (pending.size(), 1u);
            // The callback is moved out and removed from the list before it runs, so it could open
            // another dialog without disturbing the entry being executed.
            auto callback = std::move (pending.back());
            pending.pop_back();
            callback (chosen);
        }
    };

    //==============================================================================
    class DragOutFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            cache = AudioCache::getAudioCacheFolder();
            // A fatal failure in SetUp() makes the framework skip the test body, so no test works
            // with an empty cache path.
            ASSERT_NE (cache, juce::File());

            home = TestEnvironment::getHome();
            // Only the path is worked out here. The folder must not exist when a test starts,
            // because several tests check that a refused or failed request has not created it.
            dragged = home.getChildFile (".config/Loomwave/dragged");
            work = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("dragout");
            // Cleared before the test as well as after it, so leftovers of an interrupted run
            // cannot change names, counts or snapshots.
            clearFolders();

            editor = std::make_unique<juce::Component>();
        }

        void TearDown() override
        {
            // Jobs still posted may use the fakes, the editor and the folders, so they run before
            // any of these is taken away.
            TestEnvironment::drainMessageQueue();
            editor.reset();
            clearFolders();
        }

        // The cache and the work folder come back empty, while the others stay absent. Tests rely
        // on this difference: they write sources into the first two and check that "dragged" or
        // "Downloads" has not appeared.
        void clearFolders() const
        {
            cache.deleteRecursively();
            cache.createDirectory();
            dragged.deleteRecursively();
            work.deleteRecursively();
            work.createDirectory();
            home.getChildFile ("Documents").deleteRecursively();
            home.getChildFile ("Downloads").deleteRecursively();
            home.getChildFile ("Music").deleteRecursively();
        }

        static juce::File writeFile (const juce::File& file, const juce::String& text)
        {
            file.getParentDirectory().createDirectory();
            // Written without a byte-order mark and with line endings untouched, so for plain
            // ASCII text the file size equals the text length. The check is non-fatal because the
            // function has to return a file.
            EXPECT_TRUE (file.replaceWithText (text, false, false, nullptr));
            return file;
        }

        // Built anew from the current editor for each request, so a test may delete the editor and
        // create another between two requests.
        FileDragOut::EditorPointer editorPointer() const
        {
            return FileDragOut::EditorPointer (editor.get());
        }

        // Returns before the posted half has run, so an accepted drag has no answer yet. A refused
        // one has already been answered with false.
        RecordingCompletion drag (const Args& args)
        {
            RecordingCompletion answer;
            FileDragOut::dragFile (args, answer.get(), editorPointer(), fakeDrag.performer());
            return answer;
        }

        // A refused source is answered before this returns. An accepted one leaves a pending entry
        // in fakeDialog and gets its answer during choose().
        RecordingCompletion save (const Args& args)
        {
            RecordingCompletion answer;
            FileDragOut::downloadFile (args, answer.get(), editorPointer(), fakeDialog.dialog());
            return answer;
        }

        /** Drags a path through the posted half and returns the answer. */
        RecordingCompletion dragAndWait (const juce::File& file)
        {
            auto answer = drag ({ file.getFullPathName() });
            EXPECT_EQ (answer.calls(), 0); // answered from a posted job, never at once
            EXPECT_TRUE (answer.waitFor (answerTimeoutMs));
            // Runs whatever is still queued after the first answer, so that a second answer to the
            // same request would show up in the count below.
            TestEnvironment::drainMessageQueue();
            EXPECT_EQ (answer.calls(), 1);
            EXPECT_TRUE (answer.onMessageThread());
            return answer;
        }

        // The type is checked as well as the value because a var holding a number also converts to
        // bool: 1 would pass for true, and a void value for false.
        static void expectBoolAnswer (const RecordingCompletion& answer, bool expected)
        {
            EXPECT_EQ (answer.calls(), 1);
            EXPECT_TRUE (answer.value().isBool());
            EXPECT_EQ ((bool) answer.value(), expected);
        }

        juce::File cache, home, dragged, work;
        // Owned by the fixture so that a test can call reset() in the middle of a request to play
        // the editor closing.
        std::unique_ptr<juce::Component> editor;
        FakeDrag fakeDrag;
        FakeSaveDialog fakeDialog;
    };

    // This class and the two after it add nothing to the fixture. TEST_F uses the class name as
    // the suite name, so they only group the tests for reports and filters.
    class FileDragOutSources : public DragOutFixture
    {};
    class FileDragOutDrag : public DragOutFixture
    {};
    class FileDragOutSave : public DragOutFixture
    {};
} // namespace

//==============================================================================
TEST_F (FileDragOutSources, PathsOutsideTempAndCacheAreRefusedAtOnceWithoutSideEffects)
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto outside = writeFile (home.getChildFile ("Documents/outside.wav"), "the user's own file");
    // This folder lies beside the cache, not in it. A comparison of the bare path text could take
    // "audio_cache_old" for something inside a folder called "audio_cache".
    const auto appData = writeFile (home.getChildFile (".config/Loomwave/audio_cache_old/take.wav"), "next to the cache");
    writeFile (cache.getChildFile ("sub/inner.wav"), "inner");

    // Textually inside the temp folder, really in the home folder.
    const auto viaTemp = temp.getFullPathName() + "/../home/Documents/outside.wav";
    // The path must lead to a real file; otherwise the refusal could come from a missing file and
    // would say nothing about leaving the folder. The row passes the raw string, so the dots reach
    // the code under test.
    ASSERT_TRUE (juce::File (viaTemp).existsAsFile());

    const auto viaCache = cache.getFullPathName() + "/../../../Documents/outside.wav";
    ASSERT_TRUE (juce::File (viaCache).existsAsFile());

    const auto tempLink = work.getChildFile ("link.wav");
    const auto cacheLink = cache.getChildFile ("link.wav");
    const auto folderLink = work.getChildFile ("documents");
    // Called on the target, with the link to be created as the argument. All three links sit in
    // accepted places and lead to the Documents folder or the file in it.
    ASSERT_TRUE (outside.createSymbolicLink (tempLink, true));
    ASSERT_TRUE (outside.createSymbolicLink (cacheLink, true));
    ASSERT_TRUE (outside.getParentDirectory().createSymbolicLink (folderLink, true));

    struct Row
    {
        const char* what;
        Args args;
    };

    // The first rows vary the shape of the arguments, the later ones the place a path leads to. In
    // the "array" row the path is valid text but wrapped once more, so the first argument is an
    // array and not a string.
    const Row rows[] = {
        { "no arguments", {} },
        { "void", { juce::var() } },
        { "number", { 42 } },
        { "array", { juce::var (Args { outside.getFullPathName() }) } },
        { "empty path", { "" } },
        { "relative path", { "take.wav" } },
        { "file in the home folder", { outside.getFullPathName() } },
        { "file next to the cache", { appData.getFullPathName() } },
        { "missing file in temp", { work.getChildFile ("missing.wav").getFullPathName() } },
        { "the temp folder itself", { temp.getFullPathName() } },
        { "folder inside the cache", { cache.getChildFile ("sub").getFullPathName() } },
        { "dot-dot out of temp", { viaTemp } },
        { "dot-dot out of the cache", { viaCache } },
        { "link in temp to outside", { tempLink.getFullPathName() } },
        { "link in the cache to outside", { cacheLink.getFullPathName() } },
        { "linked folder in temp", { folderLink.getFullPathName() + "/outside.wav" } },
#if ! JUCE_WINDOWS
        { "home-relative path", { "~/Documents/outside.wav" } },
#endif
    };

    // Taken after all files and links are in place, so a later difference can only come from the
    // requests.
    const auto before = takeSnapshot();

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

        // Nothing is waited for or drained before the check, so this also proves that the refusal
        // is answered inside the call.
        expectBoolAnswer (drag (row.args), false);
        expectBoolAnswer (save (row.args), false);

        // The suggested name does not make a refused source acceptable.
        auto withName = row.args;
        // Brings every row to exactly one argument first, so the name always lands in second
        // place. The row without arguments gets a void value as its path.
        withName.resize (1);
        withName.add ("take.wav");
        expectBoolAnswer (save (withName), false);
    }

    // Gives wrongly posted work the chance to run before the checks for side effects.
    TestEnvironment::drainMessageQueue();

    EXPECT_TRUE (fakeDrag.calls.empty());
    EXPECT_TRUE (fakeDialog.proposed.empty());
    EXPECT_FALSE (dragged.exists());
    EXPECT_EQ (takeSnapshot(), before);
}

TEST_F (FileDragOutSources, FilesAtAnyDepthInTempOrTheCacheAreAccepted)
{
    const auto inCache = writeFile (cache.getChildFile ("cached.wav"), "cached");
    const auto deepInTemp = writeFile (work.getChildFile ("a/b/c/deep.wav"), "deep");
    const auto linkedTarget = writeFile (cache.getChildFile ("target.wav"), "linked");
    const auto linkInTemp = work.getChildFile ("alias.wav");
    // The counterpart of the refused links: here both the link and its target lie in accepted
    // folders.
    ASSERT_TRUE (linkedTarget.createSymbolicLink (linkInTemp, true));

    for (const auto& source : { inCache, deepInTemp, linkInTemp })
    {
        SCOPED_TRACE (source.getFullPathName().toStdString());
        // Each pass then expects exactly one recorded call, at index 0.
        fakeDrag.calls.clear();

        const auto answer = dragAndWait (source);
        expectBoolAnswer (answer, true);

        ASSERT_EQ (fakeDrag.calls.size(), 1u);
        EXPECT_TRUE (fakeDrag.calls[0].file.isAChildOf (dragged));
        EXPECT_EQ (fakeDrag.calls[0].file.loadFileAsString(), source.loadFileAsString());
        EXPECT_EQ (fakeDrag.calls[0].source, editor.get());
    }

    // The same sources are accepted for saving.
    for (const auto& source : { inCache, deepInTemp, linkInTemp })
    {
        const auto answer = save ({ source.getFullPathName() });
        EXPECT_EQ (answer.calls(), 0);
        // Cancelling answers false, so it is the missing answer just before and the proposal
        // counted below that show the source was accepted.
        fakeDialog.choose ({});
        expectBoolAnswer (answer, false);
    }

    EXPECT_EQ (fakeDialog.proposed.size(), 3u);
}

//==============================================================================
TEST_F (FileDragOutDrag, DragsACopyInTheDraggedFolderAndCopiesAFileOnlyOnce)
{
    const auto source = writeFile (cache.getChildFile ("take.wav"), "generated audio");

    expectBoolAnswer (dragAndWait (source), true);

    const auto copy = dragged.getChildFile ("take.wav");
    ASSERT_EQ (fakeDrag.calls.size(), 1u);
    EXPECT_EQ (fakeDrag.calls[0].file, copy);
    EXPECT_EQ (copy.loadFileAsString(), "generated audio");
    EXPECT_TRUE (source.existsAsFile());

    // A second copy would give the copy a new last-write time.
    const juce::Time longAgo (2001, 0, 1, 0, 0);
    // Months count from 0 in juce::Time, so this is 1 January 2001, far from the time any copy
    // made during the test would get.
    ASSERT_TRUE (copy.setLastModificationTime (longAgo));

    expectBoolAnswer (dragAndWait (source), true);

    ASSERT_EQ (fakeDrag.calls.size(), 2u);
    EXPECT_EQ (fakeDrag.calls[1].file, copy);
    EXPECT_EQ (copy.getLastModificationTime(), longAgo);
    EXPECT_EQ (childNames (dragged), juce::StringArray ("take.wav"));
}

TEST_F (FileDragOutDrag, SameNameOtherSizeGetsANumberedSibling)
{
    const auto first = writeFile (cache.getChildFile ("take.wav"), "first take");
    const auto second = writeFile (work.getChildFile ("take.wav"), "a second, longer take");

    expectBoolAnswer (dragAndWait (first), true);
    expectBoolAnswer (dragAndWait (second), true);

    // The sources hold 10 and 21 bytes under one name. The second cannot reuse "take.wav", so the
    // number goes between the stem and the extension.
    const auto sibling = dragged.getChildFile ("take(2).wav");
    ASSERT_EQ (fakeDrag.calls.size(), 2u);
    EXPECT_EQ (fakeDrag.calls[1].file, sibling);
    EXPECT_EQ (sibling.loadFileAsString(), "a second, longer take");
    EXPECT_EQ (dragged.getChildFile ("take.wav").loadFileAsString(), "first take");
    EXPECT_EQ (childNames (dragged), juce::StringArray ("take(2).wav", "take.wav"));
}

TEST_F (FileDragOutDrag, ResultsOfOneNameAndSizeEachDragTheirOwnAudio)
{
    // An instance's results all arrive as the same file, and takes of one length have one size.
    const auto first = takeOf (440.0, false), second = takeOf (660.0, false), nearlyFirst = takeOf (440.0, true);

    // These checks secure the premise: equal sizes and different bytes. Without them the rows
    // below could pass even if copies were matched by size alone.
    ASSERT_FALSE (first.isEmpty());
    ASSERT_EQ (second.getSize(), first.getSize());
    ASSERT_EQ (nearlyFirst.getSize(), first.getSize());
    ASSERT_NE (second, first);
    ASSERT_NE (nearlyFirst, first);

    struct Row
    {
        const char* what;
        const juce::MemoryBlock& take;
        const char* draggedSuffix; // after the name's stem
        // How many copies this source should have left in the folder after the row, not how many
        // the row adds.
        int copies;
    };

    // The order matters, as each row meets the copies of the earlier ones. The counts run 1, 2, 2,
    // 2, 3: repeating a take reuses its copy, even when a newer one exists, and only new content
    // gets the next number.
    const Row rows[] = {
        { "the first result", first, ".wav", 1 },
        { "the next result", second, "(2).wav", 2 },
        { "the next result again", second, "(2).wav", 2 },
        { "the first result again", first, ".wav", 2 },
        { "a result differing in its last frame", nearlyFirst, "(3).wav", 3 },
    };

    // A result in the temporary folder, and a cache entry named in another language.
    for (const auto& source : { work.getChildFile ("velmo_gen_instance.wav"),
                                cache.getChildFile (juce::String::fromUTF8 ("Prise \xc3\xa9t\xc3\xa9 \xe9\x9f\xb3 \xf0\x9f\x8e\xb5.wav")) })
    {
        const auto stem = source.getFileNameWithoutExtension();
        // The second source starts with the three copies of the first still in place, so its
        // totals run 4, 5, 5, 5, 6.
        const auto copiesBefore = childNames (dragged).size();

        for (const auto& row : rows)
        {
            SCOPED_TRACE (stem + ": " + row.what);
            fakeDrag.calls.clear();

            // The same path is overwritten for each row, so neither path nor name tells the takes
            // apart.
            ASSERT_TRUE (source.replaceWithData (row.take.getData(), row.take.getSize()));
            expectBoolAnswer (dragAndWait (source), true);

            ASSERT_EQ (fakeDrag.calls.size(), 1u);
            EXPECT_EQ (fakeDrag.calls[0].file, dragged.getChildFile (stem + row.draggedSuffix));
            EXPECT_EQ (contentOf (fakeDrag.calls[0].file), row.take) << "the DAW would receive other audio";
            EXPECT_EQ (childNames (dragged).size(), copiesBefore + row.copies);
        }

        // Every copy still holds what it was made from: a DAW may refer to it where it lies.
        EXPECT_EQ (contentOf (dragged.getChildFile (stem + ".wav")), first);
        EXPECT_EQ (contentOf (dragged.getChildFile (stem + "(2).wav")), second);
        EXPECT_EQ (contentOf (dragged.getChildFile (stem + "(3).wav")), nearlyFirst);
    }
}

TEST_F (FileDragOutDrag, FailedCopyDragsTheSourceItself)
{
    const auto source = writeFile (cache.getChildFile ("take.wav"), "generated audio");

    // A folder of the same name is passed over: the copy takes the next name.
    writeFile (dragged.getChildFile ("take.wav/occupied.txt"), "in the way");
    expectBoolAnswer (dragAndWait (source), true);
    ASSERT_EQ (fakeDrag.calls.size(), 1u);
    EXPECT_EQ (fakeDrag.calls[0].file, dragged.getChildFile ("take(2).wav"));
    EXPECT_TRUE (fakeDrag.calls[0].file.hasIdenticalContentTo (source));
    EXPECT_TRUE (dragged.getChildFile ("take.wav").isDirectory());

    // Where nothing can be copied at all (the folder is a file), the source itself is dragged.
    ASSERT_TRUE (dragged.deleteRecursively());
    writeFile (dragged, "not a folder");
    expectBoolAnswer (dragAndWait (source), true);
    ASSERT_EQ (fakeDrag.calls.size(), 2u);
    // The answer is still true, because the drag itself was performed, only with the original
    // file.
    EXPECT_EQ (fakeDrag.calls[1].file, source);
    dragged.deleteFile();
}

TEST_F (FileDragOutDrag, AnswersWhatThePlatformDragAnswers)
{
    const auto source = writeFile (cache.getChildFile ("take.wav"), "generated audio");

    for (const auto started : { true, false })
    {
        fakeDrag.result = started;
        expectBoolAnswer (dragAndWait (source), started);
    }

    // One platform call per request: a drag that did not start is not tried again.
    EXPECT_EQ (fakeDrag.calls.size(), 2u);
}

TEST_F (FileDragOutDrag, EditorGoneOrSourceGoneBeforeThePostedHalfAnswersFalse)
{
    const auto source = writeFile (cache.getChildFile ("take.wav"), "generated audio");

    {
        const auto answer = drag ({ source.getFullPathName() });
        EXPECT_EQ (answer.calls(), 0);

        // The request was accepted with a living editor. Deleting it before the queue runs means
        // that only the posted half can notice.
        editor.reset();

        ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
        TestEnvironment::drainMessageQueue();
        expectBoolAnswer (answer, false);
    }

    // With a new editor in place, the missing source is the only reason left for the second
    // request to fail.
    editor = std::make_unique<juce::Component>();

    {
        const auto answer = drag ({ source.getFullPathName() });
        EXPECT_EQ (answer.calls(), 0);

        ASSERT_TRUE (source.deleteFile());

        ASSERT_TRUE (answer.waitFor (answerTimeoutMs));
        TestEnvironment::drainMessageQueue();
        expectBoolAnswer (answer, false);
    }

    EXPECT_TRUE (fakeDrag.calls.empty());
    // Neither request got as far as creating the folder for copies.
    EXPECT_FALSE (dragged.exists());
}

//==============================================================================
TEST_F (FileDragOutSave, CopiesByteForByteToTheChosenFile)
{
    const auto source = work.getChildFile ("take.wav");
    ASSERT_TRUE (source.replaceWithData (allByteValues().getData(), allByteValues().getSize()));

    // An existing file: the dialog has already asked the user about replacing it.
    const auto chosen = writeFile (home.getChildFile ("Music/chosen.mp3"), "an older file of another size");

    const auto answer = save ({ juce::var (source.getFullPathName()), "My take.wav" });
    EXPECT_EQ (answer.calls(), 0);
    ASSERT_EQ (fakeDialog.proposed.size(), 1u);

    fakeDialog.choose (chosen);

    // Checked without waiting: the copy and the answer both happen inside the callback that
    // choose() runs.
    expectBoolAnswer (answer, true);
    EXPECT_TRUE (answer.onMessageThread());
    EXPECT_EQ (contentOf (chosen), allByteValues());
    EXPECT_EQ (contentOf (source), allByteValues());
    EXPECT_FALSE (dragged.exists());
}

TEST_F (FileDragOutSave, CancelledDialogOrClosedEditorAnswersFalseAndWritesNothing)
{
    const auto source = writeFile (cache.getChildFile ("take.wav"), "generated audio");
    const auto chosen = home.getChildFile ("Music/chosen.wav");
    // The target folder is created before the snapshot, so a write to the chosen file would have a
    // place to go and would show as a difference.
    ASSERT_TRUE (chosen.getParentDirectory().createDirectory());

    const auto before = takeSnapshot();

    const auto cancelled = save ({ source.getFullPathName() });
    fakeDialog.choose ({});
    expectBoolAnswer (cancelled, false);

    const auto closed = save ({ source.getFullPathName() });
    // The editor closes while the dialog is still open, and the user then picks a valid file. That
    // choice must no longer lead to a copy.
    editor.reset();
    fakeDialog.choose (chosen);
    expectBoolAnswer (closed, false);

    TestEnvironment::drainMessageQueue();
    // The counts are checked again after draining, so a late second answer to either request would
    // be found.
    EXPECT_EQ (cancelled.calls(), 1);
    EXPECT_EQ (closed.calls(), 1);
    EXPECT_FALSE (chosen.exists());
    EXPECT_EQ (takeSnapshot(), before);
}

TEST_F (FileDragOutSave, SourceRemovedWhileTheDialogIsOpenAnswersFalse)
{
    const auto source = writeFile (cache.getChildFile ("take.wav"), "generated audio");
    const auto chosen = home.getChildFile ("Music/chosen.wav");
    ASSERT_TRUE (chosen.getParentDirectory().createDirectory());

    const auto answer = save ({ source.getFullPathName() });
    // The source was there when save() accepted it, so it has to be found missing when the choice
    // arrives. No empty target file may be left behind.
    ASSERT_TRUE (source.deleteFile());
    fakeDialog.choose (chosen);

    expectBoolAnswer (answer, false);
    EXPECT_FALSE (chosen.exists());
}

TEST_F (FileDragOutSave, ProposesALegalNameInTheDownloadsFolder)
{
    const auto source = writeFile (work.getChildFile ("take.wav"), "generated audio");
    const auto path = source.getFullPathName();

    struct Row
    {
        Args args;
        juce::String expectedName;
    };

    // A name that is absent or not a string becomes "audio.mp3", whatever the source is called.
    // Otherwise illegal characters are dropped, not replaced: "../../evil/name.mp3" loses its
    // three slashes but keeps its dots, giving "....evilname.mp3", a single name that cannot leave
    // the folder.
    const Row rows[] = {
        { { path }, "audio.mp3" },
        { { juce::var (path), juce::var() }, "audio.mp3" },
        { { juce::var (path), 42 }, "audio.mp3" },
        { { juce::var (path), "My take.wav" }, "My take.wav" },
        { { juce::var (path), "a<b>c:d?e*f|g\"h.wav" }, "abcdefgh.wav" },
        { { juce::var (path), "x#y@z,w;v^u.mp3" }, "xyzwvu.mp3" },
        { { juce::var (path), "../../evil/name.mp3" }, "....evilname.mp3" },
        { { juce::var (path), "back\\slash.wav" }, "backslash.wav" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.expectedName.toStdString());
        fakeDialog.proposed.clear();

        const auto answer = save (row.args);
        ASSERT_EQ (fakeDialog.proposed.size(), 1u);
        // The full path is compared, so the proposal must lie directly in Downloads and not in a
        // folder below or above it.
        EXPECT_EQ (fakeDialog.proposed[0].getFullPathName(),
                   home.getChildFile ("Downloads").getFullPathName() + "/" + row.expectedName);

        // Closes this row's dialog, since choose() accepts only one pending callback at a time.
        fakeDialog.choose ({});
        expectBoolAnswer (answer, false);
    }

    // Proposing a place creates nothing there.
    EXPECT_FALSE (home.getChildFile ("Downloads").exists());
}
