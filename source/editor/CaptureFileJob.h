#pragma once

#include "NativeBridge.h"
#include "common/AsyncWork.h"

#include <optional>

class VelmoGeneratorProcessor;

/** Hands a file of the audio cache to the page as base64 text.

    The file is read and encoded on a detached worker thread; the answer
    {"path", "name", "size", "base64"} comes back in a job on the message thread,
    and only while the editor that asked is still alive.
*/
namespace CaptureFileJob
{
    using Args = juce::Array<juce::var>;
    using Completion = NativeBridge::Completion;

    /** "Capture-" + local time as YYYYMMDD-HHMMSS + ".wav"; from the second capture of
        the same second on, its number follows the time: "Capture-YYYYMMDD-HHMMSS-2.wav".
    */
    juce::String makeCaptureName (juce::Time localTime, int number = 1);

    /** Creates a new, empty capture file in the folder under the first free name for that
        time, in one step no other instance or process can also win; nullopt when none
        could be created.
    */
    std::optional<juce::File> createCaptureFile (const juce::File& folder, juce::Time localTime);

    /** Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): the same text
        as juce::Base64::toBase64, written straight into the string's own storage,
        several times faster and without an intermediate copy.
    */
    juce::String encodeBase64 (const void* data, size_t numBytes);

    /** The answer object for a file that was read. */
    juce::var makeResult (const juce::String& path, const juce::String& name, juce::int64 size, const juce::String& base64);

    /** Writes the recording into the cache under a capture name and starts the job. */
    void getRecordedAudioFile (VelmoGeneratorProcessor& processor, Completion done, AsyncWork::Liveness alive);

    /** [name] -> the cache file of that name, if the name is safe and the file exists. */
    void loadCapturedFile (const Args& args, Completion done, AsyncWork::Liveness alive);

    /** Reads the file on a worker thread and answers from the message thread. */
    void start (const juce::File& file, const juce::String& name, Completion done, AsyncWork::Liveness alive);
} // namespace CaptureFileJob
