#include "DownloadJob.h"

#include "platform/HttpFetch.h"

DownloadJob::DownloadJob (const juce::URL& urlToFetch, const juce::File& targetFile)
    : url (urlToFetch),
      target (targetFile)
{
}

std::shared_ptr<DownloadJob> DownloadJob::start (const juce::URL& url, const juce::File& target, WorkerGroup& workers)
{
    auto job = std::make_shared<DownloadJob> (url, target);

    if (! workers.start ([job] { job->run(); }))
        return nullptr;

    return job;
}

void DownloadJob::cancel()
{
    cancelled = true;

    const std::lock_guard lock (cancellerLock);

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
        const std::lock_guard lock (cancellerLock);
        cancelStream = std::move (canceller);

        if (cancelStream != nullptr && cancelled.load())
            cancelStream();
    };

    const auto fetched = loomwave::platform::HttpFetch::get (url, connectTimeoutMs, callbacks, cancelled);

    output->flush();
    const auto flushFailed = output->getStatus().failed();
    output.reset();

    const auto complete = announced < 0 || downloaded.load() == announced;
    const auto failed = ! fetched || writeFailed || flushFailed || ! complete || cancelled.load();

    // A failed or cancelled transfer leaves nothing behind, and is done with its file
    // before anyone learns that it finished.
    if (failed)
        target.deleteFile();

    error = failed;
    finished = true;
}
