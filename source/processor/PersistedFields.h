#pragma once

#include "service/ServiceTypes.h"

#include <array>
#include <vector>

/** A saved voice persona of the page. */
struct personaEntry
{
    juce::String id, name;

    bool operator== (const personaEntry& other) const { return id == other.id && name == other.name; }
};

/** The 13 stem links of the last completed task. */
struct StemLinks
{
    juce::String vocals, instrumental, drums, bass, guitar, keyboard, percussion, strings, synth, fx, brass,
        woodwinds, backingVocals;

    static constexpr int numStems = 13;

    /** Keys in their fixed order, with the member each one is stored in. */
    static const std::array<std::pair<const char*, juce::String StemLinks::*>, numStems>& fields();

    bool anyNonEmpty() const;
    bool operator== (const StemLinks& other) const;
};

/** The page's last local analysis, carried through the project. */
struct LocalAnalysis
{
    float bpm = 0.0f;
    int noteCount = 0;
    juce::String key, scale, vocalsUrl, instrumentalUrl, drumsUrl, bassUrl, otherUrl, midiUrl, logFile;
    juce::StringArray chordNames;

    static constexpr int numStrings = 9;
    static const std::array<std::pair<const char*, juce::String LocalAnalysis::*>, numStrings>& stringFields();

    bool operator== (const LocalAnalysis& other) const;
};

/** The result and analysis fields the processor keeps in the project, all guarded
    by the processor's state mutex. Task completion writes the result fields
    (lastTaskId, lastAudioId, trackAUrl, trackBUrl, lastTracks, stems); every
    other field is only carried: restored from the project and written back.
*/
struct PersistedFields
{
    juce::String aiDetectedKey, aiDetectedCamelot, detectedChords, detectedGenre, detectedMood,
        detectedInstruments, detectedDescription, detectedTags, detectedTags2,
        trackAUrl, trackBUrl, lastTaskId, lastAudioId, lastLyrics, boostedStyle;

    juce::StringArray loopSuggestions, sampleSuggestions, vocalSuggestions;
    StemLinks lastStems;
    LocalAnalysis localAnalysis;
    std::vector<trackEntry> lastTracks;
    std::vector<personaEntry> savedPersonas;

    static constexpr int numRootStrings = 15;

    /** The root string keys in write order, with the member each one is stored in. */
    static const std::array<std::pair<const char*, juce::String PersistedFields::*>, numRootStrings>& rootStringFields();

    /** True for the root strings that only the project carries (not task results). */
    static bool isCarriedRootString (const char* key);

    static constexpr int numSuggestionLists = 3;
    static const std::array<std::pair<const char*, juce::StringArray PersistedFields::*>, numSuggestionLists>& suggestionListFields();

    bool operator== (const PersistedFields& other) const;
};
