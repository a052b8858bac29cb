#pragma once

#include "PersistedFields.h"

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <optional>

/** The state document the host keeps in its project: a "VelmoGen" value tree in
    JUCE's binary format.

    write() produces the document from a snapshot of the processor's state.
    read() parses and checks a document and describes what to apply; the
    processor applies it in short locked sections. Neither touches the processor.
*/
namespace StateDocument
{
    inline constexpr int schemaVersion = 2;
    inline constexpr int maxSupportedSchemaVersion = 200;
    inline constexpr size_t stateSizeLimit = 524288;
    inline constexpr int maxTextChars = 8192;
    inline constexpr int maxServerUrlChars = 2048;
    inline constexpr int maxInstanceIdChars = 64;
    inline constexpr size_t maxWorkspaceBytes = 262144;
    inline constexpr int maxListEntries = 64;
    inline constexpr int maxTracks = 8;

    /** The names the document uses, each declared here once. The string fields'
        keys are in their tables (PersistedFields, StemLinks, LocalAnalysis and
        trackEntry), which also name the three suggestion lists.
    */
    namespace Keys
    {
        /** The root's type. */
        inline const juce::Identifier rootType { "VelmoGen" };

        /** Root properties, in write order (the root strings follow them). */
        inline const juce::Identifier schemaVersion { "schemaVersion" };
        inline const juce::Identifier serverUrl { "serverUrl" };
        inline const juce::Identifier instanceId { "instanceId" };
        inline const juce::Identifier workspaceState { "workspaceState" };
        inline const juce::Identifier dawBpm { "dawBpm" };
        inline const juce::Identifier pendingTaskId { "pendingTaskId" };
        inline const juce::Identifier pendingPollType { "pendingPollType" };
        inline const juce::Identifier pendingSavedAt { "pendingSavedAt" };
        inline const juce::Identifier detectedBpm { "detectedBpm" };
        inline const juce::Identifier selectedTrack { "selectedTrack" };

        /** Root children besides the suggestion lists. */
        inline const juce::Identifier lastStems { "lastStems" };
        inline const juce::Identifier lastLocalAnalysis { "lastLocalAnalysis" };
        inline const juce::Identifier lastTracks { "lastTracks" };
        inline const juce::Identifier savedPersonas { "savedPersonas" };

        /** An entry of a text list (suggestions, chord names) and its text. */
        inline const juce::Identifier listItem { "i" };
        inline const juce::Identifier listText { "v" };

        /** Inside "lastLocalAnalysis", besides its strings. */
        inline const juce::Identifier analysisBpm { "bpm" };
        inline const juce::Identifier noteCount { "noteCount" };
        inline const juce::Identifier chordNames { "chordNames" };

        /** A child of "lastTracks" and its number (its strings are trackEntry's). */
        inline const juce::Identifier track { "t" };
        inline const juce::Identifier trackDuration { "duration" };

        /** A child of "savedPersonas" and its two texts. */
        inline const juce::Identifier persona { "p" };
        inline const juce::Identifier personaId { "id" };
        inline const juce::Identifier personaName { "name" };
    } // namespace Keys

    /** The three keys of a task being followed. */
    struct PendingTask
    {
        juce::String taskId, pollType;
        juce::int64 savedAt = 0;
    };

    /** Everything the writer needs, copied by the processor under its locks. */
    struct Snapshot
    {
        juce::String serverUrl, instanceId, workspaceState;
        float dawBpm = 0.0f;
        std::optional<PendingTask> pendingTask;
        float detectedBpm = 0.0f;
        int selectedTrack = 0;
        PersistedFields fields;
    };

    /** The serialised document. It is always at most stateSizeLimit bytes: when the
        full document is larger, the seven child lists are dropped, then the carried
        root strings, then the remaining result strings, so a document the reader
        would refuse is never produced.
    */
    juce::MemoryBlock write (const Snapshot& snapshot);

    /** Carried and result fields read from a document of schema version 0 to 2.
        Only what the document holds (and what passed its checks) is set.
    */
    struct CarriedUpdate
    {
        std::optional<float> detectedBpm;
        std::optional<int> selectedTrack;
        std::array<std::optional<juce::String>, PersistedFields::numRootStrings> rootStrings;
        std::array<std::optional<juce::StringArray>, PersistedFields::numSuggestionLists> suggestionLists;
        std::array<std::optional<juce::String>, StemLinks::numStems> stems;
        std::optional<float> analysisBpm;
        std::optional<int> noteCount;
        std::array<std::optional<juce::String>, LocalAnalysis::numStrings> analysisStrings;
        std::optional<juce::StringArray> chordNames;
        std::optional<std::vector<trackEntry>> tracks;
        std::optional<std::vector<personaEntry>> personas;

        /** Applies the update; selectedTrack becomes 0 when it is not below a newly read track count. */
        void applyTo (PersistedFields& fields, int& selectedTrack) const;
    };

    struct ReadResult
    {
        enum class Outcome
        {
            ignored,     // no data, or the wrong size: nothing happens at all
            parseFailed, // parsing threw: nothing happens at all
            rejected,    // unreadable, wrong root type or unsupported version: only the credentials fallback
            accepted
        };

        Outcome outcome = Outcome::ignored;
        juce::int64 version = 0;

        /** Text for ServiceClient::setServerUrl (the default when missing or empty);
            nullopt when the stored text is too long and the base URL stays as it is.
        */
        std::optional<juce::String> serverUrl;
        std::optional<juce::String> instanceId;
        std::optional<juce::String> workspaceState;
        std::optional<float> dawBpm;
        std::optional<CarriedUpdate> carried; // versions 0 to 2 only

        juce::String pendingTaskId, pendingPollType;
        std::optional<juce::int64> pendingSavedAt;

        bool shouldRunCredentialsFallback() const
        {
            return outcome == Outcome::rejected || outcome == Outcome::accepted;
        }
    };

    /** Parses and checks a document. StructureCheck reads it into the tree JUCE's
        reader would make, in one walk that checks every count and size first, so
        malformed or hostile input cannot recurse deeply, allocate without bound or
        loop for long.
    */
    ReadResult read (const void* data, size_t sizeInBytes);

    /** True if the bytes are a complete, bounded value tree in JUCE's binary format, as StructureCheck accepts it. */
    bool isWellFormed (const void* data, size_t sizeInBytes);

    /** The instance id rule: non-empty, at most 64 characters of "0123456789abcdefABCDEF-". */
    bool isValidInstanceId (const juce::String& id);
} // namespace StateDocument
