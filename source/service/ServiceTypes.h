#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** One result track of a generation task, as the service reports it and as the
    processor keeps it in its persisted results.
*/
struct trackEntry
{
    juce::String id, audioUrl, streamUrl, imageUrl, title, tags, prompt, modelName;
    float duration = 0.0f;

    bool operator== (const trackEntry& other) const
    {
        return id == other.id && audioUrl == other.audioUrl && streamUrl == other.streamUrl
            && imageUrl == other.imageUrl && title == other.title && tags == other.tags
            && prompt == other.prompt && modelName == other.modelName && juce::exactlyEqual (duration, other.duration);
    }
};

/** Answer of ServiceClient::login. */
struct LoginResult
{
    bool success = false;
    juce::String sessionId;   // control characters removed
    juce::String username;    // as the service spells it
    int credits = 0;
    juce::String error;
};

/** Answer of ServiceClient::fetchTaskStatus. */
struct TaskStatus
{
    bool isComplete = false;
    bool hasFailed = false;
    juce::String status;
    juce::String audioUrl;
    juce::String error;
    std::vector<trackEntry> tracks;

    // The stem links, in the order the service lists them inside "stems".
    juce::String vocalUrl, instrumentalUrl, drumsUrl, bassUrl, guitarUrl, keyboardUrl, percussionUrl,
                 stringsUrl, synthUrl, fxUrl, brassUrl, woodwindsUrl, backingVocalsUrl;

    juce::StringArray images;
    juce::String videoUrl;

    /** The 13 stem links in their fixed order. */
    juce::StringArray getStemUrls() const
    {
        return { vocalUrl, instrumentalUrl, drumsUrl, bassUrl, guitarUrl, keyboardUrl, percussionUrl,
                 stringsUrl, synthUrl, fxUrl, brassUrl, woodwindsUrl, backingVocalsUrl };
    }
};
