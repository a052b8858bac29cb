// Benchmarks of the processor: the audio callback, the capture step, handing a
// 60-second capture to the page, the state document, and setStateInformation on the
// host thread for a typical and for the largest legal document. Each pair measures
// its baseline first in the same run and reports its own time as a ratio to it
// ("vsBaseline"). Targets: processBlock <= 1.3x, capture step <= 2x, base64
// encoding >= 0.5x the throughput of coreutils' base64, state document <= 3x.

#include "editor/CaptureFileJob.h"
#include "processor/StateDocument.h"
#include "processor/VelmoGeneratorProcessor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sys/resource.h>

namespace
{
    using Clock = std::chrono::steady_clock;

    // Seconds per iteration of each baseline benchmark. Zero means that baseline has not run, for
    // example because a filter left it out, and the ratio against it is then not reported.
    struct Baselines
    {
        double processBlock = 0.0, capture = 0.0, base64 = 0.0, stateDocument = 0.0;
    };

    // Shared by the whole run: a baseline benchmark writes its member and the benchmark registered
    // after it reads it. When the library calls a benchmark several times to settle its iteration
    // count, each call overwrites the value, so the last call's figure stays.
    Baselines baselines;

    /** Times the loop body per iteration; returns seconds per iteration. */
    template <typename Body>
    double timeIterations (benchmark::State& state, Body&& body)
    {
        // This clock runs beside the library's own and does not stop for PauseTiming, so a body
        // with work to leave out must time that work itself and subtract it afterwards.
        const auto start = Clock::now();
        juce::int64 n = 0;

        for (auto _ : state)
        {
            body();
            ++n;
        }

        // The lower bound of 1 keeps the division defined when the loop ran no iteration.
        return std::chrono::duration<double> (Clock::now() - start).count() / (double) juce::jmax ((juce::int64) 1, n);
    }

    // Both times are seconds per iteration, so 3 us against a baseline of 2 us gives 1.5, and more
    // than 1 means slower than the baseline.
    void reportRatio (benchmark::State& state, double seconds, double baseline)
    {
        if (baseline > 0.0)
            state.counters["vsBaseline"] = seconds / baseline;
    }

    // One stereo block of 512 samples, a sine of amplitude 0.5. The second channel is shifted by
    // one radian so that the two channels differ, and every sample is finite.
    juce::AudioBuffer<float> makeBlock()
    {
        juce::AudioBuffer<float> buffer (2, 512);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, 0.5f * std::sin ((float) i * 0.01f + (float) c));

        return buffer;
    }

    //==============================================================================
    void processBlockBaseline (benchmark::State& state)
    {
        // The block is processed in place again and again. Its samples are all finite, so the
        // baseline's pass leaves the values as they were and every iteration does the same work.
        auto buffer = makeBlock();

        baselines.processBlock = timeIterations (state, [&] {
            for (int c = 0; c < buffer.getNumChannels(); ++c)
            {
                auto* samples = buffer.getWritePointer (c);

                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    // The least work a pass over the block can do while still checking it: read
                    // each sample, write it back, and replace NaN or infinity with silence.
                    const auto x = samples[i];
                    samples[i] = std::isfinite (x) ? x : 0.0f;
                }
            }

            // Makes the compiler treat the written samples as observed; without it the loop could
            // be reduced or dropped.
            benchmark::ClobberMemory();
        });
    }

    void processBlockStereo48k512 (benchmark::State& state)
    {
        VelmoGeneratorProcessor processor;
        // Construction and preparation stay ahead of the timed loop, so the ratio covers
        // processBlock alone.
        processor.prepareToPlay (48000.0, 512);
        auto buffer = makeBlock();
        juce::MidiBuffer midi;

        const auto seconds = timeIterations (state, [&] {
            // The buffer is not refilled between calls, so what one call leaves in it is the input
            // of the next.
            processor.processBlock (buffer, midi);
            benchmark::ClobberMemory();
        });

        reportRatio (state, seconds, baselines.processBlock);
    }

    //==============================================================================
    void captureBaselineTwoMemcpys (benchmark::State& state)
    {
        const auto block = makeBlock();
        // Sixty seconds at 48 kHz, 2,880,000 samples per channel, so that the copies walk through
        // a large buffer instead of hitting the same cached block each time.
        juce::AudioBuffer<float> destination (2, 48000 * 60);
        int position = 0;

        baselines.capture = timeIterations (state, [&] {
            for (int c = 0; c < 2; ++c)
                std::memcpy (destination.getWritePointer (c, position), block.getReadPointer (c), 512 * sizeof (float));

            // Keeps the next copy inside the buffer. The modulus is 2,879,488, a multiple of 512:
            // after the copy at 2,878,976 the position wraps to 0, and no copy runs past sample
            // 2,880,000.
            position = (position + 512) % (48000 * 60 - 512);
            benchmark::ClobberMemory();
        });
    }

    void captureStepWhileRecording (benchmark::State& state)
    {
        InputCapture capture;
        capture.prepare (48000.0);
        capture.startListening();
        const auto block = makeBlock();
        // Total time spent restarting, gathered by hand because the clock in timeIterations keeps
        // running through the pause.
        double restartSeconds = 0.0;

        const auto seconds = timeIterations (state, [&] {
            capture.process (block, 2);

            if (! capture.isListening()) // 60 seconds captured: start over, outside the measurement
            {
                // The pause keeps the restart out of the library's reported time; restartSeconds
                // does the same for the ratio. Both are needed, as the two clocks are independent.
                state.PauseTiming();
                const auto restart = Clock::now();
                capture.startListening();
                restartSeconds += std::chrono::duration<double> (Clock::now() - restart).count();
                state.ResumeTiming();
            }

            benchmark::ClobberMemory();
        });

        const auto n = (double) juce::jmax ((juce::int64) 1, (juce::int64) state.iterations());
        // The restarts are spread over all iterations before they are taken off: 2 ms of restarts
        // in 10,000 iterations lowers the result by 0.2 us.
        reportRatio (state, seconds - restartSeconds / n, baselines.capture);
    }

    //==============================================================================
    // Fills a capture to its 60-second capacity at 48 kHz.
    void recordSixtySeconds (InputCapture& capture)
    {
        capture.prepare (48000.0);
        capture.startListening();
        const auto block = makeBlock();

        // The capture ends this loop itself by ceasing to listen when it is full. At 512 samples a
        // block, sixty seconds take 5,625 blocks.
        while (capture.isListening())
            capture.process (block, 2);
    }

    // A 60-second 48 kHz stereo capture as a WAV file, shared by the two base64 benchmarks.
    juce::File getSixtySecondWav()
    {
        // The initialiser runs on the first call only; later calls return the same file without
        // recording again.
        static const juce::File file = [] {
            InputCapture capture;
            recordSixtySeconds (capture);

            auto f = juce::File::createTempFile (".wav");
            capture.writeCaptureToWav (f);
            return f;
        }();

        return file;
    }

    void base64CoreutilsBaseline (benchmark::State& state)
    {
        const auto file = getSixtySecondWav();

        // Each iteration covers starting the shell and the tool and reading the file, not just the
        // encoding.
        baselines.base64 = timeIterations (state, [&] {
            juce::ChildProcess process;
            // "-w 0" turns off line wrapping, the redirection keeps disk writes out of the time,
            // and the single quotes hold a path with spaces together.
            process.start (juce::StringArray { "sh", "-c", "base64 -w 0 '" + file.getFullPathName() + "' > /dev/null" });
            process.waitForProcessToFinish (60000);
        });

        state.counters["MiB/s"] = (double) file.getSize() / (1024.0 * 1024.0) / baselines.base64;
    }

    void wavWriteReadAndBase64Sixty (benchmark::State& state)
    {
        InputCapture capture;
        // Recorded before the loop, so the first iteration already finds a full capture to write.
        recordSixtySeconds (capture);

        const auto file = juce::File::createTempFile (".wav");
        double encodeSeconds = 0.0, recordingSeconds = 0.0;
        juce::int64 iterations = 0;

        // ru_maxrss is a high-water mark, in KiB on Linux. Reading it after the first recording
        // keeps that recording's storage out of the growth reported below.
        rusage before {};
        ::getrusage (RUSAGE_SELF, &before);

        const auto secondsWithRecording = timeIterations (state, [&] {
            capture.writeCaptureToWav (file);

            // A new block each time, so every iteration pays for allocating the memory as well as
            // for reading the file.
            juce::MemoryBlock data;
            file.loadFileAsData (data);

            // A second clock inside the body separates the encoding from the file work, since only
            // the encoding is compared with coreutils.
            const auto encodeStart = Clock::now();
            const auto text = CaptureFileJob::encodeBase64 (data.getData(), data.getSize());
            encodeSeconds += std::chrono::duration<double> (Clock::now() - encodeStart).count();
            ++iterations;

            // Uses the text's address so that the compiler cannot discard the encoding as unused.
            benchmark::DoNotOptimize (text.getCharPointer().getAddress());

            // A capture written whole lets its storage go: the next one is recorded again,
            // outside the measurement.
            const auto recordingStart = Clock::now();
            // Runs after the last iteration too, so there are as many recordings as iterations and
            // the average subtracted below matches.
            recordSixtySeconds (capture);
            recordingSeconds += std::chrono::duration<double> (Clock::now() - recordingStart).count();
        });

        // Leaves writing, reading and encoding. The loop is not paused for the recordings, so this
        // value, not the library's own time, is the one without them.
        const auto seconds = secondsWithRecording - recordingSeconds / (double) juce::jmax ((juce::int64) 1, iterations);

        rusage after {};
        ::getrusage (RUSAGE_SELF, &after);

        const auto mib = (double) file.getSize() / (1024.0 * 1024.0);
        const auto encodePerIteration = encodeSeconds / (double) juce::jmax ((juce::int64) 1, iterations);

        state.counters["fileMiB"] = mib;
        state.counters["wholeJobSeconds"] = seconds;
        state.counters["encodeMiB/s"] = mib / encodePerIteration;

        // The baseline is on top here, unlike in reportRatio, because this compares throughput: 40
        // ms for coreutils against 20 ms here gives 2, and higher is better. It holds because both
        // files carry the same sixty seconds.
        if (baselines.base64 > 0.0)
            state.counters["encodeVsCoreutils"] = baselines.base64 / encodePerIteration; // throughput ratio

        // Growth of the process's peak resident memory across the job (the file's bytes and the base64 text).
        state.counters["peakRssGrowthMiB"] = (double) (after.ru_maxrss - before.ru_maxrss) / 1024.0;
        // Only now, because the size is read from the file above.
        file.deleteFile();
    }

    //==============================================================================
    StateDocument::Snapshot makeLargestDocument()
    {
        // Builds a snapshot with long texts and filled lists, so that the state document
        // benchmarks are dominated by content and not by fixed costs.
        StateDocument::Snapshot s;
        s.serverUrl = "https://app.loomwave.io";
        s.instanceId = juce::Uuid().toDashedString();
        s.workspaceState = juce::String::repeatedString ("w", 150000);
        s.dawBpm = 128.0f;
        s.detectedBpm = 127.5f;
        s.selectedTrack = 1;

        // Walks the field tables through member pointers, so a field added to a table is filled
        // here without a change.
        for (const auto& [key, member] : PersistedFields::rootStringFields())
            s.fields.*member = juce::String::repeatedString ("r", 4000);

        for (const auto& [key, member] : PersistedFields::suggestionListFields())
            for (int i = 0; i < 64; ++i)
                (s.fields.*member).add ("suggestion " + juce::String (i) + juce::String::repeatedString ("s", 200));

        for (const auto& [key, member] : StemLinks::fields())
            s.fields.lastStems.*member = "https://cdn.loomwave.io/stems/" + juce::String (key) + ".wav";

        // Filled by position: eight texts, then a number. A change in the order of the track's
        // members has to be followed here.
        for (int i = 0; i < 8; ++i)
            s.fields.lastTracks.push_back ({ "id" + juce::String (i), "https://a/" + juce::String (i), "https://s", "https://i",
                                             "title", "tags", juce::String::repeatedString ("p", 2000), "model", 180.0f });

        for (int i = 0; i < 64; ++i)
            s.fields.savedPersonas.push_back ({ "p" + juce::String (i), "Persona " + juce::String (i) });

        s.fields.localAnalysis.bpm = 120.0f;
        s.fields.localAnalysis.noteCount = 400;

        for (int i = 0; i < 64; ++i)
            s.fields.localAnalysis.chordNames.add ("Cmaj7");

        return s;
    }

    void stateDocumentBareValueTreeBaseline (benchmark::State& state)
    {
        // The baseline handles the very tree that StateDocument writes, so both benchmarks move
        // the same kind of content and the ratio shows what StateDocument adds.
        const auto document = StateDocument::write (makeLargestDocument());
        const auto tree = juce::ValueTree::readFromData (document.getData(), document.getSize());

        baselines.stateDocument = timeIterations (state, [&] {
            juce::MemoryOutputStream out;
            tree.writeToStream (out);
            const auto back = juce::ValueTree::readFromData (out.getData(), out.getDataSize());
            benchmark::DoNotOptimize (back.getNumChildren());
        });

        state.counters["documentBytes"] = (double) document.getSize();
    }

    void stateDocumentWriteAndRead (benchmark::State& state)
    {
        const auto snapshot = makeLargestDocument();

        const auto seconds = timeIterations (state, [&] {
            const auto document = StateDocument::write (snapshot);
            const auto result = StateDocument::read (document.getData(), document.getSize());

            // Fresh fields in each iteration, so applyTo always starts from defaults and never
            // from the previous result.
            PersistedFields fields;
            int selected = 0;

            if (result.carried.has_value())
                result.carried->applyTo (fields, selected);

            benchmark::DoNotOptimize (fields.lastTracks.size());
        });

        reportRatio (state, seconds, baselines.stateDocument);
    }

    //==============================================================================
    /** A document as a session leaves it: a workspace of a few kilobytes, two tracks,
        stems, a handful of suggestions and personas.
    */
    juce::MemoryBlock makeTypicalDocument()
    {
        StateDocument::Snapshot s;
        s.serverUrl = "https://app.loomwave.io";
        s.instanceId = juce::Uuid().toDashedString();
        // 800 times five characters plus the JSON around them, 4,014 characters.
        s.workspaceState = "{\"project\":\"" + juce::String::repeatedString ("bars ", 800) + "\"}";
        s.dawBpm = 124.0f;
        s.detectedBpm = 123.5f;
        s.selectedTrack = 1;

        for (const auto& [key, member] : PersistedFields::rootStringFields())
            s.fields.*member = juce::String (key) + " of this session";

        for (const auto& [key, member] : PersistedFields::suggestionListFields())
            for (int i = 0; i < 6; ++i)
                (s.fields.*member).add ("suggestion " + juce::String (i));

        for (const auto& [key, member] : StemLinks::fields())
            s.fields.lastStems.*member = "https://cdn.loomwave.io/stems/" + juce::String (key) + ".wav";

        for (int i = 0; i < 2; ++i)
            s.fields.lastTracks.push_back ({ "id" + juce::String (i), "https://a/" + juce::String (i), "https://s", "https://i",
                                             "title", "tags", "a short prompt", "model", 180.0f });

        for (int i = 0; i < 5; ++i)
            s.fields.savedPersonas.push_back ({ "p" + juce::String (i), "Persona " + juce::String (i) });

        s.fields.localAnalysis.bpm = 124.0f;
        s.fields.localAnalysis.noteCount = 96;
        s.fields.localAnalysis.chordNames = { "Am", "F", "C", "G" };
        return StateDocument::write (s);
    }

    /** The largest document the reader takes whole: every text and list at its cap,
        with suggestions as long as still fits under the size limit.
    */
    juce::MemoryBlock makeLargestLegalDocument()
    {
        StateDocument::Snapshot s;
        s.serverUrl = "https://app.loomwave.io";
        s.instanceId = juce::Uuid().toDashedString();
        s.workspaceState = juce::String::repeatedString ("w", (int) StateDocument::maxWorkspaceBytes);
        s.dawBpm = 128.0f;
        s.detectedBpm = 127.5f;

        // A one-byte character, so the length asked for is also the size in UTF-8.
        const auto text = [] (int length) { return juce::String::repeatedString ("t", length); };

        for (const auto& [key, member] : PersistedFields::rootStringFields())
            s.fields.*member = text (StateDocument::maxTextChars);

        for (const auto& [key, member] : StemLinks::fields())
            s.fields.lastStems.*member = text (256);

        for (int i = 0; i < StateDocument::maxTracks; ++i)
            s.fields.lastTracks.push_back ({ text (256), text (256), text (256), text (256), text (256), text (256), text (256), text (256), 180.0f });

        for (int i = 0; i < StateDocument::maxListEntries; ++i)
            s.fields.savedPersonas.push_back ({ juce::Uuid().toDashedString(), "Persona " + juce::String (i) });

        s.fields.localAnalysis.bpm = 120.0f;
        s.fields.localAnalysis.noteCount = 400;

        for (const auto& [key, member] : LocalAnalysis::stringFields())
            s.fields.localAnalysis.*member = text (256);

        for (int i = 0; i < StateDocument::maxListEntries; ++i)
            s.fields.localAnalysis.chordNames.add ("Cmaj7/G");

        // Writes the snapshot with every suggestion at the given length, reads it back, and
        // returns whether the first suggestion list survived together with the bytes. It changes
        // s, so the lists are cleared before each refill.
        const auto withSuggestionsOf = [&s, &text] (int length) {
            for (const auto& [key, member] : PersistedFields::suggestionListFields())
            {
                (s.fields.*member).clear();

                for (int i = 0; i < StateDocument::maxListEntries; ++i)
                    (s.fields.*member).add (text (length));
            }

            auto document = StateDocument::write (s);
            const auto kept = StateDocument::read (document.getData(), document.getSize()).carried;
            const auto whole = kept.has_value() && kept->suggestionLists[0].has_value();
            return std::make_pair (whole, document);
        };

        // Bisection bounds: fits is the longest length known to survive, tooLong the shortest
        // taken not to. Starting one past the cap lets the cap itself be chosen.
        int fits = 0, tooLong = StateDocument::maxTextChars + 1;

        // With a cap of 7 and a true limit of 5, the bounds go from 0 and 8 to 4 and 8, 4 and 6,
        // then 5 and 6, and the loop stops with fits at 5.
        while (tooLong - fits > 1)
        {
            const auto middle = (fits + tooLong) / 2;
            (withSuggestionsOf (middle).first ? fits : tooLong) = middle;
        }

        // Built once more, because the last length tried may have been one that did not fit.
        return withSuggestionsOf (fits).second;
    }

    const juce::MemoryBlock& getHostDocument (benchmark::State& state)
    {
        // Both documents are built on the first call, ahead of any timing, and then kept, so the
        // baseline and the processor read identical bytes.
        static const juce::MemoryBlock typical = makeTypicalDocument();
        static const juce::MemoryBlock largest = makeLargestLegalDocument();
        return state.range (0) == 0 ? typical : largest;
    }

    /** The same bytes read by JUCE alone, per document (0 typical, 1 largest). */
    double stateRestoreBaselines[2] {};

    void stateRestoreBareValueTreeBaseline (benchmark::State& state)
    {
        const auto& document = getHostDocument (state);

        // The benchmark's argument is also the index, so only 0 and 1 may be registered.
        stateRestoreBaselines[state.range (0)] = timeIterations (state, [&] {
            const auto tree = juce::ValueTree::readFromData (document.getData(), document.getSize());
            benchmark::DoNotOptimize (tree.getNumChildren());
        });

        state.counters["documentBytes"] = (double) document.getSize();
    }

    void setStateInformationOnHostThread (benchmark::State& state)
    {
        const auto& document = getHostDocument (state);
        // One processor takes the same document repeatedly, so all restores but the first replace
        // a state that was already restored.
        VelmoGeneratorProcessor processor;

        const auto seconds = timeIterations (state, [&] {
            processor.setStateInformation (document.getData(), (int) document.getSize());
            benchmark::ClobberMemory();
        });

        state.counters["documentBytes"] = (double) document.getSize();
        reportRatio (state, seconds, stateRestoreBaselines[state.range (0)]);
    }
} // namespace

// Benchmarks run in the order of registration, so each baseline has to stay above the benchmark
// that divides by it.
BENCHMARK (processBlockBaseline);
BENCHMARK (processBlockStereo48k512);
BENCHMARK (captureBaselineTwoMemcpys);
BENCHMARK (captureStepWhileRecording);
// A fixed count, because a single iteration handles a whole sixty-second file.
BENCHMARK (base64CoreutilsBaseline)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (wavWriteReadAndBase64Sixty)->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (stateDocumentBareValueTreeBaseline)->Unit (benchmark::kMicrosecond);
BENCHMARK (stateDocumentWriteAndRead)->Unit (benchmark::kMicrosecond);
// Both arguments of the baseline run before either of the next benchmark, which is why the
// baselines need a slot per document.
BENCHMARK (stateRestoreBareValueTreeBaseline)->ArgName ("largest")->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
BENCHMARK (setStateInformationOnHostThread)->ArgName ("largest")->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
