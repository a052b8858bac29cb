#include "DownloadJob.h"

#include "platform/HttpFetch.h"

DownloadJob::DownloadJob (const juce::URL& urlToFetch, const juce::File& targetFile)
    : juce::Thread ("Loomwave download"),
      url (urlToFetch),
      target (targetFile)
{
    if (! startThread())
    {
        error = true;
        finished = true;
    }
}

DownloadJob::~DownloadJob()
{
    cancel();
    stopThread (-1);
}

void DownloadJob::cancel()
{
    cancelled = true;
    signalThreadShouldExit();

    const juce::ScopedLock sl (cancellerLock);

    if (cancelStream != nullptr)
        cancelStream();
}

void DownloadJob::run()
{
    target.deleteFile();
    auto output = target.createOutputStream ((size_t) fileBufferBytes);

    if (output == nullptr)
    {
        error = true;
        finished = true;
        return;
    }

    juce::int64 announced = -1;
    bool writeFailed = false;

    loomwave::platform::HttpFetch::Callbacks callbacks;

    callbacks.write = [&] (const void* data, size_t numBytes)
    {
        if (! output->write (data, numBytes))
        {
            writeFailed = true;
            return false;
        }

        downloaded += (juce::int64) numBytes;
        return true;
    };

    callbacks.announce = [&] (juce::int64 length)
    {
        announced = length;
        totalLength = length;
    };

    callbacks.setCanceller = [this] (std::function<void()> canceller)
    {
        const juce::ScopedLock sl (cancellerLock);
        cancelStream = std::move (canceller);

        if (cancelStream != nullptr && cancelled.load())
            cancelStream();
    };

    const auto fetched = loomwave::platform::HttpFetch::get (url, connectTimeoutMs, callbacks, cancelled);

    output->flush();
    const auto flushFailed = output->getStatus().failed();
    output.reset();

    const auto complete = announced < 0 || downloaded.load() == announced;

    error = ! fetched || writeFailed || flushFailed || ! complete || cancelled.load();
    finished = true;
}
