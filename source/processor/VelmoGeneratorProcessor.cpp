#include "VelmoGeneratorProcessor.h"

#include "InstanceIdRegistry.h"
#include "editor/VelmoGeneratorEditor.h"
#include "platform/Platform.h"
#include "service/ResultDownload.h"

#include <cmath>

namespace
{
    bool isHostFlStudio()
    {
        static const bool flStudio = juce::PluginHostType().isFruityLoops();
        return flStudio;
    }
} // namespace

//==============================================================================
VelmoGeneratorProcessor::VelmoGeneratorProcessor()
    : VelmoGeneratorProcessor (Options {})
{
}

VelmoGeneratorProcessor::VelmoGeneratorProcessor (Options optionsToUse)
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      options (std::move (optionsToUse)),
      serviceClient (options.clock != nullptr ? *options.clock : ServiceClock::system()),
      instanceId (InstanceIdRegistry::claimInstanceId ({}))
{
    account.onJobFailed = [this] { busy = false; };

    // The user name comes from the file now; the credential store is asked on a worker.
    account.loadSavedCredentials();
}

VelmoGeneratorProcessor::~VelmoGeneratorProcessor()
{
    shuttingDown = true;
    serviceClient.cancelAllRequests();
    account.cancelStoreCalls();
    pollingActive = false;
    stopTimer();
    workers.joinAll();
    InstanceIdRegistry::releaseInstanceId (getInstanceId());
    masterReference.clear();
}

//==============================================================================
const juce::String VelmoGeneratorProcessor::getName() const      { return "Loomwave Beta"; }
bool VelmoGeneratorProcessor::acceptsMidi() const                { return false; }
bool VelmoGeneratorProcessor::producesMidi() const               { return false; }
bool VelmoGeneratorProcessor::isMidiEffect() const               { return false; }
bool VelmoGeneratorProcessor::hasEditor() const                  { return true; }
int VelmoGeneratorProcessor::getNumPrograms()                    { return 1; }
int VelmoGeneratorProcessor::getCurrentProgram()                 { return 0; }
void VelmoGeneratorProcessor::setCurrentProgram (int)            {}
const juce::String VelmoGeneratorProcessor::getProgramName (int) { return {}; }
void VelmoGeneratorProcessor::changeProgramName (int, const juce::String&) {}

double VelmoGeneratorProcessor::getTailLengthSeconds() const
{
    return isHostFlStudio() ? 1000000.0 : 2.0;
}

juce::AudioProcessorEditor* VelmoGeneratorProcessor::createEditor()
{
    return new VelmoGeneratorEditor (*this);
}

bool VelmoGeneratorProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    const auto monoOrStereo = [] (const juce::AudioChannelSet& set)
    {
        return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
    };

    if (! monoOrStereo (in) || ! monoOrStereo (out))
        return false;

    return ! (in == juce::AudioChannelSet::stereo() && out == juce::AudioChannelSet::mono());
}

//==============================================================================
void VelmoGeneratorProcessor::prepareToPlay (double sampleRate, int)
{
    capture.prepare (sampleRate);
}

void VelmoGeneratorProcessor::releaseResources()
{
    capture.release();
}

void VelmoGeneratorProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;

    const auto numSamples = buffer.getNumSamples();
    const auto numChannels = buffer.getNumChannels();
    const auto numInputs = getTotalNumInputChannels();
    const auto numOutputs = juce::jmin (getTotalNumOutputChannels(), numChannels);

    for (auto channel = numInputs; channel < numOutputs; ++channel)
        buffer.clear (channel, 0, numSamples);

    if (numSamples == 0)
    {
        midi.clear();
        return;
    }

    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            if (const auto bpm = position->getBpm(); bpm.hasValue() && *bpm > 0.0 && std::isfinite (*bpm))
                dawBpm = (float) *bpm;
        }
    }

    capture.process (buffer, numInputs);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);

        // Written without a branch so that the compiler can vectorise it; finite
        // samples are stored back unchanged.
        for (int i = 0; i < numSamples; ++i)
            samples[i] = std::isfinite (samples[i]) ? samples[i] : 0.0f;
    }

    midi.clear();
}

//==============================================================================
juce::String VelmoGeneratorProcessor::getInstanceId() const
{
    const std::lock_guard lock (stateMutex);
    return instanceId;
}

juce::String VelmoGeneratorProcessor::getWorkspaceState() const
{
    const std::lock_guard lock (stateMutex);
    return workspaceState;
}

bool VelmoGeneratorProcessor::setWorkspaceState (const juce::String& text)
{
    if (text.getNumBytesAsUTF8() > StateDocument::maxWorkspaceBytes)
        return false;

    const std::lock_guard lock (stateMutex);
    workspaceState = text;
    return true;
}

PersistedFields VelmoGeneratorProcessor::getPersistedFields() const
{
    const std::lock_guard lock (stateMutex);
    return persisted;
}

juce::String VelmoGeneratorProcessor::getPendingTaskId() const
{
    const std::lock_guard lock (stateMutex);
    return pendingTaskId;
}

juce::String VelmoGeneratorProcessor::getPendingPollType() const
{
    const std::lock_guard lock (stateMutex);
    return pendingPollType;
}

juce::int64 VelmoGeneratorProcessor::nowMs() const
{
    return options.wallClockMs != nullptr ? options.wallClockMs() : juce::Time::currentTimeMillis();
}

//==============================================================================
// State document

StateDocument::Snapshot VelmoGeneratorProcessor::makeSnapshot() const
{
    // Called with stateMutex held.
    StateDocument::Snapshot s;
    s.serverUrl = serviceClient.getServerUrl();
    s.instanceId = instanceId;
    s.workspaceState = workspaceState;
    s.dawBpm = dawBpm.load();
    writePendingTask (s);
    s.detectedBpm = detectedBpm.load();
    s.selectedTrack = selectedTrack.load();
    s.fields = persisted;
    return s;
}

void VelmoGeneratorProcessor::writePendingTask (StateDocument::Snapshot& snapshot) const
{
    // Called with stateMutex held.
    if (pollingActive.load() && pendingTaskId.isNotEmpty())
        snapshot.pendingTask = StateDocument::PendingTask { pendingTaskId, pendingPollType, nowMs() };
}

void VelmoGeneratorProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const std::lock_guard lock (stateMutex);
    const auto document = StateDocument::write (makeSnapshot());
    destData.append (document.getData(), document.getSize());
}

void VelmoGeneratorProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 1)
        return;

    const auto document = StateDocument::read (data, (size_t) sizeInBytes);

    if (document.outcome == StateDocument::ReadResult::Outcome::accepted)
    {
        if (document.serverUrl.has_value())
            serviceClient.setServerUrl (*document.serverUrl);

        if (document.instanceId.has_value())
        {
            juce::String current;

            {
                const std::lock_guard lock (stateMutex);
                current = instanceId;
            }

            InstanceIdRegistry::releaseInstanceId (current);
            const auto claimed = InstanceIdRegistry::claimInstanceId (*document.instanceId);

            const std::lock_guard lock (stateMutex);
            instanceId = claimed;
        }

        if (document.workspaceState.has_value())
        {
            const std::lock_guard lock (stateMutex);
            workspaceState = *document.workspaceState;
        }

        if (document.dawBpm.has_value())
            dawBpm = *document.dawBpm;

        if (const auto& carried = document.carried)
        {
            if (carried->detectedBpm.has_value())
                detectedBpm = *carried->detectedBpm;

            if (carried->selectedTrack.has_value())
                selectedTrack = *carried->selectedTrack;

            const std::lock_guard lock (stateMutex);
            auto selected = selectedTrack.load();
            carried->applyTo (persisted, selected);
            selectedTrack = selected;
        }

        resumePendingTask (document.pendingTaskId, document.pendingPollType, document.pendingSavedAt);
    }

    if (document.shouldRunCredentialsFallback())
        account.loadSavedCredentialsIfNoUser();
}

//==============================================================================
// Following a generation task

void VelmoGeneratorProcessor::resumePendingTask (const juce::String& taskId,
                                                 const juce::String& pollType,
                                                 std::optional<juce::int64> savedAt)
{
    // The age is taken in unsigned arithmetic: a time in the future wraps to a huge
    // age, and a stored value far from now cannot overflow the subtraction.
    const auto fresh = savedAt.has_value()
                    && (juce::uint64) nowMs() - (juce::uint64) *savedAt <= (juce::uint64) pendingTaskMaxAgeMs;

    if (taskId.isEmpty() || taskId.length() > maxPendingTaskIdChars || ! fresh
        || shuttingDown.load() || pollingActive.load() || busy.load())
        return;

    {
        const std::lock_guard lock (stateMutex);
        pendingTaskId = taskId;
        pendingPollType = pollType.length() <= maxPollTypeChars ? pollType : juce::String();
    }

    pollingActive = true;
    pollCount = 0;
    busy = true;

    postTimerUpdate();
}

void VelmoGeneratorProcessor::postTimerUpdate()
{
    // The timer follows the flag as it is when the message thread gets here, so a task
    // that ends and another that resumes at the same moment cannot leave the timer
    // stopped while a task is followed, whatever the order of their requests.
    juce::MessageManager::callAsync ([weak = selfReference, interval = options.pollIntervalMs]
    {
        auto* processor = weak.get();

        if (processor == nullptr || processor->shuttingDown.load())
            return;

        if (! processor->pollingActive.load())
            processor->stopTimer();
        else if (! processor->isTimerRunning())
            processor->startTimer (interval);
    });
}

void VelmoGeneratorProcessor::stopFollowing (const juce::String& taskId, bool forgetTask)
{
    {
        const std::lock_guard lock (stateMutex);

        // A task resumed since is not this one's to forget.
        if (forgetTask && pendingTaskId == taskId)
        {
            pendingTaskId.clear();
            pendingPollType.clear();
        }

        pollingActive = false;
        busy = false;
    }

    if (options.afterFollowingEnds != nullptr)
        options.afterFollowingEnds();

    if (! shuttingDown.load())
        postTimerUpdate();
}

void VelmoGeneratorProcessor::timerCallback()
{
    if (shuttingDown.load() || ! pollingActive.load() || pollInFlight.load())
        return;

    const auto previous = pollCount.fetch_add (1);

    if (previous >= maxPollTicks)
    {
        pollingActive = false;
        busy = false;
        stopTimer();
        return;
    }

    pollInFlight = true;

    juce::String taskId, pollType;

    {
        const std::lock_guard lock (stateMutex);
        taskId = pendingTaskId;
        pollType = pendingPollType;
    }

    if (taskId.isEmpty())
    {
        pollInFlight = false;
        return;
    }

    const auto started = workers.start ([this, taskId, pollType]
    {
        try
        {
            if (! shuttingDown.load())
                pollTask (taskId, pollType);
        }
        catch (...)
        {
        }

        pollInFlight = false;
    });

    if (! started)
        pollInFlight = false;
}

void VelmoGeneratorProcessor::pollTask (const juce::String& taskId, const juce::String& pollType)
{
    const auto status = serviceClient.fetchTaskStatus (taskId, pollType);

    if (shuttingDown.load())
        return;

    {
        const std::lock_guard lock (stateMutex);

        if (taskId != pendingTaskId)
            return;
    }

    if (status.isComplete)
    {
        stopFollowing (taskId, false);
        applyCompletedTask (taskId, status);

        auto url = status.audioUrl;

        if (url.isEmpty() && ! status.tracks.empty())
            url = status.tracks.front().audioUrl;

        if (url.isNotEmpty())
        {
            ResultDownload::download (url, getResultFile (url), shuttingDown, options.resultDownloadLimit);
            account.startCreditsRefresh();
        }
        else if (status.vocalUrl.isNotEmpty() || status.drumsUrl.isNotEmpty())
        {
            const auto urls = status.getStemUrls();
            const auto& fields = StemLinks::fields();

            const std::lock_guard lock (stateMutex);

            for (size_t i = 0; i < fields.size(); ++i)
                persisted.lastStems.*(fields[i].second) = urls[(int) i];
        }

        return;
    }

    if (status.hasFailed)
    {
        stopFollowing (taskId, false);
        return;
    }

    if (status.error.contains ("not found"))
        stopFollowing (taskId, true);
}

void VelmoGeneratorProcessor::applyCompletedTask (const juce::String& taskId, const TaskStatus& status)
{
    const std::lock_guard lock (stateMutex);

    persisted.lastTaskId = taskId;
    persisted.lastTracks = status.tracks;

    if (! status.tracks.empty())
    {
        persisted.lastAudioId = status.tracks[0].id;
        persisted.trackAUrl = status.tracks[0].audioUrl;
    }

    persisted.trackBUrl = status.tracks.size() < 2 ? juce::String() : status.tracks[1].audioUrl;
    selectedTrack = 0;
}

juce::File VelmoGeneratorProcessor::getResultFile (const juce::String& url) const
{
    const auto folder = options.resultFolder != juce::File() ? options.resultFolder
                                                             : loomwave::platform::getTempFolder();
    return ResultDownload::targetFile (folder, getInstanceId(), url);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelmoGeneratorProcessor();
}
