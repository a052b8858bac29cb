#include "InputCapture.h"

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

void InputCapture::prepare (double sampleRate)
{
    const juce::ScopedLock sl (audioLock);
    noteLockTaken();

    currentSampleRate = sampleRate;
    const auto capacity = capacityForRate (sampleRate);

    if (captureBuffer.getNumChannels() != 2 || captureBuffer.getNumSamples() != capacity)
    {
        try
        {
            captureBuffer.setSize (2, capacity);
        }
        catch (const std::bad_alloc&)
        {
            // A rate too large to hold 60 seconds of: record nothing rather than fail the host.
            captureBuffer.setSize (0, 0);
        }
    }

    captureBuffer.clear();
    captureWritePosition = 0;
    recordedSampleCount = 0;
}

void InputCapture::release()
{
    const juce::ScopedLock sl (audioLock);
    noteLockTaken();

    if (captureBuffer.getNumChannels() > 0 || captureBuffer.getNumSamples() > 0)
        captureBuffer.setSize (0, 0);
}

void InputCapture::startListening()
{
    const juce::ScopedLock sl (audioLock);
    noteLockTaken();

    listening = false;
    captureWritePosition = 0;
    recordedSampleCount = 0;
    captureBuffer.clear();
    waitingForSound = true;
    listening = true;
}

void InputCapture::stopListening()
{
    listening = false;
    waitingForSound = false;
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
    const auto capacity = captureBuffer.getNumChannels() >= 2 ? captureBuffer.getNumSamples() : 0;
    const auto n = juce::jmax (0, juce::jmin (capacity - position, numSamples));
    float peak = 0.0f;

    for (int channel = 0; channel < numIn; ++channel)
    {
        const auto* in = buffer.getReadPointer (channel);

        if (n > 0)
            peak = juce::jmax (peak, copyAndMeasure (in, captureBuffer.getWritePointer (channel, position), n));

        if (n < numSamples)
            peak = juce::jmax (peak, juce::FloatVectorOperations::findMaximum (in + n, numSamples - n),
                               -juce::FloatVectorOperations::findMinimum (in + n, numSamples - n));
    }

    if (n < 1)
        return peak;

    if (numIn == 1)
        captureBuffer.copyFrom (1, position, captureBuffer, 0, position, n);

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
    return captureBuffer.getNumSamples();
}

int InputCapture::getNumBufferChannels() const
{
    const juce::ScopedLock sl (audioLock);
    return captureBuffer.getNumChannels();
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
        if (captureBuffer.getNumChannels() >= 2)
            count = juce::jmin (expected, captureBuffer.getNumSamples(), recordedSampleCount.load());

        for (int channel = 0; channel < 2 && count > 0; ++channel)
            copy.samples.copyFrom (channel, 0, captureBuffer, channel, 0, count);

        copy.sampleRate = currentSampleRate.load();
    }

    if (count < 1)
        return {};

    if (count < expected)
        copy.samples.setSize (2, count, true, false, true); // shrinks in place

    return copy;
}

bool InputCapture::writeCaptureToWav (const juce::File& file)
{
    if (recordedSampleCount.load() < 1)
        return false;

    // The samples and the rate they were recorded at, taken together under the lock.
    const auto [recording, sampleRate] = copyRecording();

    if (recording.getNumSamples() < 1 || ! (sampleRate > 0.0))
        return false;

    // The file may exist already, created empty to claim its name: it is written over
    // rather than deleted, so the name is never free for another writer meanwhile.
    auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);

    if (! stream->openedOk())
        return false;

    if (! stream->setPosition (0) || stream->truncate().failed())
    {
        stream.reset();
        file.deleteFile();
        return false;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(),
                                                                          sampleRate,
                                                                          juce::AudioChannelSet::stereo(),
                                                                          16,
                                                                          {},
                                                                          0));

    if (writer == nullptr)
    {
        stream.reset();
        file.deleteFile();
        return false;
    }

    stream.release(); // the writer owns the stream now

    const auto written = writer->writeFromAudioSampleBuffer (recording, 0, recording.getNumSamples());
    writer.reset(); // finishes the header and closes the file

    // 16-bit stereo: 4 bytes per frame after a 44-byte header at least.
    const auto minimumSize = (juce::int64) 44 + (juce::int64) recording.getNumSamples() * 4;
    const auto ok = written && file.existsAsFile() && file.getSize() >= minimumSize;

    if (! ok)
        file.deleteFile();

    return ok;
}
