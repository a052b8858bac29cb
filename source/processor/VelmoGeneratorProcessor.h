#pragma once

#include "InputCapture.h"
#include "PersistedFields.h"
#include "StateChangeSignal.h"
#include "StateDocument.h"
#include "common/WorkerGroup.h"
#include "service/AccountSession.h"
#include "service/ServiceClient.h"
#include "service/TaskFollower.h"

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

    The processor keeps the audio, the capture, the state document and the instance
    id, and wires the rest: the AccountSession (saved sign-in, session, credits) and
    the TaskFollower (a resumed generation task) are its own, with their own locks.

    Threads: processBlock runs on the audio thread and uses only atomics and a
    try-lock. stateMutex guards the text state, the persisted fields and the
    instance id; it is taken before the service client's and the follower's locks,
    never after. Worker threads (polls, sign-in, credit refreshes, credential-store
    calls) belong to its WorkerGroup and are joined by the destructor.
*/
class VelmoGeneratorProcessor final : public juce::AudioProcessor
{
public:
    /** Seams for tests; a default-constructed Options is what the plug-in uses. */
    struct Options
    {
        ServiceClock* clock = nullptr;   // the service client's clock
        TaskFollower::Options following; // poll interval, wall clock, result file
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

    //==============================================================================
    juce::String getInstanceId() const;
    float getDawBpm() const noexcept { return dawBpm.load(); }

    InputCapture& getCapture() noexcept { return capture; }
    float getRecordingLevel() const noexcept { return capture.getRecordingLevel(); }
    void startListening() { capture.startListening(); }
    void stopListening() { capture.stopListening(); }
    bool writeCaptureToWav (const juce::File& file) { return capture.writeCaptureToWav (file); }

    juce::String getWorkspaceState() const;
    /** Stores the text if it is at most 262144 bytes of well-formed UTF-8 (no lone
        surrogate); returns whether it was stored.
    */
    bool setWorkspaceState (const juce::String& text);

    //==============================================================================
    /** The saved sign-in, the service session and the credit balance. */
    AccountSession& getAccount() noexcept { return account; }

    /** The generation task resumed from a restored project, if any. */
    TaskFollower& getTaskFollower() noexcept { return follower; }

    ServiceClient& getServiceClient() noexcept { return serviceClient; }

    /** A copy of the result and analysis fields the project carries. */
    PersistedFields getPersistedFields() const;
    int getSelectedTrack() const noexcept { return selectedTrack.load(); }
    float getDetectedBpm() const noexcept { return detectedBpm.load(); }

    /** Worker jobs (polls, sign-ins, credit refreshes, credential-store calls) not yet ended. */
    int getNumRunningWorkers() const { return workers.numRunning(); }

    /** Changes of the state the project keeps, announced to the host (see StateChangeSignal). */
    StateChangeSignal& getStateChanges() noexcept { return stateChanges; }

    /** How often the message thread looks for changes to announce. */
    static constexpr int stateChangeTickMs = 200;

private:
    /** Announces pending state changes to the host (message thread). */
    struct StateChangeTimer final : public juce::Timer
    {
        explicit StateChangeTimer (VelmoGeneratorProcessor& p)
            : processor (p)
        {
        }
        void timerCallback() override;

        VelmoGeneratorProcessor& processor;
    };

    StateDocument::Snapshot makeSnapshot() const;
    void storeTaskResults (const juce::String& taskId, const TaskStatus& status);
    void storeStems (const juce::StringArray& stemUrls);

    //==============================================================================
    Options options;
    std::atomic<bool> shuttingDown { false };
    ServiceClient serviceClient;
    WorkerGroup workers;
    AccountSession account { serviceClient, workers, shuttingDown };

    mutable std::mutex stateMutex;
    juce::String workspaceState;   // stateMutex
    juce::String projectServerUrl; // stateMutex: the service address the restored project named
    PersistedFields persisted;     // stateMutex
    std::atomic<float> detectedBpm { 0.0f };
    std::atomic<int> selectedTrack { 0 };
    std::atomic<float> dawBpm { 0.0f };

    InputCapture capture;
    juce::String instanceId; // stateMutex

    TaskFollower follower;

    StateChangeSignal stateChanges;
    StateChangeTimer stateChangeTimer { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmoGeneratorProcessor)
};
