#pragma once

#include "common/FileDownload.h"
#include "common/WorkerGroup.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

/** Fetches one URL into a file on a worker thread (see FileDownload).

    It does what juce::URL::downloadToFile's task does (GET, redirects, the file
    written as the data arrives, an error when the transfer fails or ends short),
    with these differences: connecting happens on the worker, never on the caller's
    thread; cancel() aborts it at any moment, also while it connects, and never
    waits for the worker; an answer with an HTTP error status counts as an error;
    redirects lead to https only; and more than maxBytes is an error.

    The file takes its name only once the whole body is in it and on the disk; until
    then the data is in a partial file beside it (see FileDownload).

    The job is shared by its worker and whoever watches it, so letting go of it never
    waits for the transfer to wind down. A job that fails or is cancelled deletes
    what it wrote before it reports itself finished: once isFinished() is true, the
    job does not touch its file again.
*/
class DownloadJob final : public std::enable_shared_from_this<DownloadJob>
{
public:
    static constexpr int connectTimeoutMs = 30000;
    static constexpr int fileBufferBytes = 1 << 16;

    /** Starts the transfer on a thread of the group; nullptr when no thread could be started.
        onEnded, if given, is called on that thread once the job is finished.
    */
    static std::shared_ptr<DownloadJob> start (const juce::URL& url, const juce::File& target, juce::int64 maxBytes,
                                               WorkerGroup& workers, std::function<void()> onEnded = nullptr);

    bool isFinished() const noexcept { return finished.load(); }
    bool hadError() const noexcept { return error.load(); }

    /** Length announced by the server, -1 when unknown or not yet connected. */
    juce::int64 getTotalLength() const noexcept { return totalLength.load(); }

    juce::int64 getDownloadedSize() const noexcept { return downloaded.load(); }

    /** Aborts the transfer from any thread, without waiting for it. */
    void cancel();

    DownloadJob (const juce::URL& url, const juce::File& target, juce::int64 maxBytes);

private:
    void run();

    const juce::URL url;
    const juce::File target;
    const juce::int64 maxBytes;

    TransferCanceller canceller;

    std::atomic<bool> finished { false };
    std::atomic<bool> error { false };
    std::atomic<juce::int64> totalLength { -1 };
    std::atomic<juce::int64> downloaded { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadJob)
};
