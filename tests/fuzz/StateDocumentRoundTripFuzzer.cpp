// libFuzzer target for the state document's reader and writer alone, without a
// processor: the tree read from the bytes must be the one JUCE's own reader makes
// of them, and whatever the reader accepts, written again from what it read, must
// fit the reader's limits and read back to the same fields. Only a document near the
// size limit may come back trimmed, and then only in the writer's order: the child
// lists first, then the carried root strings, then the result root strings.

#include "processor/StateDocument.h"
#include "processor/StructureCheck.h"
#include "service/ServiceClient.h"

#include <cstdint>

namespace
{
    using Outcome = StateDocument::ReadResult::Outcome;

    /** Every value a processor holds after applying a read document to its defaults. */
    struct Applied
    {
        juce::String serverUrl, instanceId, workspaceState;
        float dawBpm = 0.0f, detectedBpm = 0.0f;
        int selectedTrack = 0;
        std::optional<StateDocument::PendingTask> pendingTask;
        PersistedFields fields;
    };

    Applied apply (const StateDocument::ReadResult& result)
    {
        Applied a;
        a.serverUrl = result.serverUrl.value_or (ServiceClient::defaultServerUrl());
        a.instanceId = result.instanceId.value_or (juce::String());
        a.workspaceState = result.workspaceState.value_or (juce::String());
        a.dawBpm = result.dawBpm.value_or (0.0f);

        if (result.pendingTaskId.isNotEmpty() && result.pendingSavedAt.has_value())
            a.pendingTask = StateDocument::PendingTask { result.pendingTaskId, result.pendingPollType, *result.pendingSavedAt };

        if (const auto& carried = result.carried)
        {
            a.detectedBpm = carried->detectedBpm.value_or (0.0f);
            a.selectedTrack = carried->selectedTrack.value_or (0);
            carried->applyTo (a.fields, a.selectedTrack);
        }

        return a;
    }

    StateDocument::Snapshot toSnapshot (const Applied& a)
    {
        StateDocument::Snapshot s;
        s.serverUrl = a.serverUrl;
        s.instanceId = a.instanceId;
        s.workspaceState = a.workspaceState;
        s.dawBpm = a.dawBpm;
        s.pendingTask = a.pendingTask;
        s.detectedBpm = a.detectedBpm;
        s.selectedTrack = a.selectedTrack;
        s.fields = a.fields;
        return s;
    }

    bool samePending (const std::optional<StateDocument::PendingTask>& x, const std::optional<StateDocument::PendingTask>& y)
    {
        if (x.has_value() != y.has_value())
            return false;

        return ! x.has_value() || (x->taskId == y->taskId && x->pollType == y->pollType && x->savedAt == y->savedAt);
    }

    bool sameValues (const Applied& x, const Applied& y)
    {
        return x.serverUrl == y.serverUrl && x.instanceId == y.instanceId && x.workspaceState == y.workspaceState
            && juce::exactlyEqual (x.dawBpm, y.dawBpm) && juce::exactlyEqual (x.detectedBpm, y.detectedBpm)
            && x.selectedTrack == y.selectedTrack && samePending (x.pendingTask, y.pendingTask) && x.fields == y.fields;
    }

    /** What is left of the values once the writer has trimmed its document this many times. */
    Applied trimmed (Applied a, int steps)
    {
        if (steps >= 1)
        {
            const auto kept = a.fields;
            a.fields = {};

            for (const auto& [key, member] : PersistedFields::rootStringFields())
                a.fields.*member = kept.*member;
        }

        for (const auto& [key, member] : PersistedFields::rootStringFields())
            if (steps >= (PersistedFields::isCarriedRootString (key) ? 2 : 3))
                a.fields.*member = {};

        return a;
    }

    /** The names an input brought are released at once instead of piling up in JUCE's
        string pool until its next collection (see the processor's fuzz target).
    */
    void releasePooledNames()
    {
        juce::StringPool::getGlobalPool().garbageCollect();
    }

    /** Documents this far below the limit are never trimmed: writing what was read
        adds less than this (a version, a default base URL, numbers widened to double).
    */
    constexpr size_t untrimmedMargin = 4096;

    juce::MemoryBlock serialise (const juce::ValueTree& tree)
    {
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        return out.getMemoryBlock();
    }

    /** False if the tree read from the bytes differs from JUCE's reading of them. */
    bool readsAsJuceDoes (const uint8_t* data, size_t size)
    {
        const auto tree = StructureCheck::read (data, size);
        return ! tree.isValid() || serialise (tree) == serialise (juce::ValueTree::readFromData (data, size));
    }

    /** False if a document the reader accepted does not come back the same. */
    bool roundTripHolds (const uint8_t* data, size_t size)
    {
        const auto first = StateDocument::read (data, size);

        if (first.outcome != Outcome::accepted)
            return true;

        const auto values = apply (first);
        const auto written = StateDocument::write (toSnapshot (values));

        if (written.getSize() > StateDocument::stateSizeLimit)
            return false;

        const auto second = StateDocument::read (written.getData(), written.getSize());

        if (second.outcome != Outcome::accepted || second.version != StateDocument::schemaVersion)
            return false;

        const auto readBack = apply (second);
        const auto maxTrimSteps = size + untrimmedMargin <= StateDocument::stateSizeLimit ? 0 : 3;

        for (int steps = 0; steps <= maxTrimSteps; ++steps)
            if (sameValues (readBack, trimmed (values, steps)))
                return true;

        return false;
    }
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto holds = readsAsJuceDoes (data, size) && roundTripHolds (data, size);
    releasePooledNames();

    if (! holds)
        __builtin_trap();

    return 0;
}
