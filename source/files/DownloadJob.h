#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** Fetches one URL into a file on a thread of its own.

    It does what juce::URL::downloadToFile's task does (GET, redirects, the file
    written as the data arrives, an error when the transfer fails or ends short),
    with these differences: connecting happens on the job's thread, never on the
    caller's; cancel() aborts it at any moment, also while it connects; an answer
    with an HTTP error status counts as an error; and the transfer goes through
    platform::HttpFetch, which on Linux keeps up with libcurl's own speed.
*/
class DownloadJob final : private juce::Thread
{
public:
    static constexpr int connectTimeoutMs = 30000;
    static constexpr int fileBufferBytes = 1 << 16;

    DownloadJob (const juce::URL& url, const juce::File& target);

    /** Cancels and waits for the thread; the file is left as it is. */
    ~DownloadJob() override;

    bool isFinished() const noexcept        { return finished.load(); }
    bool hadError() const noexcept          { return error.load(); }

    /** Length announced by the server, -1 when unknown or not yet connected. */
    juce::int64 getTotalLength() const noexcept { return totalLength.load(); }

    juce::int64 getDownloadedSize() const noexcept { return downloaded.load(); }

    /** Aborts the transfer from any thread. */
    void cancel();

private:
    void run() override;

    const juce::URL url;
    const juce::File target;

    juce::CriticalSection cancellerLock;
    std::function<void()> cancelStream;           // guarded by cancellerLock
    std::atomic<bool> cancelled { false };

    std::atomic<bool> finished { false };
    std::atomic<bool> error { false };
    std::atomic<juce::int64> totalLength { -1 };
    std::atomic<juce::int64> downloaded { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadJob)
};
