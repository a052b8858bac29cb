#include "DownloadJob.h"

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

    const juce::ScopedLock sl (streamLock);

    if (activeStream != nullptr)
        activeStream->cancel();
}

void DownloadJob::run()
{
    const auto fail = [this]
    {
        error = true;
        finished = true;
    };

    target.deleteFile();
    auto output = target.createOutputStream ((size_t) bufferBytes);

    if (output == nullptr)
        return fail();

    juce::WebInputStream stream (url, false);
    stream.withConnectionTimeout (connectTimeoutMs);

    {
        const juce::ScopedLock sl (streamLock);

        if (cancelled.load())
            return fail();

        activeStream = &stream;
    }

    const auto detach = [this]
    {
        const juce::ScopedLock sl (streamLock);
        activeStream = nullptr;
    };

    const auto connected = stream.connect (nullptr) && ! stream.isError();
    statusCode = stream.getStatusCode();

    if (! connected || cancelled.load() || statusCode.load() >= 400)
    {
        detach();
        output.reset();
        return fail();
    }

    const auto length = stream.getTotalLength();
    totalLength = length;

    juce::HeapBlock<char> buffer ((size_t) bufferBytes);
    juce::int64 total = 0;
    bool failed = false;

    while (! (stream.isExhausted() || stream.isError() || threadShouldExit()))
    {
        const auto wanted = (int) juce::jmin ((juce::int64) bufferBytes,
                                              length < 0 ? (juce::int64) bufferBytes : length - total);

        if (wanted <= 0)
            break;

        const auto numRead = stream.read (buffer.get(), wanted);

        if (numRead < 0 || threadShouldExit() || stream.isError())
            break;

        if (numRead == 0)
            continue;

        if (! output->write (buffer.get(), (size_t) numRead))
        {
            failed = true;
            break;
        }

        total += numRead;
        downloaded = total;
    }

    detach();
    output->flush();

    if (output->getStatus().failed())
        failed = true;

    output.reset();

    if (failed || threadShouldExit() || cancelled.load() || stream.isError() || (length > 0 && total < length))
        return fail();

    finished = true;
}
