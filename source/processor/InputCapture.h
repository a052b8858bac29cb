#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

/** Records up to 60 seconds of the plug-in's input, starting with the first block
    whose peak reaches soundThreshold.

    The storage for the recording (2 channels of 60 seconds at the current rate) exists
    only while a capture needs it: startListening() allocates it, and it goes once the
    capture has ended and its recording was written to a file, when a capture stops
    without having heard anything, on release(), and on prepare() unless a capture is
    listening. An instance that never records holds none.

    process() runs on the audio thread: it uses only atomics and a try-lock on
    audioLock and never allocates or frees. The other threads allocate and free the
    storage themselves, outside audioLock, and swap it in or out under the lock in
    blocking mode, which they take only for such swaps, resets and copies.
*/
class InputCapture
{
public:
    static constexpr float soundThreshold = 0.002f; // linear peak, about -54 dBFS
    static constexpr int captureSeconds = 60;

    InputCapture() = default;

    /** Takes the new rate and resets the counters; the listening state is kept. A capture
        that is listening gets storage for the new rate, anything else none.
    */
    void prepare (double sampleRate);

    /** Frees the storage; a capture still listening records nothing more. */
    void release();

    /** Arms a new capture with storage of its own, discarding any previous recording. */
    void startListening();

    /** Ends the current capture; the recording stays available. Takes no lock, unless
        nothing was recorded: then the storage goes.
    */
    void stopListening();

    /** The capture step of the audio callback. */
    void process (const juce::AudioBuffer<float>& buffer, int numInputChannels) noexcept;

    /** Writes the recording as a 16-bit stereo WAV file at the current rate, over
        whatever the file held. Returns true only if a complete, non-empty file was
        written; a failed write leaves no file behind. Once a capture that has ended is
        written whole, its storage goes, and a later call copies that first file (which
        fails if the file has gone meanwhile).
    */
    bool writeCaptureToWav (const juce::File& file);

    float getRecordingLevel() const noexcept { return recordingLevel.load(); }
    bool isListening() const noexcept { return listening.load(); }
    bool isWaitingForSound() const noexcept { return waitingForSound.load(); }
    int getRecordedSampleCount() const noexcept { return recordedSampleCount.load(); }
    int getCaptureWritePosition() const noexcept { return captureWritePosition.load(); }
    double getSampleRate() const noexcept { return currentSampleRate.load(); }

    /** Capacity in samples per channel of the storage held (0 while none is). */
    int getCapacity() const;

    /** Number of channels of the storage held (2, or 0 while none is). */
    int getNumBufferChannels() const;

    struct Recording
    {
        juce::AudioBuffer<float> samples; // both channels
        double sampleRate = 0.0;          // the rate they were recorded at
    };

    /** A copy of the recording so far, with its rate, both taken under the lock (for the
        WAV writer and tests). Empty before anything was recorded, and once the storage
        has gone.
    */
    Recording copyRecording() const;

    /** The lock guarding the capture buffer. Exposed so tests can show that a busy
        lock makes the audio thread skip a block instead of waiting.
    */
    juce::CriticalSection& getAudioLock() noexcept { return audioLock; }

    /** Seam for tests: runs each time a thread other than the audio thread has just
        taken audioLock, so a test can tell what was done before the lock from what is
        done under it.
    */
    std::function<void()> whileHoldingLock;

private:
    using Storage = juce::AudioBuffer<float>;

    static std::unique_ptr<Storage> allocateStorage (int capacity);
    int heldCapacity() const noexcept;
    static float measureLevel (const juce::AudioBuffer<float>& buffer, int numIn) noexcept;
    float copyBlock (const juce::AudioBuffer<float>& buffer, int numIn) noexcept;
    void noteLockTaken() const;

    mutable juce::CriticalSection audioLock;
    std::unique_ptr<Storage> storage; // audioLock; replaced only with controlMutex held too

    // Never taken by the audio thread: keeps the storage's owners (the host's thread in
    // prepare and release, the message thread) from interleaving their swaps.
    std::mutex controlMutex;
    juce::uint64 generation = 0; // controlMutex: counts storage swaps and counter resets
    juce::File deliveredFile;    // controlMutex: the whole recording, once its storage has gone

    std::atomic<bool> listening { false };
    std::atomic<bool> waitingForSound { false };
    std::atomic<int> captureWritePosition { 0 };
    std::atomic<int> recordedSampleCount { 0 };
    std::atomic<double> currentSampleRate { 0.0 };
    std::atomic<float> recordingLevel { 0.0f };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputCapture)
};
