/*
 * Turns cached audio files into base64 answers for the page. A new recording is first written to a
 * freshly reserved file on the calling thread, while a named file is looked up in the cache; both
 * then meet in start(), which reads and encodes on a worker and posts the answer back. Failures
 * found before the worker runs call done at once with an empty var.
 */
#include "CaptureFileJob.h"

#include "files/AudioCache.h"
#include "platform/Platform.h"
#include "processor/VelmoGeneratorProcessor.h"

namespace CaptureFileJob
{
    juce::String makeCaptureName (juce::Time localTime, int number)
    {
        return "Capture-" + localTime.formatted ("%Y%m%d-%H%M%S") + (number > 1 ? "-" + juce::String (number) : juce::String()) + ".wav";
    }

    std::optional<juce::File> createCaptureFile (const juce::File& folder, juce::Time localTime)
    {
        // Enough for every instance of a large session capturing in the same second.
        constexpr int maxNumber = 1000;

        for (int number = 1; number <= maxNumber; ++number)
        {
            const auto file = folder.getChildFile (makeCaptureName (localTime, number));

            // Creating the file is itself the test for a free name; checking first and creating
            // later would let two captures pick the same one.
            if (loomwave::platform::createNewFile (file))
                return file;

            if (! file.exists())
                return std::nullopt; // not taken, yet it could not be created: the folder refuses
        }

        return std::nullopt;
    }

    juce::String encodeBase64 (const void* data, size_t numBytes)
    {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

        const auto* in = static_cast<const juce::uint8*> (data);
        // Every started group of three bytes yields four characters: 4 bytes give ((4 + 2) / 3) *
        // 4 = 8. The extra byte reserved below holds the terminating zero.
        const auto outLength = ((numBytes + 2) / 3) * 4;

        juce::String text;
        text.preallocateBytes (outLength + 1);

        // A new, unshared string: its buffer is ours to fill.
        auto* out = const_cast<char*> (text.getCharPointer().getAddress());
        size_t i = 0;

        // Written as i + 3 <= numBytes because numBytes - 3 would wrap round for inputs shorter
        // than three bytes.
        for (; i + 3 <= numBytes; i += 3)
        {
            // The bytes 4D 61 6E form 0x4D616E, which splits into the six-bit values 19, 22, 5 and
            // 46: "TWFu".
            const auto triple = ((juce::uint32) in[i] << 16) | ((juce::uint32) in[i + 1] << 8) | in[i + 2];
            *out++ = alphabet[(triple >> 18) & 63];
            *out++ = alphabet[(triple >> 12) & 63];
            *out++ = alphabet[(triple >> 6) & 63];
            *out++ = alphabet[triple & 63];
        }

        if (const auto rest = numBytes - i; rest > 0)
        {
            // One or two bytes are left, and the missing ones count as zero bits: 4D alone becomes
            // "TQ==", 4D 61 becomes "TWE=".
            const auto triple = ((juce::uint32) in[i] << 16) | (rest > 1 ? (juce::uint32) in[i + 1] << 8 : 0u);
            *out++ = alphabet[(triple >> 18) & 63];
            *out++ = alphabet[(triple >> 12) & 63];
            *out++ = rest > 1 ? alphabet[(triple >> 6) & 63] : '=';
            *out++ = '=';
        }

        *out = 0;
        return text;
    }

    juce::var makeResult (const juce::String& path, const juce::String& name, juce::int64 size, const juce::String& base64)
    {
        // The var takes over the released object by reference count, so it must not be deleted
        // here as well.
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("path", path);
        object->setProperty ("name", name);
        object->setProperty ("size", size);
        object->setProperty ("base64", base64);
        return juce::var (object.release());
    }

    void getRecordedAudioFile (VelmoGeneratorProcessor& processor, Completion done, AsyncWork::Liveness alive)
    {
        const auto folder = AudioCache::getAudioCacheFolder();

        if (folder == juce::File())
            return done ({});

        // Two instances, or two calls in the same second, each get a file of their own.
        const auto file = createCaptureFile (folder, juce::Time::getCurrentTime());

        if (! file.has_value())
            return done ({});

        if (! processor.writeCaptureToWav (*file))
        {
            // The name was reserved by creating an empty file, so a failed write must not leave it
            // behind in the cache.
            file->deleteFile();
            return done ({});
        }

        start (*file, file->getFileName(), std::move (done), std::move (alive));
    }

    void loadCapturedFile (const Args& args, Completion done, AsyncWork::Liveness alive)
    {
        if (args.isEmpty() || ! args.getReference (0).isString())
            return done ({});

        const auto name = args.getReference (0).toString();
        const auto file = AudioCache::resolveCacheName (AudioCache::getAudioCacheFolder(), name, false);

        if (! file.has_value() || ! file->existsAsFile())
            return done ({});

        start (*file, name, std::move (done), std::move (alive));
    }

    void start (const juce::File& file, const juce::String& name, Completion done, AsyncWork::Liveness alive)
    {
        // Captures copies, since the worker outlasts this call, and done is still needed below if
        // no worker starts.
        auto work = [file, name, done, alive] {
            juce::String base64;
            juce::int64 size = 0;
            bool readOk = false;

            {
                juce::MemoryBlock data;

                if (file.loadFileAsData (data))
                {
                    readOk = true;
                    size = (juce::int64) data.getSize();
                    base64 = encodeBase64 (data.getData(), data.getSize());
                }
            } // the file's bytes are released before the answer is posted

            // readOk keeps an empty file apart from a failed read: the first answers with size 0
            // and empty base64, the second with a void var. Once alive is false, done is not
            // called at all.
            AsyncWork::postIfAlive (alive, [done, readOk, path = file.getFullPathName(), name, size, base64] {
                done (readOk ? makeResult (path, name, size, base64) : juce::var());
            });
        };

        // No job will be posted in this case, so done is called directly on the calling thread.
        if (! AsyncWork::startWorker (std::move (work)))
            done ({});
    }
} // namespace CaptureFileJob
