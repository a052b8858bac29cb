/*
 * Runs one FileDownload::fetch on a WorkerGroup thread and publishes its state through atomics, so
 * a watcher can poll without a lock. run() updates the length and byte count while data arrives,
 * then stores the outcome. cancel() only signals the canceller that fetch was given.
 */
#include "DownloadJob.h"

#include "common/FileDownload.h"

DownloadJob::DownloadJob (const juce::URL& urlToFetch, const juce::File& targetFile, juce::int64 maxBytesToAccept)
    : url (urlToFetch),
      target (targetFile),
      maxBytes (maxBytesToAccept)
{
}

std::shared_ptr<DownloadJob> DownloadJob::start (const juce::URL& url, const juce::File& target, juce::int64 maxBytes,
                                                 WorkerGroup& workers, std::function<void()> onEnded)
{
    auto job = std::make_shared<DownloadJob> (url, target, maxBytes);

    // The lambda's own reference keeps the job alive until onEnded has returned, even if the
    // caller drops its pointer at once.
    const auto started = workers.start ([job, onEnded = std::move (onEnded)] {
        job->run();

        if (onEnded != nullptr)
            onEnded();
    });

    if (! started)
        return nullptr;

    return job;
}

void DownloadJob::cancel()
{
    canceller.cancel();
}

void DownloadJob::run()
{
    FileDownload::Options options;
    options.connectTimeoutMs = connectTimeoutMs;
    options.maxBytes = maxBytes;
    options.fileBufferBytes = fileBufferBytes;
    options.onLength = [this] (juce::int64 length) { totalLength = length; };
    options.onProgress = [this] (juce::int64 written) { downloaded = written; };

    // A failed or cancelled transfer has deleted its file before anyone learns that it finished.
    error = FileDownload::fetch (url, target, options, canceller) != FileDownload::Outcome::complete;
    // Stored after error, so whoever sees true here reads the final error value.
    finished = true;
}
