#include "ResultDownload.h"

#include "platform/HttpFetch.h"

namespace ResultDownload
{
    juce::String extensionFor (const juce::String& url)
    {
        for (const auto* extension : { ".wav", ".flac", ".ogg", ".aiff" })
            if (url.contains (extension))
                return extension;

        return ".mp3";
    }

    juce::File targetFile (const juce::File& folder, const juce::String& instanceId, const juce::String& url)
    {
        return folder.getChildFile ("velmo_gen_" + instanceId + extensionFor (url));
    }

    bool download (const juce::String& url,
                   const juce::File& target,
                   const std::atomic<bool>& cancelled,
                   juce::int64 limit)
    {
        if (cancelled.load())
            return false;

        // The file is replaced only once the answer's body starts arriving: an error page
        // or no connection at all leaves the previous result alone.
        std::unique_ptr<juce::FileOutputStream> output;
        juce::int64 total = 0;
        bool writeFailed = false, tooLarge = false;

        const auto openOutput = [&]
        {
            target.deleteFile();
            output = std::make_unique<juce::FileOutputStream> (target, (size_t) fileBufferBytes);
            return output->openedOk();
        };

        loomwave::platform::HttpFetch::Callbacks callbacks;

        callbacks.write = [&] (const void* data, size_t numBytes)
        {
            // Exactly the limit is fine; one byte more is too large.
            tooLarge = total + (juce::int64) numBytes > limit;
            writeFailed = ! tooLarge && ((output == nullptr && ! openOutput()) || ! output->write (data, numBytes));

            if (tooLarge || writeFailed)
                return false;

            total += (juce::int64) numBytes;
            return true;
        };

        const auto fetched = loomwave::platform::HttpFetch::get (juce::URL (url), connectTimeoutMs, callbacks, cancelled);

        if (output == nullptr)
        {
            // An answer without a body is an empty result file.
            if (! fetched || cancelled.load() || writeFailed || ! openOutput())
                return false;
        }

        output->flush();
        const auto ok = fetched && ! writeFailed && ! tooLarge && ! cancelled.load() && ! output->getStatus().failed();
        output.reset();

        if (! ok)
            target.deleteFile();

        return ok;
    }
} // namespace ResultDownload
