#include "FileDownload.h"

#include "platform/HttpFetch.h"
#include "platform/Platform.h"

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
    namespace
    {
        const juce::String partialPrefix (".loomwave_part_");
        constexpr int partialTokenBytes = 16;

        /** Data written between two requests to start writing it to the disk. The disk
            then writes while the body is still arriving, and the flush before the rename
            waits for the last of it only, not for the whole file.
        */
        constexpr juce::int64 writeBackBytes = 1 << 20;

        /** The file a transfer writes under a name of its own; deleted unless committed. */
        class PartialFile
        {
        public:
            PartialFile (const juce::File& target, size_t bufferBytes)
                : bufferSize ((juce::int64) bufferBytes)
            {
                held = createPartialFile (target);

                if (held != nullptr && held->isHeld())
                    stream = std::make_unique<juce::FileOutputStream> (held->getFile(), bufferBytes);
            }

            bool openedOk() const { return stream != nullptr && stream->openedOk(); }

            bool write (const void* data, size_t numBytes)
            {
                if (! stream->write (data, numBytes))
                    return false;

                written += (juce::int64) numBytes;

                if (written - writeBackFrom >= writeBackBytes)
                {
                    held->startWriteBack (writeBackFrom);

                    // What the stream still buffers is in the next range.
                    writeBackFrom = juce::jmax ((juce::int64) 0, written - bufferSize);
                }

                return true;
            }

            /** The data on the disk first (the stream's flush syncs the file), so that a
                power loss cannot leave the new name on a short or empty file; then the name.
            */
            bool commit (const juce::File& target)
            {
                stream->flush();
                const auto flushed = ! stream->getStatus().failed();
                stream.reset();

                return flushed && held->moveOver (target);
            }

        private:
            const juce::int64 bufferSize;
            std::unique_ptr<loomwave::platform::HeldFile> held;
            std::unique_ptr<juce::FileOutputStream> stream; // closed before held lets go of the file
            juce::int64 written = 0, writeBackFrom = 0;
        };
    } // namespace

    std::unique_ptr<loomwave::platform::HeldFile> createPartialFile (const juce::File& target)
    {
        std::unique_ptr<loomwave::platform::HeldFile> held;

        // 128 random bits: another writer's name is as good as never met, and the file is
        // created exclusively all the same.
        for (int attempt = 0; attempt < 3 && (held == nullptr || ! held->isHeld()); ++attempt)
        {
            const auto token = loomwave::platform::makeRandomToken (partialTokenBytes);

            if (token.isEmpty())
                return {};

            held = std::make_unique<loomwave::platform::HeldFile> (target.getSiblingFile (partialPrefix + token));
        }

        return held;
    }

    bool writeWhole (const juce::File& target, const std::function<bool (const juce::File& partial)>& write)
    {
        const auto partial = createPartialFile (target);
        const auto ok = partial != nullptr && partial->isHeld() && write (partial->getFile()) && partial->moveOver (target);

        if (! ok)
            target.deleteFile();

        return ok;
    }

    bool copyContent (const juce::File& source, const juce::File& file)
    {
        juce::FileInputStream in (source);

        if (! in.openedOk())
            return false;

        juce::FileOutputStream out (file, 1 << 16);

        if (! out.openedOk())
            return false;

        const auto length = in.getTotalLength();
        const auto copied = out.writeFromInputStream (in, -1) == length;
        out.flush();
        return copied && out.getStatus().wasOk() && out.getPosition() == length;
    }

    Outcome fetch (const juce::URL& url, const juce::File& target, const Options& options, TransferCanceller& canceller)
    {
        const auto& cancelled = canceller.getFlag();

        if (cancelled.load())
            return Outcome::cancelled;

        removeAbandonedPartialFiles (target.getParentDirectory());

        std::unique_ptr<PartialFile> partial;
        juce::int64 total = 0, announced = -1;
        bool writeFailed = false, tooLarge = false;

        const auto openPartial = [&] {
            partial = std::make_unique<PartialFile> (target, options.fileBufferBytes);
            return partial->openedOk();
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
            writeFailed = ! tooLarge && ((partial == nullptr && ! openPartial()) || ! partial->write (data, numBytes));

            if (tooLarge || writeFailed)
                return false;

            total += (juce::int64) numBytes;

            if (options.onProgress != nullptr)
                options.onProgress (total);

            return true;
        };

        const auto fetched = loomwave::platform::HttpFetch::get (url, options.connectTimeoutMs, callbacks, cancelled);

        const auto outcome = cancelled.load()                      ? Outcome::cancelled
                           : tooLarge                              ? Outcome::tooLarge
                           : ! fetched || writeFailed              ? Outcome::failed
                           : announced >= 0 && total != announced  ? Outcome::failed
                           : partial == nullptr && ! openPartial() ? Outcome::failed
                                                                   : Outcome::complete;

        // No body: an earlier file stays as it was.
        if (partial == nullptr)
            return outcome;

        if (outcome == Outcome::complete && partial->commit (target))
            return outcome;

        partial.reset();
        target.deleteFile();
        return outcome == Outcome::complete ? Outcome::failed : outcome;
    }

    bool isPartialFileName (const juce::String& fileName)
    {
        return fileName.length() == partialPrefix.length() + 2 * partialTokenBytes
            && fileName.startsWith (partialPrefix)
            && fileName.substring (partialPrefix.length()).containsOnly ("0123456789abcdef");
    }

    void removeAbandonedPartialFiles (const juce::File& folder)
    {
        if (folder == juce::File() || ! folder.isDirectory())
            return;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, partialPrefix + "*", juce::File::findFiles))
            if (isPartialFileName (entry.getFile().getFileName()))
                loomwave::platform::removeIfAbandoned (entry.getFile());
    }
} // namespace FileDownload
