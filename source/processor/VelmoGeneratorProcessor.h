#pragma once

#include "InputCapture.h"
#include "PersistedFields.h"
#include "StateDocument.h"
#include "common/WorkerGroup.h"
#include "service/AccountSession.h"
#include "service/ResultDownload.h"
#include "service/ServiceClient.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

/** The plug-in instance the host owns.

    The audio passes through unchanged apart from non-finite samples, which are
    silenced. Around that the processor records its input on request, reports the
    host tempo, keeps its state in the host project, signs in to the vendor's
    service and, when a project saved while a generation task was followed is
    reopened within five minutes, follows that task to its end.

    Threads: processBlock runs on the audio thread and uses only atomics and a
    try-lock. stateMutex guards the text state, the credentials, the instance id
    and the pending task; it is taken before the service client's mutex, never after.
    Worker threads (polls, sign-in, credit refreshes, credential-store calls) belong
    to its WorkerGroup and are joined by the destructor; whatever they post to the
    message thread holds a weak reference to the processor.
*/
class VelmoGeneratorProcessor final : public juce::AudioProcessor,
                                      public juce::Timer
{
public:
    static constexpr int pollIntervalMs = 3000;
    static constexpr int maxPollTicks = 200;
    static constexpr juce::int64 pendingTaskMaxAgeMs = 300000;
    static constexpr int maxPendingTaskIdChars = 256;
    static constexpr int maxPollTypeChars = 64;

    /** Seams for tests; a default-constructed Options is what the plug-in uses. */
    struct Options
    {
        ServiceClock* clock = nullptr;                       // the service client's clock
        int pollIntervalMs = VelmoGeneratorProcessor::pollIntervalMs;
        std::function<juce::int64()> wallClockMs;            // milliseconds since 1970
        juce::int64 resultDownloadLimit = ResultDownload::maxBytes;
        juce::File resultFolder;                             // default: the temporary folder

        /** Runs on the poll thread when following a task has just ended, before the
            message thread is asked to stop the timer: lets a test resume another task
            at exactly that moment.
        */
        std::function<void()> afterFollowingEnds;
    };

    VelmoGeneratorProcessor();
    explicit VelmoGeneratorProcessor (Options options);
    ~VelmoGeneratorProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void timerCallback() override;

    //==============================================================================
    juce::String getInstanceId() const;
    float getDawBpm() const noexcept                    { return dawBpm.load(); }

    InputCapture& getCapture() noexcept                 { return capture; }
    float getRecordingLevel() const noexcept            { return capture.getRecordingLevel(); }
    void startListening()                               { capture.startListening(); }
    void stopListening()                                { capture.stopListening(); }
    bool writeCaptureToWav (const juce::File& file)     { return capture.writeCaptureToWav (file); }

    juce::String getWorkspaceState() const;
    /** Stores the text if it is at most 262144 bytes in UTF-8; returns whether it was stored. */
    bool setWorkspaceState (const juce::String& text);

    //==============================================================================
    // Credentials and sign-in
    AccountSession& getAccount() noexcept               { return account; }
    void loadSavedCredentials()                         { account.loadSavedCredentials(); }
    void saveCredentials (const juce::String& username, const juce::String& password) { account.saveCredentials (username, password); }
    void clearCredentials()                             { account.clearCredentials(); }
    void startLogin (const juce::String& username, const juce::String& password) { account.startLogin (username, password); }

    using Credentials = AccountSession::Credentials;
    Credentials getSavedCredentials() const             { return account.getSavedCredentials(); }
    juce::String getLoggedInUsername() const            { return account.getLoggedInUsername(); }
    int getCredits() const noexcept                     { return account.getCredits(); }

    ServiceClient& getServiceClient() noexcept          { return serviceClient; }

    //==============================================================================
    // Following a generation task
    void resumePendingTask (const juce::String& taskId, const juce::String& pollType, std::optional<juce::int64> savedAt);
    void pollTask (const juce::String& taskId, const juce::String& pollType);

    bool isPollingActive() const noexcept               { return pollingActive.load(); }
    bool isBusy() const noexcept                        { return busy.load(); }
    bool isPollInFlight() const noexcept                { return pollInFlight.load(); }
    int getPollCount() const noexcept                   { return pollCount.load(); }
    juce::String getPendingTaskId() const;
    juce::String getPendingPollType() const;

    PersistedFields getPersistedFields() const;
    int getSelectedTrack() const noexcept               { return selectedTrack.load(); }
    float getDetectedBpm() const noexcept               { return detectedBpm.load(); }

    /** The file a completed task's audio is downloaded to for this URL. */
    juce::File getResultFile (const juce::String& url) const;

    bool isShuttingDown() const noexcept                { return shuttingDown.load(); }
    int getNumRunningWorkers() const                    { return workers.numRunning(); }

private:
    StateDocument::Snapshot makeSnapshot() const;
    void writePendingTask (StateDocument::Snapshot& snapshot) const;
    void applyCompletedTask (const juce::String& taskId, const TaskStatus& status);
    void stopFollowing (const juce::String& taskId, bool forgetTask);
    void postTimerUpdate();
    juce::int64 nowMs() const;

    //==============================================================================
    Options options;
    std::atomic<bool> shuttingDown { false };
    ServiceClient serviceClient;
    WorkerGroup workers;
    AccountSession account { serviceClient, workers, shuttingDown };

    mutable std::mutex stateMutex;
    juce::String workspaceState;                        // stateMutex
    PersistedFields persisted;                          // stateMutex
    std::atomic<float> detectedBpm { 0.0f };
    std::atomic<int> selectedTrack { 0 };
    std::atomic<float> dawBpm { 0.0f };

    InputCapture capture;

    juce::String pendingTaskId, pendingPollType;        // stateMutex
    std::atomic<bool> pollingActive { false };
    std::atomic<bool> pollInFlight { false };
    std::atomic<bool> busy { false };
    std::atomic<int> pollCount { 0 };

    juce::String instanceId;                            // stateMutex

    JUCE_DECLARE_WEAK_REFERENCEABLE (VelmoGeneratorProcessor)

    // Made once, on the constructing thread; copies are safe on any thread.
    juce::WeakReference<VelmoGeneratorProcessor> selfReference { this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmoGeneratorProcessor)
};
