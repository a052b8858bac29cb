#pragma once

#include "platform/Platform.h"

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
    it at any moment, also while it connects.

    The body goes into a partial file beside the target (isPartialFileName), held
    while it is written (platform::HeldFile), so no other transfer, in this process or
    another, writes or removes it. Only a complete body takes the target's name: its
    data is flushed to the disk and the partial file renamed over the target in one
    step, so neither a crash nor a power loss can leave a short file under that name.
    What a crashed or killed transfer left behind is removed by the next transfer
    into the same folder (removeAbandonedPartialFiles).

    A request that fails before the body starts leaves an earlier file of the target's
    name as it was. Once the body has started, the download stands for that name: if
    it then fails, is cancelled, ends short of its announced length or grows beyond
    maxBytes, no file of that name is left, so an earlier file is never taken for the
    one that did not arrive.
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

    /** A new partial file beside target, under a random name of its own, held while it is
        written (see platform::HeldFile): whatever is written to it takes target's name only
        when moved over it, whole. Nothing (or a file that is not held) when the folder
        refuses.
    */
    std::unique_ptr<loomwave::platform::HeldFile> createPartialFile (const juce::File& target);

    /** Writes target whole or not at all: write fills a partial file beside it (see
        createPartialFile), which takes target's name (over an empty file that claimed the
        name, if there is one) only once write succeeded. A crash meanwhile leaves no short
        file under the name, only a partial file, which listings leave out and cleaning
        removes. On failure target is deleted.
    */
    bool writeWhole (const juce::File& target, const std::function<bool (const juce::File& partial)>& write);

    /** Copies source's bytes into file (which is created, or emptied) and flushes them;
        false when anything fell short.
    */
    bool copyContent (const juce::File& source, const juce::File& file);

    /** True for the names of partial files: ".loomwave_part_" and 32 lower-case hex digits.
        They are no one's content: listings leave them out and no page may name one.
    */
    bool isPartialFileName (const juce::String& fileName);

    /** Deletes the partial files directly in the folder that no transfer holds any more
        (those of a process that crashed or was killed); files of other names stay.
    */
    void removeAbandonedPartialFiles (const juce::File& folder);
} // namespace FileDownload
