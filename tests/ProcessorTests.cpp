/*
 * Drives a VelmoGeneratorProcessor directly, as a host would: set a layout or play head, prepare,
 * process blocks, then read back the audio, tempo, capture and change state. FakePlayHead supplies
 * the transport, makeLayout the bus arrangements and makeRamp audio whose samples are all
 * non-zero. The instance tests cover state that processors share, namely the claimed ids and the
 * worker group, so they must leave both usable for later tests. The real-time tests count
 * allocations around processBlock and hold the capture's lock from another thread. Where a play
 * head is a local variable, it is detached before the test ends.
 */
#include "common/AsyncWork.h"
#include "processor/InstanceIdRegistry.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

namespace
{
    struct FakePlayHead final : public juce::AudioPlayHead
    {
        // There are two ways to have no tempo: no position at all when reportsPosition is false,
        // or a position whose bpm is empty. The tempo test uses both.
        juce::Optional<PositionInfo> getPosition() const override
        {
            if (! reportsPosition)
                return {};

            PositionInfo info;
            info.setBpm (bpm);
            info.setIsPlaying (playing);
            return info;
        }

        bool reportsPosition = true, playing = false;
        juce::Optional<double> bpm;
    };

    using Layout = juce::AudioProcessor::BusesLayout;

    // Puts one bus on each side; passing the disabled set gives that side a bus without channels.
    Layout makeLayout (const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
    {
        Layout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        return layout;
    }

    // Sample i is 0.001 * (i + 1), negated on each channel but the first: sample 0 is 0.001 and
    // sample 63 is 0.064. No sample is zero, so cleared audio can be told from passed audio, and
    // the sign shows when the first two channels are mixed up.
    juce::AudioBuffer<float> makeRamp (int channels, int samples)
    {
        juce::AudioBuffer<float> buffer (channels, samples);

        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, 0.001f * (float) (i + 1) * (c == 0 ? 1.0f : -1.0f));

        return buffer;
    }
} // namespace

TEST (ProcessorIdentity, ReportsTheProductAndItsFixedAnswers)
{
    VelmoGeneratorProcessor processor;

    EXPECT_EQ (processor.getName(), "Loomwave Beta");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "Default");      // hosts list programs by name
    EXPECT_DOUBLE_EQ (processor.getTailLengthSeconds(), 2.0); // not FL Studio

    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    // The default layout, before a host has asked for another, is stereo in and stereo out.
    EXPECT_EQ (processor.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 2);
}

TEST (ProcessorLayouts, AcceptsMonoOrStereoPairsExceptStereoIntoMono)
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto disabled = juce::AudioChannelSet::disabled();

    struct Row
    {
        juce::AudioChannelSet in, out;
        bool supported;
    };

    // Both sides must be enabled and have one or two channels, and the output may not have fewer
    // than the input. Mono into stereo is therefore accepted and stereo into mono is not.
    const Row rows[] = {
        { mono, mono, true },
        { mono, stereo, true },
        { stereo, stereo, true },
        { stereo, mono, false },
        { disabled, stereo, false },
        { stereo, disabled, false },
        { juce::AudioChannelSet::createLCR(), stereo, false },
        { stereo, juce::AudioChannelSet::quadraphonic(), false },
    };

    VelmoGeneratorProcessor processor;

    for (const auto& row : rows)
        EXPECT_EQ (processor.isBusesLayoutSupported (makeLayout (row.in, row.out)), row.supported)
            << row.in.getDescription() << " -> " << row.out.getDescription();
}

TEST (ProcessorAudio, SilencesNonFiniteSamplesAndPassesTheRestBitForBit)
{
    VelmoGeneratorProcessor processor;
    processor.prepareToPlay (48000.0, 64);

    auto buffer = makeRamp (2, 64);
    // The bad samples sit on different channels and positions among good neighbours, so clearing a
    // whole channel or block would fail. The denormal is finite and must come through unchanged,
    // which rules out flushing it to zero.
    buffer.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample (1, 10, std::numeric_limits<float>::infinity());
    buffer.setSample (1, 11, -std::numeric_limits<float>::infinity());
    buffer.setSample (0, 20, std::numeric_limits<float>::denorm_min());

    // A deep copy taken before processing, since processBlock works in place and overwrites its
    // input.
    const auto original = buffer;
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    for (int c = 0; c < 2; ++c)
    {
        for (int i = 0; i < 64; ++i)
        {
            const auto before = original.getSample (c, i);
            const auto after = buffer.getSample (c, i);

            // Compares the bytes because == treats 0.0 and -0.0 as equal and would miss a changed
            // sign bit.
            if (std::isfinite (before))
                EXPECT_EQ (std::memcmp (&before, &after, sizeof (float)), 0) << "channel " << c << " sample " << i;
            else
                EXPECT_EQ (after, 0.0f) << "channel " << c << " sample " << i;
        }
    }
}

TEST (ProcessorAudio, ZeroSampleBlockOnlyClearsMidi)
{
    VelmoGeneratorProcessor processor;
    FakePlayHead head;
    // A tempo that would show up in getDawBpm if the empty block read the play head.
    head.bpm = 99.0;
    processor.setPlayHead (&head);
    processor.prepareToPlay (48000.0, 64);
    // Arms the capture, so the test can see that a block without samples leaves it waiting and
    // records no level.
    processor.startListening();

    juce::AudioBuffer<float> buffer (2, 0);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);

    processor.processBlock (buffer, midi);

    EXPECT_TRUE (midi.isEmpty());
    EXPECT_EQ (processor.getDawBpm(), 0.0f); // the play head was not asked
    EXPECT_TRUE (processor.getCapture().isWaitingForSound());
    EXPECT_EQ (processor.getRecordingLevel(), 0.0f);
    // The play head is declared after the processor and so is destroyed first; this keeps the
    // processor from holding a dangling pointer.
    processor.setPlayHead (nullptr);
}

TEST (ProcessorAudio, MonoInputClearsTheSecondOutputChannel)
{
    VelmoGeneratorProcessor processor;
    // The layout has to be in place before prepareToPlay, and the test can't go on if it is
    // refused.
    ASSERT_TRUE (processor.setBusesLayout (makeLayout (juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo())));
    processor.prepareToPlay (44100.0, 32);

    // Both channels are filled although only the first is input. The second stands for leftover
    // data in the host's buffer, which would be heard if it weren't cleared.
    auto buffer = makeRamp (2, 32);
    const auto original = buffer;
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    for (int i = 0; i < 32; ++i)
    {
        EXPECT_EQ (buffer.getSample (0, i), original.getSample (0, i));
        EXPECT_EQ (buffer.getSample (1, i), 0.0f);
    }
}

TEST (ProcessorTempo, FollowsThePlayHeadAndKeepsTheLastTempo)
{
    VelmoGeneratorProcessor processor;
    processor.prepareToPlay (48000.0, 16);
    FakePlayHead head;
    processor.setPlayHead (&head);

    juce::AudioBuffer<float> buffer (2, 16);
    buffer.clear();
    juce::MidiBuffer midi;

    struct Step
    {
        bool reports;
        std::optional<double> bpm;
        float expected;
    };

    // The steps run in order on one processor, so each expected value depends on those before it:
    // 128 set by the second step must survive five unusable reports until 92.5 replaces it. Both
    // tempos are exact as floats, so they can be compared with EXPECT_EQ.
    const Step steps[] = {
        { true, std::nullopt, 0.0f },
        { true, 128.0, 128.0f },
        { true, std::nullopt, 128.0f },  // no tempo reported: kept
        { false, std::nullopt, 128.0f }, // no position at all: kept
        { true, 0.0, 128.0f },           // not above 0: kept
        { true, -5.0, 128.0f },
        { true, std::numeric_limits<double>::infinity(), 128.0f },
        { true, 92.5, 92.5f },
    };

    for (const auto& step : steps)
    {
        head.reportsPosition = step.reports;
        // The table uses std::optional and the play head juce::Optional, so an empty value has to
        // be carried over by hand.
        head.bpm = step.bpm.has_value() ? juce::Optional<double> (*step.bpm) : juce::Optional<double>();
        processor.processBlock (buffer, midi);
        EXPECT_EQ (processor.getDawBpm(), step.expected);
    }

    processor.setPlayHead (nullptr);
}

TEST (ProcessorStateChanges, ChangesToWhatTheProjectKeepsAreAnnouncedAtMostOncePerIntervalAndTheHostsOwnAreNot)
{
    // The signal alone: the first change soon, then at most one per interval.
    StateChangeSignal signal;
    // takeDue is given the time in milliseconds and uses up the change when it returns true, so
    // the call at 1001 finds nothing left.
    EXPECT_FALSE (signal.takeDue (1000)) << "nothing changed";
    signal.markChanged();
    EXPECT_TRUE (signal.takeDue (1000));
    EXPECT_FALSE (signal.takeDue (1001));

    // The last announcement was at 1000, so marks at 1100, 1150 and so on, up to just before the
    // interval ends, are held back rather than lost.
    for (juce::uint32 t = 1100; t < 1000 + StateChangeSignal::minIntervalMs; t += 50)
    {
        signal.markChanged(); // a page typing fast
        EXPECT_FALSE (signal.takeDue (t)) << t;
    }

    // Exactly one interval after 1000 the held marks come out as a single announcement, and at
    // 5000 nothing is left to report.
    EXPECT_TRUE (signal.takeDue (1000 + StateChangeSignal::minIntervalMs)) << "the last of them, once";
    EXPECT_FALSE (signal.takeDue (5000));

    // What marks a change in a processor, and what does not.
    VelmoGeneratorProcessor processor;
    auto& changes = processor.getStateChanges();
    // Tells whether an action marks a change. Two distant times are tried because one alone could
    // fall within the interval after the last announcement and leave an old mark pending. For
    // example, after an announcement at 1000000, asking again at 1000000 would be too soon. The
    // result is read with isPending, so it doesn't depend on the clock.
    const auto changedBy = [&] (auto&& action) {
        changes.takeDue (0);
        changes.takeDue (1000000); // clears whatever was pending
        action();
        return changes.isPending();
    };

    EXPECT_TRUE (changedBy ([&] { processor.setWorkspaceState ("notes"); }));
    EXPECT_FALSE (changedBy ([&] { processor.setWorkspaceState ("notes"); })) << "the same text";
    EXPECT_FALSE (changedBy ([&] { processor.setWorkspaceState (juce::String::repeatedString ("x", 300000)); })) << "not stored";

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    EXPECT_FALSE (changedBy ([&] { processor.setStateInformation (saved.getData(), (int) saved.getSize()); })) << "the host's own restore";

    processor.prepareToPlay (48000.0, 16);
    FakePlayHead head;
    processor.setPlayHead (&head);
    juce::AudioBuffer<float> buffer (2, 16);
    buffer.clear();
    juce::MidiBuffer midi;

    // Processes one block with the given tempo and transport state and tells whether that block
    // marked a change.
    const auto tempo = [&] (double bpm, bool playing) {
        return changedBy ([&] {
            head.bpm = bpm;
            head.playing = playing;
            processor.processBlock (buffer, midi);
        });
    };

    // These calls build on each other. Going from no tempo to 120 while stopped counts, repeating
    // 120 doesn't, 121.5 while playing doesn't, and 90 after stopping does.
    EXPECT_TRUE (tempo (120.0, false)) << "the user set a tempo";
    EXPECT_FALSE (tempo (120.0, false)) << "the same tempo, block after block";
    EXPECT_FALSE (tempo (121.5, true)) << "a tempo ramp while playing";
    EXPECT_TRUE (tempo (90.0, false));
    processor.setPlayHead (nullptr);
}

TEST (ProcessorInstanceIds, LiveInstancesNeverShareAnIdAndDestroyingOneFreesIt)
{
    auto first = std::make_unique<VelmoGeneratorProcessor>();
    VelmoGeneratorProcessor second;

    // Copied as a value, because it is still needed after the instance it came from is destroyed.
    const auto firstId = first->getInstanceId();
    EXPECT_NE (firstId, second.getInstanceId());
    EXPECT_TRUE (InstanceIdRegistry::isClaimed (firstId));
    EXPECT_EQ (juce::StringArray::fromTokens (firstId, "-", "").size(), 5);
    // Five groups joined by four dashes make 36 characters, so 32 are hexadecimal digits, in lower
    // case.
    EXPECT_EQ (firstId.length(), 36);
    EXPECT_TRUE (firstId.containsOnly ("0123456789abcdef-"));

    first.reset();
    EXPECT_FALSE (InstanceIdRegistry::isClaimed (firstId));
    // A free id is granted as asked, which is how an instance could get a wanted id back. Asking
    // again while it is claimed gives a different one.
    EXPECT_EQ (InstanceIdRegistry::claimInstanceId (firstId), firstId);
    EXPECT_NE (InstanceIdRegistry::claimInstanceId (firstId), firstId); // taken now: a fresh one
    // No processor owns this claim, so no destructor would give the id back.
    InstanceIdRegistry::releaseInstanceId (firstId);
}

TEST (ProcessorInstances, TheLastInstanceToGoJoinsTheEditorSideWorkersAndOnlyThatOne)
{
    auto first = std::make_unique<VelmoGeneratorProcessor>();
    auto last = std::make_unique<VelmoGeneratorProcessor>();

    // Holds the job open until the test says so. The future is shared so that the job's lambda can
    // keep its own copy and be copied itself.
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::atomic<bool> jobEnded { false };
    ASSERT_TRUE (AsyncWork::startWorker ([released, &jobEnded] { released.wait(); jobEnded = true; }));

    // Removed on a host thread, so that a wrong wait shows as a failure rather than a hang;
    // the future tells whether the job had ended when the instance was gone.
    const auto removeOnAHostThread = [&jobEnded] (std::unique_ptr<VelmoGeneratorProcessor>& processor) {
        // Destroys the processor on the new thread and only then reads jobEnded, so the result is
        // true only if the job had finished by the time the destructor returned.
        return std::async (std::launch::async, [&processor, &jobEnded] {
            processor.reset();
            return jobEnded.load();
        });
    };

    auto firstGone = removeOnAHostThread (first);

    if (firstGone.wait_for (std::chrono::seconds (10)) != std::future_status::ready)
    {
        // FAIL leaves the test at once, and the destructor of a future from std::async waits for
        // its thread. Without the release, a removal stuck on the job would turn this failure into
        // a hang.
        release.set_value();
        FAIL() << "removing an instance while another one lives waited for the editor side's workers";
    }

    // The job is still blocked, so false shows that this removal didn't wait for it. The group
    // must stay open for the instance that remains.
    EXPECT_FALSE (firstGone.get());
    EXPECT_FALSE (AsyncWork::workers().isClosed());

    // The last one joins them: the group is closed while the job still runs.
    auto lastGone = removeOnAHostThread (last);

    // The group closes on the other thread at some unknown moment, so this polls for up to ten
    // seconds; a group that stays open then fails the check below instead of looping for good.
    for (const auto deadline = juce::Time::getMillisecondCounter() + 10000;
         ! AsyncWork::workers().isClosed() && juce::Time::getMillisecondCounter() < deadline;)
        std::this_thread::yield();

    EXPECT_TRUE (AsyncWork::workers().isClosed());
    // A timeout with no waiting time means the removal is still going on, held up by the
    // unfinished job.
    EXPECT_EQ (lastGone.wait_for (std::chrono::milliseconds (0)), std::future_status::timeout);

    release.set_value();
    EXPECT_TRUE (lastGone.get()) << "the last instance went before the job had ended";

    // Open again for the instances to come.
    EXPECT_FALSE (AsyncWork::workers().isClosed());
    // Running a real job proves that the group accepts work again, beyond what isClosed reports.
    std::atomic<bool> ran { false };
    ASSERT_TRUE (AsyncWork::startWorker ([&ran] { ran = true; }));
    EXPECT_TRUE (AsyncWork::waitForRunningWorkers (10000));
    EXPECT_TRUE (ran.load());
}

TEST (ProcessorRealtime, ProcessBlockNeverAllocates)
{
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation hooks are not built into sanitizer builds";

    VelmoGeneratorProcessor processor;
    FakePlayHead head;
    head.bpm = 120.0;
    processor.setPlayHead (&head);
    processor.prepareToPlay (48000.0, 512);
    processor.startListening();

    // Together with the tempo, the armed capture and the MIDI event, the ramp and its NaN send the
    // blocks through the paths that have work to do.
    auto buffer = makeRamp (2, 512);
    buffer.setSample (0, 7, std::numeric_limits<float>::quiet_NaN());
    juce::MidiBuffer midi;
    // The MIDI storage is set up before counting starts, so it can't add to the count.
    midi.ensureSize (64);
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, 0.5f), 3);

    size_t allocations = 0;

    {
        const ScopedAllocationCounter counter;

        for (int block = 0; block < 50; ++block)
            processor.processBlock (buffer, midi);

        // Read while the counter is still in scope and checked after it has gone, so the count
        // covers the processing loop and not the test's own checks.
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0u);
    EXPECT_GT (processor.getCapture().getRecordedSampleCount(), 0); // the capture path ran
    processor.setPlayHead (nullptr);

    // The counter itself notices an allocation and a free.
    {
        // Calling through a volatile pointer keeps the compiler from removing the unused malloc
        // and free pair, which would leave the counter with nothing to see.
        void* (*volatile allocate) (size_t) = &std::malloc;
        const ScopedAllocationCounter counter;
        std::free (allocate (16));
        EXPECT_EQ (counter.getCount(), 1u);
        EXPECT_EQ (counter.getFreeCount(), 1u);
    }
}

TEST (ProcessorHostOrder, UnusualCallOrdersNeitherCrashNorAllocate)
{
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation hooks are not built into sanitizer builds";

    VelmoGeneratorProcessor processor;
    auto buffer = makeRamp (2, 256);
    juce::MidiBuffer midi;

    // Counts only what happens inside one processBlock call; the buffer it uses was allocated
    // beforehand.
    const auto processCountingAllocations = [&] {
        const ScopedAllocationCounter counter;
        processor.processBlock (buffer, midi);
        return counter.getCount();
    };

    // Listening starts before any prepare, so there is no room to record. The block must neither
    // allocate that room nor disarm the capture.
    processor.startListening();
    EXPECT_EQ (processCountingAllocations(), 0u); // before any prepare
    EXPECT_EQ (processor.getCapture().getRecordedSampleCount(), 0);
    EXPECT_TRUE (processor.getCapture().isListening()); // armed, capacity 0

    processor.releaseResources();
    processor.releaseResources();
    EXPECT_EQ (processCountingAllocations(), 0u);

    // Two prepares without a release between them: the last one decides. The capacity is one
    // minute at the new rate, 22050 * 60 = 1323000 samples.
    processor.prepareToPlay (96000.0, 256);
    processor.prepareToPlay (22050.0, 4096);
    EXPECT_EQ (processCountingAllocations(), 0u);
    EXPECT_EQ (processor.getCapture().getCapacity(), 22050 * 60);

    // A zero sample rate and block size must still leave the processor able to take the 256-sample
    // block.
    processor.prepareToPlay (0.0, 0);
    EXPECT_EQ (processCountingAllocations(), 0u);

    // A buffer with more channels than the buses declare.
    auto wide = makeRamp (6, 128);
    // Starts after the wide buffer has been made, so that buffer's own allocation isn't counted.
    const ScopedAllocationCounter counter;
    processor.processBlock (wide, midi);
    EXPECT_EQ (counter.getCount(), 0u);
}

TEST (ProcessorRealtime, BusyAudioLockMakesTheBlockSkipTheCaptureInsteadOfWaiting)
{
    VelmoGeneratorProcessor processor;
    processor.prepareToPlay (48000.0, 64);
    processor.startListening();

    auto buffer = makeRamp (2, 64);
    juce::MidiBuffer midi;

    std::atomic<bool> lockHeld { false }, release { false };

    // The lock is held by another thread because juce::CriticalSection is re-entrant: if this
    // thread held it, processBlock could enter it again and nothing would be busy.
    std::thread holder ([&] {
        const juce::ScopedLock sl (processor.getCapture().getAudioLock());
        lockHeld = true;

        while (! release.load())
            std::this_thread::yield();
    });

    // Without this wait the block might be processed before the other thread has the lock, and it
    // would then be recorded.
    while (! lockHeld.load())
        std::this_thread::yield();

    processor.processBlock (buffer, midi); // must return although the lock is held
    EXPECT_EQ (processor.getCapture().getRecordedSampleCount(), 0);
    EXPECT_FALSE (processor.getCapture().isWaitingForSound()); // the level was seen

    release = true;
    holder.join();

    // With the lock free the capture records again. The total is 64 and not 128, since the skipped
    // block is not made up for later.
    processor.processBlock (buffer, midi);
    EXPECT_EQ (processor.getCapture().getRecordedSampleCount(), 64);
}
