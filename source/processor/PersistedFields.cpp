/*
 * Pairs the text keys of the saved project with the members they belong to, and compares the saved
 * structures through those pairs. Each table is a constant built on first use and returned by
 * reference, so a loop can visit the members without naming them. The equality operators and
 * StateDocument's writer and reader walk the same tables, so a new row takes part in saving,
 * loading and comparing at once. Members outside the tables, such as bpm or lastTracks, are
 * handled by name.
 */
#include "PersistedFields.h"

#include <algorithm>
#include <cstring>
#include <iterator>

const std::array<std::pair<const char*, juce::String StemLinks::*>, StemLinks::numStems>& StemLinks::fields()
{
    // The row count must match numStems. A surplus row does not compile, but a shortfall does: the
    // rest would be filled with null keys and null member pointers, which the loops over the table
    // would then use. Keys are part of the saved format, so renaming one leaves its old values
    // unread.
    static const std::array<std::pair<const char*, juce::String StemLinks::*>, numStems> table { {
        { "vocals", &StemLinks::vocals },
        { "instrumental", &StemLinks::instrumental },
        { "drums", &StemLinks::drums },
        { "bass", &StemLinks::bass },
        { "guitar", &StemLinks::guitar },
        { "keyboard", &StemLinks::keyboard },
        { "percussion", &StemLinks::percussion },
        { "strings", &StemLinks::strings },
        { "synth", &StemLinks::synth },
        { "fx", &StemLinks::fx },
        { "brass", &StemLinks::brass },
        { "woodwinds", &StemLinks::woodwinds },
        { "backingVocals", &StemLinks::backingVocals },
    } };

    return table;
}

bool StemLinks::anyNonEmpty() const
{
    for (const auto& [key, member] : fields())
        if ((this->*member).isNotEmpty())
            return true;

    return false;
}

bool StemLinks::operator== (const StemLinks& other) const
{
    for (const auto& [key, member] : fields())
        if (this->*member != other.*member)
            return false;

    return true;
}

//==============================================================================
const std::array<std::pair<const char*, juce::String LocalAnalysis::*>, LocalAnalysis::numStrings>& LocalAnalysis::stringFields()
{
    // Only the strings are listed. bpm, noteCount and chordNames have other types, so operator==
    // below and StateDocument treat them separately; a new member of that kind has to be added
    // there by hand.
    static const std::array<std::pair<const char*, juce::String LocalAnalysis::*>, numStrings> table { {
        { "key", &LocalAnalysis::key },
        { "scale", &LocalAnalysis::scale },
        { "vocalsUrl", &LocalAnalysis::vocalsUrl },
        { "instrumentalUrl", &LocalAnalysis::instrumentalUrl },
        { "drumsUrl", &LocalAnalysis::drumsUrl },
        { "bassUrl", &LocalAnalysis::bassUrl },
        { "otherUrl", &LocalAnalysis::otherUrl },
        { "midiUrl", &LocalAnalysis::midiUrl },
        { "logFile", &LocalAnalysis::logFile },
    } };

    return table;
}

bool LocalAnalysis::operator== (const LocalAnalysis& other) const
{
    for (const auto& field : stringFields())
        if (this->*field.second != other.*field.second)
            return false;

    // bpm is compared exactly, so 120.0 and 120.01 differ, and a NaN makes the object unequal even
    // to itself. The chord names must match in order too.
    return juce::exactlyEqual (bpm, other.bpm) && noteCount == other.noteCount && chordNames == other.chordNames;
}

//==============================================================================
const std::array<std::pair<const char*, juce::String PersistedFields::*>, PersistedFields::numRootStrings>& PersistedFields::rootStringFields()
{
    static const std::array<std::pair<const char*, juce::String PersistedFields::*>, numRootStrings> table { {
        { "aiDetectedKey", &PersistedFields::aiDetectedKey },
        { "aiDetectedCamelot", &PersistedFields::aiDetectedCamelot },
        { "detectedChords", &PersistedFields::detectedChords },
        { "detectedGenre", &PersistedFields::detectedGenre },
        { "detectedMood", &PersistedFields::detectedMood },
        { "detectedInstruments", &PersistedFields::detectedInstruments },
        { "detectedDescription", &PersistedFields::detectedDescription },
        { "detectedTags", &PersistedFields::detectedTags },
        { "detectedTags2", &PersistedFields::detectedTags2 },
        { "trackAUrl", &PersistedFields::trackAUrl },
        { "trackBUrl", &PersistedFields::trackBUrl },
        { "lastTaskId", &PersistedFields::lastTaskId },
        { "lastAudioId", &PersistedFields::lastAudioId },
        { "lastLyrics", &PersistedFields::lastLyrics },
        { "boostedStyle", &PersistedFields::boostedStyle },
    } };

    return table;
}

bool PersistedFields::isCarriedRootString (const char* key)
{
    // The root strings that task completion writes; every other key is only carried.
    static constexpr juce::String PersistedFields::*resultStrings[] {
        &PersistedFields::trackAUrl, &PersistedFields::trackBUrl, &PersistedFields::lastTaskId, &PersistedFields::lastAudioId
    };

    // The characters are compared because a caller's key may be a different pointer to the same
    // text. "trackAUrl" is found among the result strings and gives false; "lastLyrics" is in the
    // table but not among them and gives true.
    for (const auto& [tableKey, member] : rootStringFields())
        if (std::strcmp (tableKey, key) == 0)
            return std::find (std::begin (resultStrings), std::end (resultStrings), member) == std::end (resultStrings);

    // A key that is not in the table also counts as carried.
    return true;
}

const std::array<std::pair<const char*, juce::StringArray PersistedFields::*>, PersistedFields::numSuggestionLists>& PersistedFields::suggestionListFields()
{
    static const std::array<std::pair<const char*, juce::StringArray PersistedFields::*>, numSuggestionLists> table { {
        { "loopSuggestions", &PersistedFields::loopSuggestions },
        { "sampleSuggestions", &PersistedFields::sampleSuggestions },
        { "vocalSuggestions", &PersistedFields::vocalSuggestions },
    } };

    return table;
}

bool PersistedFields::operator== (const PersistedFields& other) const
{
    for (const auto& [key, member] : rootStringFields())
        if (this->*member != other.*member)
            return false;

    for (const auto& [key, member] : suggestionListFields())
        if (this->*member != other.*member)
            return false;

    return lastStems == other.lastStems && localAnalysis == other.localAnalysis
        && lastTracks == other.lastTracks && savedPersonas == other.savedPersonas;
}
