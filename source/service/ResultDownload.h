#pragma once

#include "common/FileDownload.h"

#include <juce_core/juce_core.h>

/** Fetches the audio of a completed task into the temporary folder as
    "velmo_gen_" + instance id + extension.

    The download streams to disk with a hard size limit and gives up silently on
    every failure, deleting what it wrote. It goes the same way as the cache's
    downloads (FileDownload): http or https, redirects to https only, an error status
    is a failure, and the file takes its name only once it is complete. Its canceller
    (the processor is closing) aborts it, also while it connects.
*/
namespace ResultDownload
{
    inline constexpr juce::int64 maxBytes = 209715200;
    inline constexpr int connectTimeoutMs = 60000;
    inline constexpr int fileBufferBytes = 16384;

    /** ".wav", ".flac", ".ogg" or ".aiff" when the URL text contains it (case-sensitive,
        query included, in that order), else ".mp3".
    */
    juce::String extensionFor (const juce::String& url);

    /** The file a result for this instance and URL is stored in. */
    juce::File targetFile (const juce::File& folder, const juce::String& instanceId, const juce::String& url);

    /** Downloads url into target. Returns true when the file was kept. A download that
        fails before its first byte leaves an earlier file of that name as it was.
    */
    bool download (const juce::String& url,
                   const juce::File& target,
                   TransferCanceller& canceller,
                   juce::int64 limit = maxBytes);
} // namespace ResultDownload
