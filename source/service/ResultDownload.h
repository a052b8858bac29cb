#pragma once

#include "ServiceClient.h"

#include <atomic>

/** Fetches the audio of a completed task into the temporary folder as
    "velmo_gen_" + instance id + extension.

    The download streams to disk in 8192-byte chunks with a hard size limit and
    gives up silently on every failure, deleting what it wrote. Its stream is
    registered with the processor's service client, so destroying the processor
    aborts a blocked connect or read at once.
*/
namespace ResultDownload
{
    inline constexpr juce::int64 maxBytes = 209715200;
    inline constexpr int connectTimeoutMs = 60000;
    inline constexpr int chunkBytes = 8192;
    inline constexpr int fileBufferBytes = 16384;

    /** ".wav", ".flac", ".ogg" or ".aiff" when the URL text contains it (case-sensitive,
        query included, in that order), else ".mp3".
    */
    juce::String extensionFor (const juce::String& url);

    /** The file a result for this instance and URL is stored in. */
    juce::File targetFile (const juce::File& folder, const juce::String& instanceId, const juce::String& url);

    /** Downloads url into target. Returns true when the file was kept. */
    bool download (ServiceClient& client,
                   const juce::String& url,
                   const juce::File& target,
                   const std::atomic<bool>& shuttingDown,
                   juce::int64 limit = maxBytes);
} // namespace ResultDownload
