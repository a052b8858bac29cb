#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <utility>
#include <vector>

/** One result track of a generation task, as the service reports it and as the
    processor keeps it in its persisted results.
*/
struct trackEntry
{
    juce::String id, audioUrl, streamUrl, imageUrl, title, tags, prompt, modelName;
    float duration = 0.0f;

    /** The text fields and their keys (the same in the service's JSON and in the saved
        state), in the order they are written.
    */
    static const std::array<std::pair<const char*, juce::String trackEntry::*>, 8>& stringFields()
    {
        static const std::array<std::pair<const char*, juce::String trackEntry::*>, 8> table { {
            { "id", &trackEntry::id },
            { "audioUrl", &trackEntry::audioUrl },
            { "streamUrl", &trackEntry::streamUrl },
            { "imageUrl", &trackEntry::imageUrl },
            { "title", &trackEntry::title },
            { "tags", &trackEntry::tags },
            { "prompt", &trackEntry::prompt },
            { "modelName", &trackEntry::modelName },
        } };

        return table;
    }

    bool operator== (const trackEntry& other) const
    {
        for (const auto& [key, member] : stringFields())
            if (this->*member != other.*member)
                return false;

        return juce::exactlyEqual (duration, other.duration);
    }
};

/** How one request to the service ended (ServiceClient::get and post).

    Inside the service this value is what callers look at; toJsonText() is the
    answer as the client gives it out: the server's body when it succeeded, else
    {"success":false,"error":...} with the server's own error text or a fixed one.
*/
struct ServiceResponse
{
    enum class Kind
    {
        answered,    // a status and a body arrived (the status may be an error)
        breakerOpen, // nothing sent: the circuit breaker is open
        cancelled,   // the client was cancelled
        unreachable, // no connection
        timedOut     // the body did not arrive in time or grew too large
    };

    Kind kind = Kind::answered;
    int status = 0;    // the final status (0 when nothing was answered)
    juce::String body; // the body of an answered request
    bool wasPost = false;

    /** Answered with a status below 400. */
    bool succeeded() const noexcept { return kind == Kind::answered && status < 400; }

    /** Why it did not succeed: the server's own "error" text when its body has one,
        else the fixed message for the kind or status. Empty when it succeeded.
    */
    juce::String errorMessage() const;

    /** The client's JSON answer text (see the struct's description). */
    juce::String toJsonText() const;

private:
    /** The "error" text of an error status's body, if it has one. */
    juce::String serverErrorText() const;
};

/** Answer of ServiceClient::login. */
struct LoginResult
{
    bool success = false;
    juce::String sessionId; // control characters removed
    juce::String username;  // as the service spells it
    int credits = 0;
    juce::String error;
};

/** Answer of ServiceClient::fetchTaskStatus. */
struct TaskStatus
{
    bool isComplete = false;
    bool hasFailed = false;
    bool taskNotFound = false; // error says "not found" (the 404 message does, and so may the service's own text)
    juce::String status;
    juce::String audioUrl;
    juce::String error;
    std::vector<trackEntry> tracks;

    // The stem links, in the order the service lists them inside "stems".
    juce::String vocalUrl, instrumentalUrl, drumsUrl, bassUrl, guitarUrl, keyboardUrl, percussionUrl,
        stringsUrl, synthUrl, fxUrl, brassUrl, woodwindsUrl, backingVocalsUrl;

    juce::StringArray images;
    juce::String videoUrl;

    /** The stem links and their keys inside the service's "stems" object, in their fixed order. */
    static const std::array<std::pair<const char*, juce::String TaskStatus::*>, 13>& stemFields()
    {
        static const std::array<std::pair<const char*, juce::String TaskStatus::*>, 13> table { {
            { "vocalUrl", &TaskStatus::vocalUrl },
            { "instrumentalUrl", &TaskStatus::instrumentalUrl },
            { "drumsUrl", &TaskStatus::drumsUrl },
            { "bassUrl", &TaskStatus::bassUrl },
            { "guitarUrl", &TaskStatus::guitarUrl },
            { "keyboardUrl", &TaskStatus::keyboardUrl },
            { "percussionUrl", &TaskStatus::percussionUrl },
            { "stringsUrl", &TaskStatus::stringsUrl },
            { "synthUrl", &TaskStatus::synthUrl },
            { "fxUrl", &TaskStatus::fxUrl },
            { "brassUrl", &TaskStatus::brassUrl },
            { "woodwindsUrl", &TaskStatus::woodwindsUrl },
            { "backingVocalsUrl", &TaskStatus::backingVocalsUrl },
        } };

        return table;
    }

    /** The 13 stem links in their fixed order. */
    juce::StringArray getStemUrls() const
    {
        juce::StringArray urls;

        for (const auto& [key, member] : stemFields())
            urls.add (this->*member);

        return urls;
    }
};
