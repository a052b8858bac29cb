#include "ResultDownload.h"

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

    bool download (ServiceClient& client,
                   const juce::String& url,
                   const juce::File& target,
                   const std::atomic<bool>& shuttingDown,
                   juce::int64 limit)
    {
        const auto stopping = [&] { return shuttingDown.load() || client.isCancelled(); };

        if (stopping())
            return false;

        ServiceClient::Stream input (client, juce::URL (url), false);
        input->withConnectionTimeout (connectTimeoutMs);

        if (! input.connect() || stopping())
            return false;

        // An error page is not the result's audio.
        if (input->getStatusCode() >= 400)
            return false;

        target.deleteFile();

        auto output = std::make_unique<juce::FileOutputStream> (target, fileBufferBytes);

        if (! output->openedOk())
            return false;

        const auto fail = [&]
        {
            output.reset();
            target.deleteFile();
            return false;
        };

        juce::HeapBlock<char> chunk ((size_t) chunkBytes);
        juce::int64 total = 0;

        while (! input->isExhausted() && total < limit)
        {
            if (stopping())
            {
                output->flush();
                return fail();
            }

            const auto wanted = (int) juce::jmin ((juce::int64) chunkBytes, limit - total);
            const auto numRead = input->read (chunk.get(), wanted);

            if (numRead <= 0)
                break;

            if (! output->write (chunk.get(), (size_t) numRead))
                return fail();

            total += numRead;
        }

        // A cancelled read ends like a finished one: only the flag tells them apart.
        if (stopping())
            return fail();

        output->flush();

        if (output->getStatus().failed())
            return fail();

        // A dropped connection must not leave a truncated file that looks complete.
        const auto announced = input->getTotalLength();

        if (input->isError() || (announced >= 0 && total < juce::jmin (announced, limit)))
            return fail();

        if (total >= limit)
        {
            // Exactly the limit is fine; one byte more is too large.
            char probe = 0;

            if (! input->isExhausted() && input->read (&probe, 1) > 0)
                return fail();
        }

        output.reset();
        return true;
    }
} // namespace ResultDownload
