#include "InputCapture.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <limits>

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

    if (captureBuffer.getNumChannels() > 0 || captureBuffer.getNumSamples() > 0)
        captureBuffer.setSize (0, 0);
}

void InputCapture::startListening()
{
    const juce::ScopedLock sl (audioLock);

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

    const auto numSamples = buffer.getNumSamples();
    float level = 0.0f;

    for (int channel = 0; channel < numIn; ++channel)
        level = juce::jmax (level, buffer.getMagnitude (channel, 0, numSamples));

    recordingLevel = level;

    if (waitingForSound.load() && level >= soundThreshold)
        waitingForSound = false;

    if (waitingForSound.load())
        return;

    const juce::ScopedTryLock tryLock (audioLock);

    if (! tryLock.isLocked())
        return; // the message thread is resetting or copying: this block is not captured

    const auto position = captureWritePosition.load();
    const auto capacity = captureBuffer.getNumChannels() >= 2 ? captureBuffer.getNumSamples() : 0;
    const auto n = juce::jmin (capacity - position, numSamples);

    if (n < 1)
        return;

    for (int channel = 0; channel < numIn; ++channel)
        captureBuffer.copyFrom (channel, position, buffer, channel, 0, n);

    if (numIn == 1)
        captureBuffer.copyFrom (1, position, buffer, 0, 0, n);

    const auto newPosition = position + n;
    captureWritePosition = newPosition;
    recordedSampleCount = newPosition;

    if (newPosition >= capacity)
        listening = false;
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

juce::AudioBuffer<float> InputCapture::copyRecording() const
{
    const juce::ScopedLock sl (audioLock);

    const auto count = juce::jmin (captureBuffer.getNumSamples(), recordedSampleCount.load());

    if (count < 1 || captureBuffer.getNumChannels() < 2)
        return {};

    juce::AudioBuffer<float> copy (2, count);

    for (int channel = 0; channel < 2; ++channel)
        copy.copyFrom (channel, 0, captureBuffer, channel, 0, count);

    return copy;
}

bool InputCapture::writeCaptureToWav (const juce::File& file)
{
    if (recordedSampleCount.load() < 1)
        return false;

    const auto recording = copyRecording();
    const auto sampleRate = currentSampleRate.load();

    if (recording.getNumSamples() < 1 || ! (sampleRate > 0.0))
        return false;

    file.deleteFile();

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
