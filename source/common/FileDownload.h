#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>

/** Stops a transfer from another thread: at once where the platform's stream can be
    cancelled while it connects or reads, otherwise at its next chance.
*/
class TransferCanceller
{
public:
    TransferCanceller() = default;

    /** Safe on any thread, any number of times. */
    void cancel();

    bool isCancelled() const noexcept { return cancelled.load(); }
    const std::atomic<bool>& getFlag() const noexcept { return cancelled; }

    /** Where the transfer hands over (and later withdraws) what cancels its stream. */
    void setStreamCanceller (std::function<void()> cancelStream);

private:
    std::mutex lock;
    std::function<void()> streamCanceller; // guarded by lock
    std::atomic<bool> cancelled { false };

    JUCE_DECLARE_NON_COPYABLE (TransferCanceller)
};

/** The one way a URL is fetched into a file (the cache's downloads and a task's
    result both use it, each with its own rules on top).

    The transfer goes through platform::HttpFetch: http or https only, redirects to
    https only, an HTTP error status is a failure, and its TransferCanceller aborts
    it at any moment, also while it connects. The file is replaced only once the body
    starts to arrive, so a request that fails before that leaves an earlier file of
    the same name as it was. A transfer that fails after that, is cancelled, ends
    short of its announced length or grows beyond maxBytes leaves no file at all.
*/
namespace FileDownload
{
    enum class Outcome
    {
        complete, // the whole body is in the file (an empty body makes an empty file)
        failed,   // no connection, an error status, a write error, a body cut short
        tooLarge, // more than maxBytes (exactly maxBytes is fine)
        cancelled
    };

    struct Options
    {
        int connectTimeoutMs = 30000;
        juce::int64 maxBytes = std::numeric_limits<juce::int64>::max();
        size_t fileBufferBytes = 1 << 16;

        /** The length the server announced (-1 when unknown), once the body starts. */
        std::function<void (juce::int64)> onLength;

        /** Bytes written so far, after every chunk. */
        std::function<void (juce::int64)> onProgress;
    };

    Outcome fetch (const juce::URL& url, const juce::File& target, const Options& options, TransferCanceller& canceller);
} // namespace FileDownload
