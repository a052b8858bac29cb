#include "FileDownload.h"

#include "platform/HttpFetch.h"

void TransferCanceller::cancel()
{
    cancelled = true;

    const std::lock_guard guard (lock);

    if (streamCanceller != nullptr)
        streamCanceller();
}

void TransferCanceller::setStreamCanceller (std::function<void()> cancelStream)
{
    const std::lock_guard guard (lock);
    streamCanceller = std::move (cancelStream);

    // A cancellation that came first reaches the new stream too.
    if (streamCanceller != nullptr && cancelled.load())
        streamCanceller();
}

namespace FileDownload
{
    Outcome fetch (const juce::URL& url, const juce::File& target, const Options& options, TransferCanceller& canceller)
    {
        const auto& cancelled = canceller.getFlag();

        if (cancelled.load())
            return Outcome::cancelled;

        std::unique_ptr<juce::FileOutputStream> output;
        juce::int64 total = 0, announced = -1;
        bool writeFailed = false, tooLarge = false;

        const auto openOutput = [&] {
            target.deleteFile();
            output = std::make_unique<juce::FileOutputStream> (target, options.fileBufferBytes);
            return output->openedOk();
        };

        loomwave::platform::HttpFetch::Callbacks callbacks;
        callbacks.setCanceller = [&canceller] (std::function<void()> cancelStream) { canceller.setStreamCanceller (std::move (cancelStream)); };

        callbacks.announce = [&] (juce::int64 length) {
            announced = length;

            if (options.onLength != nullptr)
                options.onLength (length);
        };

        callbacks.write = [&] (const void* data, size_t numBytes) {
            tooLarge = total + (juce::int64) numBytes > options.maxBytes;
            writeFailed = ! tooLarge && ((output == nullptr && ! openOutput()) || ! output->write (data, numBytes));

            if (tooLarge || writeFailed)
                return false;

            total += (juce::int64) numBytes;

            if (options.onProgress != nullptr)
                options.onProgress (total);

            return true;
        };

        const auto fetched = loomwave::platform::HttpFetch::get (url, options.connectTimeoutMs, callbacks, cancelled);

        const auto outcome = cancelled.load()                     ? Outcome::cancelled
                           : tooLarge                             ? Outcome::tooLarge
                           : ! fetched || writeFailed             ? Outcome::failed
                           : announced >= 0 && total != announced ? Outcome::failed
                           : output == nullptr && ! openOutput()  ? Outcome::failed
                                                                  : Outcome::complete;

        if (output != nullptr)
        {
            output->flush();
            const auto flushFailed = output->getStatus().failed();
            output.reset();

            if (outcome == Outcome::complete && ! flushFailed)
                return outcome;

            target.deleteFile();
            return outcome == Outcome::complete ? Outcome::failed : outcome;
        }

        return outcome;
    }
} // namespace FileDownload
