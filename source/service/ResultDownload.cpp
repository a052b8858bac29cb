/*
 * Derives the result's file name from the instance and the URL, and hands the transfer to
 * FileDownload with the limits set here.
 */
#include "ResultDownload.h"

#include "common/FileDownload.h"

namespace ResultDownload
{
    juce::String extensionFor (const juce::String& url)
    {
        // The list order decides, not the position in the URL: "a.ogg?next=b.wav" gives ".wav".
        for (const auto* extension : { ".wav", ".flac", ".ogg", ".aiff" })
            if (url.contains (extension))
                return extension;

        return ".mp3";
    }

    juce::File targetFile (const juce::File& folder, const juce::String& instanceId, const juce::String& url)
    {
        // Results of one instance with the same extension share one path.
        return folder.getChildFile ("velmo_gen_" + instanceId + extensionFor (url));
    }

    bool download (const juce::String& url,
                   const juce::File& target,
                   TransferCanceller& canceller,
                   juce::int64 limit)
    {
        FileDownload::Options options;
        options.connectTimeoutMs = connectTimeoutMs;
        options.maxBytes = limit;
        options.fileBufferBytes = fileBufferBytes;

        // Outcomes other than complete all become false, so the caller cannot tell them apart.
        return FileDownload::fetch (juce::URL (url), target, options, canceller) == FileDownload::Outcome::complete;
    }
} // namespace ResultDownload
