// Input capture: arming on sound, the 60-second buffer, the WAV file and the
// base64 answers the page receives.

#include "common/AsyncWork.h"
#include "common/FileDownload.h"
#include "editor/CaptureFileJob.h"
#include "files/AudioCache.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "support/AllocationCounter.h"
#include "support/TestEnvironment.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
    /** A block whose peak is exactly the given value (values chosen to be exact in float). */
    juce::AudioBuffer<float> blockWithPeak (int channels, int samples, float peak, float start = 0.0f)
    {
        // The constructor leaves the samples uninitialised, so the loop below has to write every
        // one of them before a test compares any.
        juce::AudioBuffer<float> buffer (channels, samples);

        // Each channel gets its own small ramp that repeats every 7 samples: channel 0 climbs to
        // 0.00006, channel 1 to 0.00012. Exact comparisons therefore notice swapped channels, and
        // the ramp stays well below the peaks that decide whether recording starts.
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, start + (float) (c + 1) * 1.0e-5f * (float) (i % 7));

        // The peak sits in channel 0 only, so a mono block has it too, and in the middle, so
        // storing from the peak instead of from the block's first sample would show.
        buffer.setSample (0, samples / 2, peak);
        return buffer;
    }

    // Returns an empty buffer if the file can't be read as WAV, and then leaves sampleRate and
    // bits as the caller set them.
    juce::AudioBuffer<float> readWav (const juce::File& file, double& sampleRate, int& bits)
    {
        juce::WavAudioFormat wav;
        // The reader takes over the released stream. Passing true also has the stream deleted when
        // no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

        if (reader == nullptr)
            return {};

        sampleRate = reader->sampleRate;
        bits = (int) reader->bitsPerSample;
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
        return buffer;
    }

    /** The value a sample has after being stored as 16-bit PCM, within the converters' rounding. */
    float quantised16 (float x)
    {
        // 16-bit samples run from -32768 to 32767, so the top is one step short of 1.0: 1.5
        // becomes 32767/32768, about 0.99997. Nothing is rounded here, so callers must allow a
        // tolerance.
        return juce::jlimit (-1.0f, 32767.0f / 32768.0f, x);
    }

    // Every test gets a new fixture object, and with it an InputCapture that has been neither
    // prepared nor armed.
    struct CaptureFixture : public ::testing::Test
    {
        void SetUp() override
        {
            // Files on disk outlive the fixture object. Tests that count captures or expect a
            // particular number in a name depend on starting without the files of earlier tests.
            AudioCache::getAudioCacheFolder().deleteRecursively();
        }

        // The number of inputs is passed separately from the block, so a test with a mono or
        // four-channel block has to give it explicitly.
        void process (const juce::AudioBuffer<float>& block, int inputs = 2)
        {
            capture.process (block, inputs);
        }

        InputCapture capture;
    };
} // namespace

TEST_F (CaptureFixture, ABlockAtTheThresholdStartsTheRecordingAndIsStoredFirst)
{
    capture.prepare (48000.0);
    capture.startListening();

    EXPECT_EQ (capture.getRecordingLevel(), 0.0f);

    // Just under the threshold the level is still reported, but nothing is stored and the capture
    // keeps waiting.
    process (blockWithPeak (2, 64, 0.0019f));
    EXPECT_TRUE (capture.isWaitingForSound());
    EXPECT_EQ (capture.getRecordedSampleCount(), 0);
    EXPECT_EQ (capture.getRecordingLevel(), 0.0019f);

    // 0.002 itself counts as sound, so the comparison includes the threshold. With the 0.0019
    // above, this pins the limit from both sides.
    const auto loud = blockWithPeak (2, 64, 0.002f);
    process (loud);
    EXPECT_FALSE (capture.isWaitingForSound());
    EXPECT_TRUE (capture.isListening());
    EXPECT_EQ (capture.getRecordedSampleCount(), 64);

    const auto [recording, rate] = capture.copyRecording();
    ASSERT_EQ (recording.getNumSamples(), 64);
    EXPECT_EQ (rate, 48000.0);

    // Exact equality holds because the capture keeps floats; the conversion to 16 bits comes only
    // with the file. The first sample stored is the block's first, not the peak at index 32.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (recording.getSample (c, i), loud.getSample (c, i));

    // Quieter blocks after the start are recorded too.
    process (blockWithPeak (2, 32, 0.0001f));
    // 64 + 32 samples: the threshold decides only when recording starts and does not gate what
    // follows.
    EXPECT_EQ (capture.getRecordedSampleCount(), 96);
}

TEST_F (CaptureFixture, MonoIsCopiedToBothChannelsAndOnlyTheFirstTwoInputsAreRecorded)
{
    capture.prepare (48000.0);

    capture.startListening();
    // The block really has one channel, so the second recorded channel can only come from a copy
    // of the first.
    const auto mono = blockWithPeak (1, 100, 0.5f);
    process (mono, 1);

    auto recording = capture.copyRecording().samples;
    ASSERT_EQ (recording.getNumSamples(), 100);

    for (int i = 0; i < 100; ++i)
    {
        ASSERT_EQ (recording.getSample (0, i), mono.getSample (0, i));
        ASSERT_EQ (recording.getSample (1, i), mono.getSample (0, i));
    }

    // Arming again empties the recording, so the four-channel block lands at index 0 and can be
    // compared without an offset.
    capture.startListening();
    auto four = blockWithPeak (4, 100, 0.25f);
    four.setSample (2, 10, 0.9f); // louder, but channels 2 and 3 are not listened to
    four.setSample (3, 11, -0.95f);
    process (four, 4);

    // If channels 2 and 3 took part in the level, this would read 0.95 instead of 0.25.
    EXPECT_EQ (capture.getRecordingLevel(), 0.25f);
    recording = capture.copyRecording().samples;
    ASSERT_EQ (recording.getNumChannels(), 2);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ (recording.getSample (c, i), four.getSample (c, i));
}

TEST_F (CaptureFixture, TheBufferHoldsSixtySecondsAndABlockCrossingTheEndContributesWhatFits)
{
    capture.prepare (100.0); // 6000 samples of capacity, once armed
    capture.startListening();
    ASSERT_EQ (capture.getCapacity(), 6000);

    // 11 blocks of 512 make 5632 samples, which leaves room for 368 of the 6000.
    for (int block = 0; block < 11; ++block)
        process (blockWithPeak (2, 512, 0.5f));

    EXPECT_EQ (capture.getRecordedSampleCount(), 5632);
    EXPECT_TRUE (capture.isListening());

    // The different start value sets this block apart from the eleven before it, so the check of
    // the last stored sample can't pass on older data.
    const auto last = blockWithPeak (2, 512, 0.75f, 0.125f);
    process (last); // 368 of its 512 samples fit

    EXPECT_EQ (capture.getRecordedSampleCount(), 6000);
    EXPECT_EQ (capture.getCaptureWritePosition(), 6000);
    EXPECT_FALSE (capture.isListening()); // complete

    const auto recording = capture.copyRecording().samples;
    // The block begins at position 5632, so its sample 367 lands at 5999, the last position there
    // is.
    EXPECT_EQ (recording.getSample (0, 5999), last.getSample (0, 367));

    // A full capture has stopped listening, so a further block neither wraps round to the
    // beginning nor writes past the end.
    process (blockWithPeak (2, 512, 0.5f));
    EXPECT_EQ (capture.getRecordedSampleCount(), 6000);
}

TEST_F (CaptureFixture, StartingAgainDiscardsTheRecordingAndTheLevelOutlivesStop)
{
    capture.prepare (48000.0);
    capture.startListening();
    process (blockWithPeak (2, 128, 0.5f));
    ASSERT_EQ (capture.getRecordedSampleCount(), 128);

    // No stop is needed in between: arming drops the 128 samples and goes back to waiting for
    // sound.
    capture.startListening();
    EXPECT_EQ (capture.getRecordedSampleCount(), 0);
    EXPECT_TRUE (capture.isWaitingForSound());
    EXPECT_EQ (capture.copyRecording().samples.getNumSamples(), 0);

    process (blockWithPeak (2, 16, 0.25f));
    // Stopping keeps both the 16 samples and the last level; only the next arming discards the
    // recording.
    capture.stopListening();
    EXPECT_FALSE (capture.isListening());
    EXPECT_FALSE (capture.isWaitingForSound());
    EXPECT_EQ (capture.getRecordingLevel(), 0.25f);

    process (blockWithPeak (2, 16, 0.75f)); // not listening: nothing changes
    EXPECT_EQ (capture.getRecordingLevel(), 0.25f);
    EXPECT_EQ (capture.getRecordedSampleCount(), 16);
}

TEST_F (CaptureFixture, WithoutPrepareNothingIsCapturedAndTheCaptureStaysArmed)
{
    // Without a sample rate there is no capacity to record into. The block must then be dropped
    // without ending the armed state, so that a later prepare can still give the capture its
    // storage.
    capture.startListening();
    process (blockWithPeak (2, 64, 0.5f));

    EXPECT_TRUE (capture.isListening());
    EXPECT_EQ (capture.getRecordedSampleCount(), 0);
    // With nothing recorded, the write has to report failure and must not leave an empty file
    // behind.
    EXPECT_FALSE (capture.writeCaptureToWav (AudioCache::getAudioCacheFolder().getChildFile ("none.wav")));
    EXPECT_FALSE (AudioCache::getAudioCacheFolder().getChildFile ("none.wav").exists());
}

TEST_F (CaptureFixture, TheCaptureStepNeverAllocatesOrWaitsForTheLock)
{
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation hooks are not built into sanitizer builds";

    capture.prepare (48000.0);
    capture.startListening();
    // Building a block allocates, so it is done before the counter starts. The inner scope
    // likewise ends the count before the thread further down is created.
    const auto block = blockWithPeak (2, 512, 0.5f);

    {
        const ScopedAllocationCounter counter;

        for (int i = 0; i < 100; ++i)
            process (block);

        EXPECT_EQ (counter.getCount(), 0u);
    }

    // 100 blocks of 512 were really stored. Without this check, a step that skipped every block
    // would also show no allocations.
    EXPECT_EQ (capture.getRecordedSampleCount(), 51200);

    // The lock is re-entrant, so a try from this same thread would succeed and prove nothing; that
    // is why the block is processed on a second thread.
    const juce::ScopedLock held (capture.getAudioLock()); // this thread holds it: a try-lock from another thread fails
    std::thread audio ([&] { process (block); });
    // If the capture step waited for the lock, this join would never return, because the lock is
    // released only at the end of the test.
    audio.join();
    EXPECT_EQ (capture.getRecordedSampleCount(), 51200); // skipped, not waited for
}

TEST_F (CaptureFixture, TheAudioThreadNeitherAllocatesNorFreesWhileTheStorageComesAndGoes)
{
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation hooks are not built into sanitizer builds";

    VelmoGeneratorProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    auto alive = std::make_shared<std::atomic<bool>> (true);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<size_t> allocations { 0 }, frees { 0 };

    // A host's audio thread, playing all along.
    std::thread audio ([&] {
        // The block and the MIDI buffer are built before the counter, so that only the work inside
        // the loop is counted.
        auto block = blockWithPeak (2, 256, 0.5f);
        juce::MidiBuffer midi;
        const ScopedAllocationCounter counter;

        while (! stop.load())
        {
            processor.processBlock (block, midi);
            ++blocks;
        }

        // The counter lives on this thread's stack, so its totals are copied to the atomics before
        // the thread ends and are read only after the join.
        allocations = counter.getCount();
        frees = counter.getFreeCount();
    });

    // Waits for four more finished blocks. The first of them may already have been running when
    // the wait began, but the other three start after it, so they see whatever the calling thread
    // has just changed.
    const auto letItPlay = [&] {
        for (const auto target = blocks.load() + 4; blocks.load() < target;)
            std::this_thread::yield();
    };

    // The message and host threads allocate, swap and free the storage meanwhile.
    for (const auto rate : { 48000.0, 96000.0, 44100.0 })
    {
        // First half of a round: record, stop and have the file written, after which the storage
        // must be gone while the audio thread keeps playing.
        processor.startListening();
        letItPlay();
        processor.stopListening();
        letItPlay(); // a block already in the capture step as it stopped has been stored

        RecordingCompletion done;
        CaptureFileJob::getRecordedAudioFile (processor, done.get(), alive);
        ASSERT_TRUE (done.waitFor());
        EXPECT_TRUE (done.value().isObject());
        EXPECT_EQ (processor.getCapture().getCapacity(), 0);

        // Second half: the storage is replaced at a new rate while armed, released, and prepared
        // again, with blocks played between the steps so that the audio thread meets each state.
        processor.startListening();
        letItPlay();
        processor.prepareToPlay (rate, 256);
        letItPlay();
        processor.releaseResources();
        letItPlay();
        processor.prepareToPlay (rate, 256);
        processor.stopListening();
        letItPlay();
    }

    stop = true;
    audio.join();

    EXPECT_EQ (allocations.load(), 0u);
    EXPECT_EQ (frees.load(), 0u);
}

TEST_F (CaptureFixture, CopyingTheRecordingAllocatesBeforeTakingTheLock)
{
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation hooks are not built into sanitizer builds";

    capture.prepare (48000.0);
    capture.startListening();

    for (int i = 0; i < 100; ++i)
        process (blockWithPeak (2, 512, 0.5f));

    // The optional lets the count begin after the recording has been made and end before the
    // expectations, which may allocate themselves. It also has to be declared before the hook that
    // reads it.
    std::optional<ScopedAllocationCounter> counter;
    size_t allocationsBeforeTheLock = 0;
    // The hook notes how many allocations copyRecording has made by the time it is called. If the
    // total is still the same at the end, nothing was allocated from that point on.
    capture.whileHoldingLock = [&] { allocationsBeforeTheLock = counter->getCount(); };

    counter.emplace();
    const auto recording = capture.copyRecording();
    const auto allocations = counter->getCount();
    counter.reset();
    // The hook refers to local variables, while the capture belongs to the fixture and outlives
    // them.
    capture.whileHoldingLock = nullptr;

    EXPECT_EQ (recording.samples.getNumSamples(), 51200);
    // At least one allocation shows that the counter works and that the copy's buffer existed
    // before the hook ran. Otherwise two zeros would satisfy the next check.
    EXPECT_GE (allocationsBeforeTheLock, 1u);
    EXPECT_EQ (allocations, allocationsBeforeTheLock) << "allocated while the audio thread was locked out";
}

TEST_F (CaptureFixture, TheWavFileHoldsTheCaptureAsSixteenBitStereo)
{
    capture.prepare (44100.0);
    capture.startListening();

    juce::AudioBuffer<float> block (2, 1000);

    for (int i = 0; i < 1000; ++i)
    {
        // The channels differ in shape and level, so swapped or duplicated channels fail the
        // comparison.
        block.setSample (0, i, 0.8f * std::sin ((float) i * 0.05f));
        block.setSample (1, i, 0.3f * std::cos ((float) i * 0.11f));
    }

    block.setSample (0, 500, 1.5f); // beyond full scale: clipped
    process (block);

    const auto file = AudioCache::getAudioCacheFolder().getChildFile ("capture-test.wav");
    ASSERT_TRUE (capture.writeCaptureToWav (file));

    double rate = 0.0;
    int bits = 0;
    const auto read = readWav (file, rate, bits);

    EXPECT_EQ (rate, 44100.0);
    EXPECT_EQ (bits, 16);
    ASSERT_EQ (read.getNumChannels(), 2);
    ASSERT_EQ (read.getNumSamples(), 1000);

    // One 16-bit step of tolerance covers the rounding in either direction. Sample 500 of channel
    // 0 is expected at 32767/32768, the clipped value of 1.5.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; ++i)
            ASSERT_NEAR (read.getSample (c, i), quantised16 (block.getSample (c, i)), 1.0f / 32768.0f)
                << "channel " << c << " sample " << i;

    // No metadata chunks: the format and data chunks (and the writer's padding), then the samples.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const auto text = juce::String::createStringFromData (bytes.getData(), 200);

    for (const auto* chunk : { "LIST", "bext", "smpl", "inst", "cue ", "acid", "iXML" })
        EXPECT_FALSE (text.contains (chunk)) << chunk;

    // 1000 frames of two channels at two bytes each are 4000 bytes. The lower bound adds the 44
    // bytes of a plain WAV header; the upper one leaves 156 bytes more for padding.
    EXPECT_GE (file.getSize(), 44 + 1000 * 4);
    EXPECT_LE (file.getSize(), 200 + 1000 * 4);
}

TEST_F (CaptureFixture, WritingFailsCleanlyWithoutRateOrSpace)
{
    const auto file = AudioCache::getAudioCacheFolder().getChildFile ("fails.wav");

    capture.prepare (0.0);
    capture.startListening();
    process (blockWithPeak (2, 64, 0.5f));
    EXPECT_FALSE (capture.writeCaptureToWav (file)); // sample rate 0: no capacity, nothing recorded
    EXPECT_FALSE (file.exists());

    // A full disk: the write stops part-way and no half-written file is left.
    capture.prepare (48000.0);
    capture.startListening();

    // 40 blocks of 512 frames at 4 bytes each need 81920 bytes, five times the limit set below, so
    // the write fails after some data has already gone out.
    for (int i = 0; i < 40; ++i)
        process (blockWithPeak (2, 512, 0.5f));

    // The limit lasts only as long as this lambda, so it is lifted before the checks and whatever
    // they may print.
    const auto written = [&] {
        const ScopedFileSizeLimit limit (16384);
        return capture.writeCaptureToWav (file);
    }();

    EXPECT_FALSE (written);
    EXPECT_FALSE (file.exists());
}

//==============================================================================
// The two native functions that hand a file to the page.

namespace
{
    // Malformed text is reported without ending the test, since the ASSERT macros can't be used in
    // a function that returns a value. The caller gets whatever was decoded.
    juce::MemoryBlock decodeBase64 (const juce::String& text)
    {
        juce::MemoryOutputStream out;
        EXPECT_TRUE (juce::Base64::convertFromBase64 (out, text));
        return out.getMemoryBlock();
    }
} // namespace

TEST_F (CaptureFixture, RecordedFileIsAnsweredWithItsBytesInBase64)
{
    VelmoGeneratorProcessor processor;
    auto alive = std::make_shared<std::atomic<bool>> (true);

    RecordingCompletion nothingYet;
    CaptureFileJob::getRecordedAudioFile (processor, nothingYet.get(), alive);
    EXPECT_EQ (nothingYet.calls(), 1); // nothing recorded: null at once
    EXPECT_TRUE (nothingYet.value().isVoid());
    // The fixture deleted the folder, so it was the request itself that created it, even though
    // there was nothing to put in it.
    EXPECT_TRUE (AudioCache::getAudioCacheFolder().isDirectory());

    processor.prepareToPlay (48000.0, 512);
    processor.startListening();
    auto block = blockWithPeak (2, 512, 0.5f);
    juce::MidiBuffer midi;

    for (int i = 0; i < 20; ++i)
        processor.processBlock (block, midi);

    // Both requests are made before either has been waited for, so the two files have to get
    // different names even when the jobs overlap.
    RecordingCompletion first, second;
    CaptureFileJob::getRecordedAudioFile (processor, first.get(), alive);
    CaptureFileJob::getRecordedAudioFile (processor, second.get(), alive);

    ASSERT_TRUE (first.waitFor());
    ASSERT_TRUE (second.waitFor());
    EXPECT_TRUE (first.onMessageThread());

    const auto& answer = second.value();
    const juce::File file (answer.getProperty ("path", {}).toString());
    const auto name = answer.getProperty ("name", {}).toString();

    // "Capture-YYYYMMDD-HHMMSS.wav", or "-2.wav" at the end for the second of the same second.
    EXPECT_TRUE (name.startsWith ("Capture-") && name.endsWith (".wav") && (name.length() == 27 || name.length() == 29)) << name;
    // Cuts off the 8 characters of the prefix and the 4 of the extension. What remains is 15
    // characters of date and time, or 17 with the "-2".
    EXPECT_TRUE (name.substring (8, name.length() - 4).containsOnly ("0123456789-")) << name;
    EXPECT_EQ (file.getFileName(), name);
    EXPECT_EQ (file.getParentDirectory(), AudioCache::getAudioCacheFolder());
    // The cast in the next check would convert other number types as well, so the stored type
    // needs a check of its own.
    EXPECT_TRUE (answer.getProperty ("size", {}).isInt64());
    EXPECT_EQ ((juce::int64) answer.getProperty ("size", {}), file.getSize());

    juce::MemoryBlock onDisk;
    ASSERT_TRUE (file.loadFileAsData (onDisk));
    EXPECT_EQ (decodeBase64 (answer.getProperty ("base64", {}).toString()), onDisk);

    // The object keeps its keys in this order.
    const auto* object = answer.getDynamicObject();
    ASSERT_NE (object, nullptr);
    juce::StringArray keys;

    for (const auto& property : object->getProperties())
        keys.add (property.name.toString());

    // The comparison depends on order, so adding a property in another place fails here even if
    // the set of keys is the same.
    EXPECT_EQ (keys, juce::StringArray ({ "path", "name", "size", "base64" }));

    // Two calls, in the same second or not, write two files.
    EXPECT_NE (first.value().getProperty ("name", {}), answer.getProperty ("name", {}));
    EXPECT_EQ (AudioCache::getAudioCacheFolder().findChildFiles (juce::File::findFiles, false, "Capture-*.wav").size(), 2);
    // No block was played between the two requests, so both files hold the same 10240 samples
    // although the capture was still listening.
    EXPECT_EQ (juce::File (first.value().getProperty ("path", {}).toString()).getSize(), file.getSize());

    EXPECT_TRUE (processor.getCapture().isListening()); // writing does not stop the capture
}

TEST_F (CaptureFixture, StorageIsHeldOnlyWhileACaptureNeedsIt)
{
    VelmoGeneratorProcessor processor;
    auto alive = std::make_shared<std::atomic<bool>> (true);
    const auto loud = blockWithPeak (2, 512, 0.5f);
    juce::MidiBuffer midi;
    std::vector<juce::var> files;

    // processBlock works on its buffer in place, so each call gets a fresh copy and the loud block
    // stays loud for the later steps.
    const auto play = [&] {
        auto block = loud;
        processor.processBlock (block, midi);
    };

    // A failed ASSERT leaves only this lambda, not the test. The count of files after the loop is
    // what notices a delivery that never came.
    const auto deliver = [&] {
        RecordingCompletion done;
        CaptureFileJob::getRecordedAudioFile (processor, done.get(), alive);
        ASSERT_TRUE (done.waitFor());
        files.push_back (done.value());
    };

    struct Step
    {
        const char* what;
        std::function<void()> action;
        int capacity; // of the storage held afterwards; 0: none
    };

    // Each step starts from the state the previous one left, so their order matters. Arming is
    // what brings the storage, 48000 * 60 = 2880000 samples at 48 kHz, and preparing again while
    // armed resizes it. After a stop it stays until the file is written, unless nothing was
    // recorded or the processor is prepared or released first.
    const Step steps[] = {
        { "built", [] {}, 0 },
        { "prepared at 48 kHz", [&] { processor.prepareToPlay (48000.0, 512); }, 0 },
        { "playing, not capturing", play, 0 },
        { "armed", [&] { processor.startListening(); }, 48000 * 60 },
        { "prepared at 44.1 kHz while armed", [&] { processor.prepareToPlay (44100.0, 512); }, 44100 * 60 },
        { "recording", play, 44100 * 60 },
        { "stopped", [&] { processor.stopListening(); }, 44100 * 60 },
        { "its file written", deliver, 0 },
        { "its file asked for again", deliver, 0 },
        { "armed again", [&] { processor.startListening(); }, 44100 * 60 },
        { "stopped before any sound", [&] { processor.stopListening(); }, 0 },
        { "armed, then released", [&] { processor.startListening(); processor.releaseResources(); }, 0 },
        { "prepared while still armed", [&] { processor.prepareToPlay (48000.0, 512); }, 48000 * 60 },
        { "recording, stopped, then prepared", [&] { play(); processor.stopListening(); processor.prepareToPlay (48000.0, 512); }, 0 },
        { "armed and released again", [&] { processor.startListening(); play(); processor.releaseResources(); }, 0 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        step.action();
        EXPECT_EQ (processor.getCapture().getCapacity(), step.capacity);
        // The channel count must follow the storage: two while it is held and none once it is
        // gone.
        EXPECT_EQ (processor.getCapture().getNumBufferChannels(), step.capacity > 0 ? 2 : 0);
    }

    // The page got the same recording twice, in two files.
    ASSERT_EQ (files.size(), 2u);
    EXPECT_NE (files[0].getProperty ("name", {}), files[1].getProperty ("name", {}));
    // The second file was asked for when no storage was held any more, yet it carries the same
    // bytes.
    EXPECT_EQ (files[0].getProperty ("base64", {}), files[1].getProperty ("base64", {}));
    double rate = 0.0;
    int bits = 0;
    // One block of 512 was recorded after the change to 44.1 kHz, so the file must carry that rate
    // and not the 48 kHz prepared first.
    EXPECT_EQ (readWav (juce::File (files[1].getProperty ("path", {}).toString()), rate, bits).getNumSamples(), 512);
    EXPECT_EQ (rate, 44100.0);
}

TEST_F (CaptureFixture, ACaptureStartedRightAfterArmingKeepsItsFirstBlock)
{
    VelmoGeneratorProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    juce::MidiBuffer midi;

    // Long idle: the host plays, nothing is captured and no storage is held.
    for (int i = 0; i < 100; ++i)
    {
        auto idle = blockWithPeak (2, 256, 0.5f);
        processor.processBlock (idle, midi);
    }

    processor.startListening();
    // Peak and start value both differ from the idle blocks, so a recording that contained one of
    // those would not match. The original is kept for the comparison because processBlock may
    // change the copy.
    const auto first = blockWithPeak (2, 256, 0.25f, 0.0625f);
    auto block = first;
    processor.processBlock (block, midi);

    ASSERT_EQ (processor.getCapture().getRecordedSampleCount(), 256);
    const auto recording = processor.getCapture().copyRecording().samples;
    ASSERT_EQ (recording.getNumSamples(), 256);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (recording.getSample (c, i), first.getSample (c, i)) << "channel " << c << " sample " << i;
}

TEST_F (CaptureFixture, Base64TextMatchesTheFrameworksEncoder)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    juce::Random random (42);

    // The sizes cover all three remainders of a division by 3, which decide the padding, both for
    // tiny inputs and for large ones: 1000 leaves 1 and 65537 leaves 2.
    for (const auto size : { 0, 1, 2, 3, 4, 5, 57, 1000, 65537 })
    {
        juce::MemoryBlock bytes ((size_t) size);
        random.fillBitsRandomly (bytes.getData(), bytes.getSize());

        const auto ours = CaptureFileJob::encodeBase64 (bytes.getData(), bytes.getSize());
        EXPECT_EQ (ours, juce::Base64::toBase64 (bytes.getData(), bytes.getSize())) << size << " bytes";
        const auto decoded = decodeBase64 (ours);
        ASSERT_EQ (decoded.getSize(), bytes.getSize()) << size << " bytes";

        // An empty block holds no buffer, and comparing two of them hands memcmp a null pointer.
        if (size > 0)
        {
            EXPECT_EQ (decoded, bytes) << size << " bytes";
        }
    }

    // Two bytes fill three characters and need one "=", while a single byte fills two and needs
    // two. These fixed answers don't depend on the framework's encoder.
    EXPECT_EQ (CaptureFileJob::encodeBase64 ("Ma", 2), "TWE=");
    EXPECT_EQ (CaptureFileJob::encodeBase64 ("M", 1), "TQ==");
}

TEST_F (CaptureFixture, CaptureNamesFollowTheLocalTimeAndAreNeverTakenTwice)
{
    // The last argument makes this local time, so the expected name is the same in every time
    // zone.
    const juce::Time time (2026, 5, 29, 0, 45, 54, 0, true); // June (months count from 0)
    EXPECT_EQ (CaptureFileJob::makeCaptureName (time), "Capture-20260629-004554.wav");

    // Within one second, whoever comes next (another instance, another process) gets the next number.
    const auto folder = AudioCache::getAudioCacheFolder();
    // Number 2 is taken in advance by a file this code did not create, so the numbering has to
    // look at the folder and can't rely on its own count.
    ASSERT_TRUE (folder.getChildFile ("Capture-20260629-004554-2.wav").replaceWithText ("another process's"));

    const char* const expected[] = { "Capture-20260629-004554.wav", "Capture-20260629-004554-3.wav", "Capture-20260629-004554-4.wav" };

    for (const auto* name : expected)
    {
        // The call creates an empty file, and that is what claims the name: the next round finds
        // it there and moves on, from the plain name to -3 (since -2 is taken) and then to -4.
        const auto file = CaptureFileJob::createCaptureFile (folder, time);
        ASSERT_TRUE (file.has_value());
        EXPECT_EQ (file->getFileName(), name);
        EXPECT_TRUE (file->existsAsFile());
        EXPECT_EQ (file->getSize(), 0);
    }

    // The file that was already there must be passed over, not emptied or replaced.
    EXPECT_EQ (folder.getChildFile ("Capture-20260629-004554-2.wav").loadFileAsString(), "another process's");

    // A folder that refuses new files gives none, at once.
    EXPECT_FALSE (CaptureFileJob::createCaptureFile (folder.getChildFile ("missing"), time).has_value());
}

TEST_F (CaptureFixture, AFileClaimedForACaptureIsReplacedWholeAndItsNameIsNeverFree)
{
    capture.prepare (48000.0);
    capture.startListening();
    process (blockWithPeak (2, 256, 0.5f));

    const auto folder = AudioCache::getAudioCacheFolder();
    const auto file = folder.getChildFile ("claimed.wav");
    // 400000 bytes of old text, far more than the new file needs. If the write only overwrote the
    // beginning, the size check further down would fail.
    ASSERT_TRUE (file.replaceWithText (juce::String::repeatedString ("old ", 100000)));

    // Someone else looking for a free name while the file is written must never find this one free.
    std::atomic<bool> writing { true };
    std::atomic<int> timesMissing { 0 };
    // Asks over and over whether the name exists, for as long as the write lasts. Deleting the old
    // file before putting the new one in place could be caught here as a miss.
    std::thread watcher ([&] {
        while (writing.load())
            if (::access (file.getFullPathName().toRawUTF8(), F_OK) != 0)
                ++timesMissing;
    });

    const auto written = capture.writeCaptureToWav (file);
    writing = false;
    // The watcher uses local variables by reference, so it is joined before any ASSERT can leave
    // the test.
    watcher.join();

    ASSERT_TRUE (written);
    EXPECT_EQ (timesMissing.load(), 0) << "the name was free for a moment";

    double rate = 0.0;
    int bits = 0;
    EXPECT_EQ (readWav (file, rate, bits).getNumSamples(), 256);
    // 256 frames take 1024 bytes, so with the header the file must stay below 1224, and nothing of
    // the old text can remain.
    EXPECT_LT (file.getSize(), 200 + 256 * 4);

    // Partial files used on the way to the final name must be gone once the write has succeeded.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false))
        EXPECT_FALSE (FileDownload::isPartialFileName (entry.getFile().getFileName())) << "left behind: " << entry.getFile().getFileName();
}

TEST_F (CaptureFixture, LoadCapturedFileRefusesUnsafeNamesEvenWhenSuchAFileExists)
{
    const auto cache = AudioCache::getAudioCacheFolder();
    // This file and the ones below really exist, so the refusals of their paths can't be explained
    // by a file that isn't there.
    const auto outside = cache.getParentDirectory().getChildFile ("outside.wav");
    ASSERT_TRUE (outside.replaceWithText ("secret"));
    ASSERT_TRUE (cache.getChildFile ("sub").createDirectory());
    ASSERT_TRUE (cache.getChildFile ("sub/inner.wav").replaceWithText ("inner"));
    ASSERT_TRUE (cache.getChildFile ("a..b.wav").replaceWithText ("dots"));
    ASSERT_TRUE (cache.getChildFile ("ok.wav").replaceWithText ("fine"));

    auto alive = std::make_shared<std::atomic<bool>> (true);

    // Covers paths that leave the folder or enter a subfolder, both kinds of separator, two dots
    // inside a plain name, an absolute path, a missing file, a directory, an empty name and values
    // that aren't strings. An array is refused even when its only element is a valid name.
    const juce::var refused[] = {
        juce::var ("../outside.wav"),
        juce::var ("sub/inner.wav"),
        juce::var ("sub\\inner.wav"),
        juce::var ("a..b.wav"),
        juce::var (outside.getFullPathName()),
        juce::var ("missing.wav"),
        juce::var ("sub"),
        juce::var (""),
        juce::var (42),
        juce::var (juce::Array<juce::var> { "ok.wav" }),
        juce::var(),
    };

    for (const auto& name : refused)
    {
        RecordingCompletion done;
        CaptureFileJob::loadCapturedFile ({ name }, done.get(), alive);
        // No messages are pumped between the call and this check, so a refusal has to be answered
        // before loadCapturedFile returns.
        EXPECT_EQ (done.calls(), 1) << name.toString(); // at once
        EXPECT_TRUE (done.value().isVoid()) << name.toString();
    }

    // A call without any arguments must also be answered, or the page would wait for ever.
    RecordingCompletion none;
    CaptureFileJob::loadCapturedFile ({}, none.get(), alive);
    EXPECT_EQ (none.calls(), 1);

    RecordingCompletion ok;
    // An accepted name is read by a worker, so unlike the refusals its answer has to be waited
    // for.
    CaptureFileJob::loadCapturedFile ({ "ok.wav" }, ok.get(), alive);
    ASSERT_TRUE (ok.waitFor());
    EXPECT_EQ (ok.value().getProperty ("name", {}).toString(), "ok.wav");
    EXPECT_EQ (decodeBase64 (ok.value().getProperty ("base64", {}).toString()).toString(), "fine");
}

TEST_F (CaptureFixture, AnswerIsNeverDeliveredAfterTheEditorClosed)
{
    const auto file = AudioCache::getAudioCacheFolder().getChildFile ("large.wav");
    juce::MemoryBlock bytes;
    // 16 MiB of zeros keep the worker busy long enough for the flag to be cleared before it has an
    // answer to deliver.
    bytes.setSize (16 * 1024 * 1024, true);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));

    auto alive = std::make_shared<std::atomic<bool>> (true);
    RecordingCompletion done;
    CaptureFileJob::loadCapturedFile ({ "large.wav" }, done.get(), alive);
    EXPECT_EQ (AsyncWork::runningWorkerCount(), 1);

    alive->store (false); // the editor is gone while the worker reads and encodes

    // Waits for the worker and for any job it queued, since checking the calls earlier would pass
    // merely because the answer was still on its way.
    EXPECT_TRUE (TestEnvironment::pumpUntil ([] { return AsyncWork::runningWorkerCount() == 0
                                                      && AsyncWork::pendingWebViewJobs() == 0; }, 10000));
    // A little more pumping gives a late delivery the chance to show up before the count is
    // checked.
    TestEnvironment::pump (100);
    EXPECT_EQ (done.calls(), 0);
}
