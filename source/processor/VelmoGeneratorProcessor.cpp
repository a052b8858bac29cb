/*
 * Connects the plug-in host to capture, task following, account handling and saved project state.
 * The audio callback feeds input to the capture and notes the host's tempo, while finished tasks
 * store their results through callbacks handed to the follower. Strings and result fields are
 * shared under stateMutex, and numbers such as the tempo are atomics. Changes are only marked
 * where they happen; a timer later tells the host, which then asks for the state document. Loading
 * runs the other way: the document is parsed first, then applied piece by piece, and a pending
 * task is resumed last.
 */
#include "VelmoGeneratorProcessor.h"

#include "InstanceIdRegistry.h"
#include "common/AsyncWork.h"
#include "common/Utf8Text.h"
#include "platform/Platform.h"
#include "service/ServiceAddress.h"

#include <cmath>

namespace
{
    bool isHostFlStudio()
    {
        // Asked of JUCE once and kept, since the host cannot change while the process runs.
        static const bool flStudio = juce::PluginHostType().isFruityLoops();
        return flStudio;
    }

    /** The processors alive in this process. */
    struct LiveInstances
    {
        std::mutex mutex;
        int count = 0; // guarded by mutex
    };

    LiveInstances& liveInstances()
    {
        // Built on first use, so it is ready however early a processor is constructed.
        static LiveInstances instances;
        return instances;
    }
} // namespace

//==============================================================================
VelmoGeneratorProcessor::VelmoGeneratorProcessor()
    : VelmoGeneratorProcessor (Options {})
{
}

// The initialisers after the first read the member options, because the parameter has been moved
// from by then; options must therefore stay declared ahead of serviceClient and follower. The
// instance starts with an id claimed without a preference, which setStateInformation exchanges
// when a project brings its own.
VelmoGeneratorProcessor::VelmoGeneratorProcessor (Options optionsToUse)
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      options (std::move (optionsToUse)),
      serviceClient (options.clock != nullptr ? *options.clock : ServiceClock::system()),
      instanceId (InstanceIdRegistry::claimInstanceId ({})),
      follower ({ serviceClient, workers, shuttingDown,
                  [this] { return getInstanceId(); },
                  [this] (const juce::String& taskId, const TaskStatus& status) { storeTaskResults (taskId, status); },
                  [this] (const juce::StringArray& stemUrls) { storeStems (stemUrls); },
                  [this] { account.startCreditsRefresh(); },
                  [this] { stateChanges.markChanged(); } },
                options.following)
{
    stateChangeTimer.startTimer (stateChangeTickMs);

    {
        auto& live = liveInstances();
        const std::lock_guard lock (live.mutex);
        ++live.count;
    }

    account.onJobFailed = [this] { follower.clearBusy(); };

    // The user name comes from the file now. The credential store is asked nothing here:
    // hosts build every plug-in while scanning, and a locked keyring would raise a prompt
    // for each one. It waits until the page asks for the saved login or a sign-in needs
    // the password.
    account.loadSavedCredentials();
}

// The order matters. The timer stops first, so no tick reaches a processor being torn down; the
// shutdown flag is raised before requests are cancelled, so work that wakes up finds it set. The
// instance id is released only after the workers are joined, because the follower's callbacks can
// ask for it until then.
VelmoGeneratorProcessor::~VelmoGeneratorProcessor()
{
    stateChangeTimer.stopTimer();
    shuttingDown = true;
    serviceClient.cancelAllRequests();
    account.cancelStoreCalls();
    follower.shutDown();
    workers.joinAll();
    InstanceIdRegistry::releaseInstanceId (getInstanceId());

    // The last instance takes the editor side's workers with it, rather than leaving them to
    // static destruction. A new instance waits meanwhile, so none sees the group closed.
    auto& live = liveInstances();
    const std::lock_guard lock (live.mutex);

    if (--live.count == 0)
        AsyncWork::joinWorkers();
}

//==============================================================================
const juce::String VelmoGeneratorProcessor::getName() const
{
    return "Loomwave Beta";
}
bool VelmoGeneratorProcessor::acceptsMidi() const
{
    return false;
}
bool VelmoGeneratorProcessor::producesMidi() const
{
    return false;
}
bool VelmoGeneratorProcessor::isMidiEffect() const
{
    return false;
}
bool VelmoGeneratorProcessor::hasEditor() const
{
    return true;
}
int VelmoGeneratorProcessor::getNumPrograms()
{
    return 1;
}
int VelmoGeneratorProcessor::getCurrentProgram()
{
    return 0;
}
void VelmoGeneratorProcessor::setCurrentProgram (int)
{
}
const juce::String VelmoGeneratorProcessor::getProgramName (int)
{
    // Hosts list programs by name; an empty name is no name.
    return "Default";
}
void VelmoGeneratorProcessor::changeProgramName (int, const juce::String&)
{
}

// Neither figure is measured: FL Studio is told 1000000 seconds, about eleven and a half days, and
// other hosts two seconds.
double VelmoGeneratorProcessor::getTailLengthSeconds() const
{
    return isHostFlStudio() ? 1000000.0 : 2.0;
}

bool VelmoGeneratorProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();

    const auto monoOrStereo = [] (const juce::AudioChannelSet& set) {
        return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
    };

    if (! monoOrStereo (in) || ! monoOrStereo (out))
        return false;

    // Leaves mono to mono, mono to stereo and stereo to stereo. A disabled main bus is neither
    // mono nor stereo, so it was already refused above.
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

    // Outputs without a matching input may hold leftovers from the host. With mono in and stereo
    // out, numInputs is 1 and numOutputs 2, so channel 1 is cleared; jmin keeps the loop inside
    // the buffer that was actually passed.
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
            // A missing, zero, negative or non-finite tempo leaves the last good one in place.
            if (const auto bpm = position->getBpm(); bpm.hasValue() && *bpm > 0.0 && std::isfinite (*bpm))
            {
                // The exchange stores the tempo even during playback, and only the marking depends
                // on the transport. If a ramp ends at 121 and the host then stops there, old and
                // new are equal and nothing is marked; changing to 125 while stopped marks the
                // project.
                const auto tempo = (float) *bpm;

                // A tempo the user set while stopped changes the project; one that moves
                // while playing (a tempo ramp) is the project playing, not changing.
                if (! juce::exactlyEqual (dawBpm.exchange (tempo), tempo) && ! position->getIsPlaying())
                    stateChanges.markChanged();
            }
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
    // The copy is made under the lock because setStateInformation can replace the string from
    // another thread.
    const std::lock_guard lock (stateMutex);
    return instanceId;
}

juce::String VelmoGeneratorProcessor::getWorkspaceState() const
{
    const std::lock_guard lock (stateMutex);
    return workspaceState;
}

// Returns false only for refused text, and the former workspace then stays. The limit counts UTF-8
// bytes, not characters: 131072 two-byte letters make exactly 262144 bytes and pass, one more is
// refused. Text equal to the current one succeeds without marking a change.
bool VelmoGeneratorProcessor::setWorkspaceState (const juce::String& text)
{
    const auto numBytes = text.getNumBytesAsUTF8();

    // Half of a UTF-16 surrogate pair (a page's string cut in the middle of an emoji)
    // reaches a juce::String as bytes no UTF-8 reader takes: kept, it would make the
    // whole saved project unreadable.
    if (numBytes > StateDocument::maxWorkspaceBytes || ! Utf8Text::isWellFormed (text.toRawUTF8(), numBytes))
        return false;

    {
        const std::lock_guard lock (stateMutex);

        if (workspaceState == text)
            return true;

        workspaceState = text;
    }

    stateChanges.markChanged();
    return true;
}

PersistedFields VelmoGeneratorProcessor::getPersistedFields() const
{
    const std::lock_guard lock (stateMutex);
    return persisted;
}

//==============================================================================
// State document

StateDocument::Snapshot VelmoGeneratorProcessor::makeSnapshot() const
{
    // Called with stateMutex held.
    StateDocument::Snapshot s;
    // The project's own address is written back even when the client was given a different one on
    // loading, so saving does not replace it.
    s.serverUrl = projectServerUrl.isNotEmpty() ? projectServerUrl : serviceClient.getServerUrl();
    s.instanceId = instanceId;
    s.workspaceState = workspaceState;
    s.dawBpm = dawBpm.load();

    if (const auto pending = follower.pendingToSave())
        s.pendingTask = StateDocument::PendingTask { pending->taskId, pending->pollType, pending->savedAt };

    s.detectedBpm = detectedBpm.load();
    s.selectedTrack = selectedTrack.load();
    s.fields = persisted;
    return s;
}

void VelmoGeneratorProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // Held through the write, so the strings and result fields in the document belong to one
    // moment.
    const std::lock_guard lock (stateMutex);
    const auto document = StateDocument::write (makeSnapshot());
    destData.append (document.getData(), document.getSize());
}

void VelmoGeneratorProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 1)
        return;

    // Parsed before any lock is taken, so a large document does not hold up other threads.
    const auto document = StateDocument::read (data, (size_t) sizeInBytes);

    if (document.outcome == StateDocument::ReadResult::Outcome::accepted)
    {
        if (document.serverUrl.has_value())
        {
            // Kept as the project had it; used only when it is the vendor's (or the workbench's).
            {
                const std::lock_guard lock (stateMutex);
                projectServerUrl = *document.serverUrl;
            }

            serviceClient.setServerUrl (ServiceAddress::choose (*document.serverUrl));
        }

        if (document.instanceId.has_value())
        {
            juce::String current;

            {
                const std::lock_guard lock (stateMutex);
                current = instanceId;
            }

            // The current id is given up first, so a document carrying that same id does not
            // compete with this instance's own claim. What the registry returns is stored, not the
            // document's text. Neither registry call is made under stateMutex.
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
            // applyTo needs a plain int, so the atomic is copied out and back. It was set from the
            // document just above, so a saved selection of 3 with two tracks becomes 0, while 1
            // stays.
            auto selected = selectedTrack.load();
            carried->applyTo (persisted, selected);
            selectedTrack = selected;
        }

        // Comes after the address and instance id are in place, as a resumed task may need both.
        // stateMutex is free here, which the follower's callbacks rely on because they lock it
        // themselves.
        follower.resume (document.pendingTaskId, document.pendingPollType, document.pendingSavedAt);
    }

    if (document.shouldRunCredentialsFallback())
        account.loadSavedCredentialsIfNoUser();
}

//==============================================================================
// What a followed task leaves in the project

void VelmoGeneratorProcessor::storeTaskResults (const juce::String& taskId, const TaskStatus& status)
{
    const std::lock_guard lock (stateMutex);

    persisted.lastTaskId = taskId;
    persisted.lastTracks = status.tracks;

    // With no tracks, the former audio id and first URL stay, while the track list and second URL
    // are emptied. With one track, the first URL is replaced and the second cleared.
    if (! status.tracks.empty())
    {
        persisted.lastAudioId = status.tracks[0].id;
        persisted.trackAUrl = status.tracks[0].audioUrl;
    }

    persisted.trackBUrl = status.tracks.size() < 2 ? juce::String() : status.tracks[1].audioUrl;
    // The old index may lie beyond the new list, so selection returns to the first track.
    selectedTrack = 0;
    stateChanges.markChanged();
}

void VelmoGeneratorProcessor::storeStems (const juce::StringArray& stemUrls)
{
    const auto& fields = StemLinks::fields();
    const std::lock_guard lock (stateMutex);

    // StringArray gives an empty string for an index past its end, so with two URLs the fields
    // from the third on are cleared rather than keeping links from an earlier task.
    for (size_t i = 0; i < fields.size(); ++i)
        persisted.lastStems.*(fields[i].second) = stemUrls[(int) i];

    stateChanges.markChanged();
}

// Marks can come from the audio thread, where calling the host would be out of place; the notice
// is sent from the timer once takeDue reports one due.
void VelmoGeneratorProcessor::StateChangeTimer::timerCallback()
{
    if (processor.stateChanges.takeDue (juce::Time::getMillisecondCounter()))
        processor.updateHostDisplay (ChangeDetails {}.withNonParameterStateChanged (true));
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The caller takes ownership and deletes the processor.
    return new VelmoGeneratorProcessor();
}
