#include "HttpFetch.h"

namespace loomwave::platform::HttpFetch
{
    bool get (const juce::URL& url, int connectTimeoutMs, const Callbacks& callbacks, const std::atomic<bool>& cancelled)
    {
        if (cancelled.load())
            return false;

        juce::WebInputStream stream (url, false);
        stream.withConnectionTimeout (connectTimeoutMs).withNumRedirectsToFollow (5);

        struct CancellerScope
        {
            CancellerScope (const Callbacks& c, juce::WebInputStream& s) : callbacks (c)
            {
                if (callbacks.setCanceller != nullptr)
                    callbacks.setCanceller ([&s] { s.cancel(); });
            }

            ~CancellerScope()
            {
                if (callbacks.setCanceller != nullptr)
                    callbacks.setCanceller (nullptr);
            }

            const Callbacks& callbacks;
        };

        const CancellerScope scope (callbacks, stream);

        if (cancelled.load() || ! stream.connect (nullptr) || stream.isError() || stream.getStatusCode() >= 400 || cancelled.load())
            return false;

        const auto length = stream.getTotalLength();

        if (callbacks.announce != nullptr)
            callbacks.announce (length);

        juce::HeapBlock<char> buffer (1 << 18);
        juce::int64 total = 0;

        while (! stream.isExhausted() && ! cancelled.load())
        {
            const auto numRead = stream.read (buffer.get(), 1 << 18);

            if (numRead <= 0)
                break;

            if (callbacks.write != nullptr && ! callbacks.write (buffer.get(), (size_t) numRead))
                return false;

            total += numRead;
        }

        return ! cancelled.load() && ! stream.isError() && (length < 0 || total == length);
    }
} // namespace loomwave::platform::HttpFetch
