#include "InputCapture.h"

#include "common/FileDownload.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <limits>

#if JUCE_USE_SSE_INTRINSICS
#include <immintrin.h>
#endif

namespace
{
    int capacityForRate (double sampleRate)
    {
        const auto samples = sampleRate * InputCapture::captureSeconds;

        if (! (samples >= 1.0))
            return 0;

        if (samples >= (double) std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();

        return (int) samples;
    }
} // namespace

std::unique_ptr<InputCapture::Storage> InputCapture::allocateStorage (int capacity)
{
    if (capacity < 1)
        return nullptr;

    try
    {
        // Cleared here, on the message thread: each page is touched now, so the audio
        // thread never takes a page fault (the kernel finding memory for a page) on its
        // first write to it. The storage only exists while a capture is armed.
        auto storage = std::make_unique<Storage> (2, capacity);
        storage->clear();
        return storage;
    }
    catch (const std::bad_alloc&)
    {
        // A rate too large to hold 60 seconds of: record nothing rather than fail the host.
        return nullptr;
    }
}

int InputCapture::heldCapacity() const noexcept
{
    return storage != nullptr ? storage->getNumSamples() : 0;
}

void InputCapture::prepare (double sampleRate)
{
    const std::lock_guard control (controlMutex);
    const auto capacity = capacityForRate (sampleRate);

    // Only a capture that is listening needs storage; it starts again at the new rate.
    // Allocated here, on the host's thread, and swapped in under the lock.
    const auto keep = listening.load() && heldCapacity() == capacity;
    auto replacement = listening.load() && ! keep ? allocateStorage (capacity) : nullptr;

    {
        const juce::ScopedLock sl (audioLock);
        noteLockTaken();

        currentSampleRate = sampleRate;

        if (! keep)
            std::swap (storage, replacement);

        captureWritePosition = 0;
        recordedSampleCount = 0;
    }

    ++generation;
    deliveredFile = juce::File();
} // the storage let go, if any, is freed here, outside the lock

void InputCapture::release()
{
    const std::lock_guard control (controlMutex);
    std::unique_ptr<Storage> unused;

    {
        const juce::ScopedLock sl (audioLock);
        noteLockTaken();
        std::swap (storage, unused);
    }

    ++generation;
    deliveredFile = juce::File();
}

void InputCapture::startListening()
{
    const std::lock_guard control (controlMutex);
    const auto capacity = capacityForRate (currentSampleRate.load());

    // The storage is ready before the capture is armed, so the first block after this
    // returns is kept.
    const auto keep = storage != nullptr && heldCapacity() == capacity;
    auto replacement = keep ? nullptr : allocateStorage (capacity);

    {
        const juce::ScopedLock sl (audioLock);
        noteLockTaken();

        listening = false;
        captureWritePosition = 0;
        recordedSampleCount = 0;

        if (! keep)
            std::swap (storage, replacement);

        waitingForSound = true;
        listening = true;
    }

    ++generation;
    deliveredFile = juce::File();
}

void InputCapture::stopListening()
{
    listening = false;
    waitingForSound = false;

    // What was recorded stays until it is written; a capture that heard nothing keeps nothing.
    if (recordedSampleCount.load() > 0)
        return;

    const std::lock_guard control (controlMutex);
    std::unique_ptr<Storage> unused;

    {
        // Taken after a block already in the capture step has finished its copy.
        const juce::ScopedLock sl (audioLock);
        noteLockTaken();

        if (recordedSampleCount.load() == 0 && ! listening.load())
            std::swap (storage, unused);
    }
}

void InputCapture::process (const juce::AudioBuffer<float>& buffer, int numInputChannels) noexcept
{
    if (! listening.load())
        return;

    const auto numIn = juce::jmin (numInputChannels, buffer.getNumChannels(), 2);

    if (numIn < 1)
        return;

    if (waitingForSound.load())
    {
        const auto level = measureLevel (buffer, numIn);
        recordingLevel = level;

        if (level < soundThreshold)
            return;

        waitingForSound = false; // recording starts with this block

        const juce::ScopedTryLock tryLock (audioLock);

        if (tryLock.isLocked())
            copyBlock (buffer, numIn);

        return;
    }

    const juce::ScopedTryLock tryLock (audioLock);

    // A busy lock means the message thread is resetting or copying: the block is not
    // captured. Otherwise the level comes from the same pass as the copy.
    recordingLevel = tryLock.isLocked() ? copyBlock (buffer, numIn)
                                        : measureLevel (buffer, numIn);
}

float InputCapture::measureLevel (const juce::AudioBuffer<float>& buffer, int numIn) noexcept
{
    float peak = 0.0f;

    for (int channel = 0; channel < numIn; ++channel)
        peak = juce::jmax (peak, buffer.getMagnitude (channel, 0, buffer.getNumSamples()));

    return peak;
}

namespace
{
    /** Copies n samples and returns the largest magnitude among them, in one pass. */
    float copyAndMeasure (const float* in, float* out, int n) noexcept
    {
        int i = 0;
        float peak = 0.0f;

#if JUCE_USE_SSE_INTRINSICS
        const auto absMask = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        auto m0 = _mm_setzero_ps(), m1 = _mm_setzero_ps();

        for (; i + 8 <= n; i += 8)
        {
            const auto a = _mm_loadu_ps (in + i);
            const auto b = _mm_loadu_ps (in + i + 4);
            _mm_storeu_ps (out + i, a);
            _mm_storeu_ps (out + i + 4, b);
            m0 = _mm_max_ps (m0, _mm_and_ps (a, absMask));
            m1 = _mm_max_ps (m1, _mm_and_ps (b, absMask));
        }

        alignas (16) float lanes[4];
        _mm_store_ps (lanes, _mm_max_ps (m0, m1));
        peak = juce::jmax (juce::jmax (lanes[0], lanes[1]), juce::jmax (lanes[2], lanes[3]));
#endif

        for (; i < n; ++i)
        {
            out[i] = in[i];
            peak = juce::jmax (peak, std::abs (in[i]));
        }

        return peak;
    }
} // namespace

float InputCapture::copyBlock (const juce::AudioBuffer<float>& buffer, int numIn) noexcept
{
    // Called with audioLock held. Returns the peak of the whole block, of which only
    // what fits is stored.
    const auto numSamples = buffer.getNumSamples();
    const auto position = captureWritePosition.load();
    auto* const held = storage.get();
    const auto capacity = held != nullptr ? held->getNumSamples() : 0;
    const auto n = juce::jmax (0, juce::jmin (capacity - position, numSamples));
    float peak = 0.0f;

    for (int channel = 0; channel < numIn; ++channel)
    {
        const auto* in = buffer.getReadPointer (channel);

        if (n > 0)
            peak = juce::jmax (peak, copyAndMeasure (in, held->getWritePointer (channel, position), n));

        if (n < numSamples)
            peak = juce::jmax (peak, juce::FloatVectorOperations::findMaximum (in + n, numSamples - n),
                               -juce::FloatVectorOperations::findMinimum (in + n, numSamples - n));
    }

    if (n < 1)
        return peak;

    if (numIn == 1)
        held->copyFrom (1, position, *held, 0, position, n);

    const auto newPosition = position + n;
    captureWritePosition = newPosition;
    recordedSampleCount = newPosition;

    if (newPosition >= capacity)
        listening = false;

    return peak;
}

void InputCapture::noteLockTaken() const
{
    if (whileHoldingLock != nullptr)
        whileHoldingLock();
}

int InputCapture::getCapacity() const
{
    const juce::ScopedLock sl (audioLock);
    return heldCapacity();
}

int InputCapture::getNumBufferChannels() const
{
    const juce::ScopedLock sl (audioLock);
    return storage != nullptr ? storage->getNumChannels() : 0;
}

InputCapture::Recording InputCapture::copyRecording() const
{
    // The copy is allocated before the lock is taken: every block that arrives while
    // the lock is held goes unrecorded, and 60 seconds of audio take a while to allocate.
    const auto expected = recordedSampleCount.load();

    if (expected < 1)
        return {};

    Recording copy { juce::AudioBuffer<float> (2, expected), 0.0 };
    auto count = 0;

    {
        const juce::ScopedLock sl (audioLock);
        noteLockTaken();

        // What was recorded when the count was read; a capture started again since holds less.
        if (storage != nullptr)
            count = juce::jmin (expected, storage->getNumSamples(), recordedSampleCount.load());

        for (int channel = 0; channel < 2 && count > 0; ++channel)
            copy.samples.copyFrom (channel, 0, *storage, channel, 0, count);

        copy.sampleRate = currentSampleRate.load();
    }

    if (count < 1)
        return {};

    if (count < expected)
        copy.samples.setSize (2, count, true, false, true); // shrinks in place

    return copy;
}

namespace
{
    bool writeWav (const juce::AudioBuffer<float>& samples, double sampleRate, const juce::File& file)
    {
        auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);

        if (! stream->openedOk())
            return false;

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(),
                                                                              sampleRate,
                                                                              juce::AudioChannelSet::stereo(),
                                                                              16,
                                                                              {},
                                                                              0));

        if (writer == nullptr)
            return false;

        stream.release(); // the writer owns the stream now

        const auto written = writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples());
        writer.reset(); // finishes the header, flushes the file and closes it

        // 16-bit stereo: 4 bytes per frame after a 44-byte header at least.
        const auto minimumSize = (juce::int64) 44 + (juce::int64) samples.getNumSamples() * 4;
        return written && file.existsAsFile() && file.getSize() >= minimumSize;
    }
} // namespace

bool InputCapture::writeCaptureToWav (const juce::File& file)
{
    if (recordedSampleCount.load() < 1)
        return false;

    juce::uint64 generationCopied = 0;
    juce::File written;
    Recording recording;

    {
        const std::lock_guard control (controlMutex);
        generationCopied = generation;
        written = deliveredFile;

        // The samples and the rate they were recorded at, taken together under the lock.
        if (written == juce::File())
            recording = copyRecording();
    }

    // The storage of a recording already delivered is gone: its file stands in for it.
    if (written == file)
        return file.existsAsFile() && file.getSize() > 0;

    if (written != juce::File())
        return FileDownload::writeWhole (file, [&written] (const juce::File& partial) { return written.getSize() > 0 && FileDownload::copyContent (written, partial); });

    if (recording.samples.getNumSamples() < 1 || ! (recording.sampleRate > 0.0)
        || ! FileDownload::writeWhole (file, [&recording] (const juce::File& partial) { return writeWav (recording.samples, recording.sampleRate, partial); }))
        return false;

    // The whole recording of a capture that has ended is in the file now: its storage goes.
    std::unique_ptr<Storage> unused;
    const std::lock_guard control (controlMutex);

    if (generation == generationCopied && ! listening.load() && recordedSampleCount.load() == recording.samples.getNumSamples())
    {
        {
            const juce::ScopedLock sl (audioLock);
            noteLockTaken();
            std::swap (storage, unused);
        }

        deliveredFile = file;
    }

    return true;
}
