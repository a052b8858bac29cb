#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>

/** Records up to 60 seconds of the plug-in's input, starting with the first block
    whose peak reaches soundThreshold.

    process() runs on the audio thread: it uses only atomics and a try-lock on
    audioLock and never allocates. prepare(), release(), startListening() and
    writeCaptureToWav() take audioLock in blocking mode, only for resets and copies.
*/
class InputCapture
{
public:
    static constexpr float soundThreshold = 0.002f; // linear peak, about -54 dBFS
    static constexpr int captureSeconds = 60;

    InputCapture() = default;

    /** (Re)allocates and clears the buffer for the new rate and resets the counters.
        The listening state is kept.
    */
    void prepare (double sampleRate);

    /** Frees the buffer; a capture still listening records nothing more. */
    void release();

    /** Arms a new capture, discarding any previous recording. */
    void startListening();

    /** Ends the current capture; the recording stays available. Takes no lock. */
    void stopListening();

    /** The capture step of the audio callback. */
    void process (const juce::AudioBuffer<float>& buffer, int numInputChannels) noexcept;

    /** Writes the recording as a 16-bit stereo WAV file at the current rate, over
        whatever the file held. Returns true only if a complete, non-empty file was
        written; a failed write leaves no file behind.
    */
    bool writeCaptureToWav (const juce::File& file);

    float getRecordingLevel() const noexcept { return recordingLevel.load(); }
    bool isListening() const noexcept { return listening.load(); }
    bool isWaitingForSound() const noexcept { return waitingForSound.load(); }
    int getRecordedSampleCount() const noexcept { return recordedSampleCount.load(); }
    int getCaptureWritePosition() const noexcept { return captureWritePosition.load(); }
    double getSampleRate() const noexcept { return currentSampleRate.load(); }

    /** Capacity in samples per channel (0 before prepare and after release). */
    int getCapacity() const;

    /** Number of channels of the capture buffer (2 once prepared, 0 otherwise). */
    int getNumBufferChannels() const;

    struct Recording
    {
        juce::AudioBuffer<float> samples; // both channels
        double sampleRate = 0.0;          // the rate they were recorded at
    };

    /** A copy of the recording so far, with its rate, both taken under the lock (for the
        WAV writer and tests). Empty before anything was recorded.
    */
    Recording copyRecording() const;

    /** The lock guarding the capture buffer. Exposed so tests can show that a busy
        lock makes the audio thread skip a block instead of waiting.
    */
    juce::CriticalSection& getAudioLock() noexcept { return audioLock; }

    /** Seam for tests: runs each time prepare(), release(), startListening() or
        copyRecording() has just taken audioLock, so a test can tell what was done
        before the lock from what is done under it.
    */
    std::function<void()> whileHoldingLock;

private:
    static float measureLevel (const juce::AudioBuffer<float>& buffer, int numIn) noexcept;
    float copyBlock (const juce::AudioBuffer<float>& buffer, int numIn) noexcept;
    void noteLockTaken() const;

    mutable juce::CriticalSection audioLock;
    juce::AudioBuffer<float> captureBuffer; // guarded by audioLock

    std::atomic<bool> listening { false };
    std::atomic<bool> waitingForSound { false };
    std::atomic<int> captureWritePosition { 0 };
    std::atomic<int> recordedSampleCount { 0 };
    std::atomic<double> currentSampleRate { 0.0 };
    std::atomic<float> recordingLevel { 0.0f };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputCapture)
};
