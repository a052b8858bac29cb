/*
 * Fetches through juce::WebInputStream, opening a new stream for each redirect hop. get() either
 * resolves the Location and goes round again, or announces the length and hands the body to the
 * write callback in blocks. CancellerScope lends out each stream's cancel function while that
 * stream exists, and the cancelled flag is checked between the steps.
 */
#include "HttpFetch.h"

namespace loomwave::platform::HttpFetch
{
    namespace
    {
        constexpr int maxRedirects = 5;

        bool isRedirect (int status)
        {
            return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        }

        /** The address a redirect's Location names, resolved against the current one. */
        juce::String resolveLocation (const juce::URL& current, const juce::String& location)
        {
            if (location.contains ("://"))
                return location;

            const auto origin = current.getOrigin();

            if (location.startsWith ("//"))
                return current.getScheme() + ":" + location;

            if (location.startsWithChar ('/'))
                return origin + location;

            return current.getChildURL (location).toString (true);
        }

        /** Lets the caller cancel the stream while it exists. */
        struct CancellerScope
        {
            CancellerScope (const Callbacks& c, juce::WebInputStream& s)
                : callbacks (c)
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
    } // namespace

    bool get (const juce::URL& firstUrl, int connectTimeoutMs, const Callbacks& callbacks, const std::atomic<bool>& cancelled)
    {
        auto url = firstUrl;

        // The first address may be plain http; the stricter https rule applies to redirect targets
        // further down.
        if (url.getScheme() != "http" && url.getScheme() != "https")
            return false;

        // Redirects are followed here, not by the framework, so that each hop can be checked.
        for (int hop = 0; hop <= maxRedirects; ++hop)
        {
            if (cancelled.load())
                return false;

            juce::WebInputStream stream (url, false);
            stream.withConnectionTimeout (connectTimeoutMs).withNumRedirectsToFollow (0);

            // Declared after the stream and so destroyed before it: the cancel function, which
            // refers to the stream, is withdrawn while the stream still exists.
            const CancellerScope scope (callbacks, stream);

            // The first check catches a cancel that came before the cancel function was handed
            // out, the last one a cancel during connecting.
            if (cancelled.load() || ! stream.connect (nullptr) || stream.isError() || cancelled.load())
                return false;

            const auto status = stream.getStatusCode();

            if (isRedirect (status))
            {
                const auto next = resolveLocation (url, stream.getResponseHeaders()["Location"]);

                if (! next.startsWithIgnoreCase ("https://"))
                    return false;

                url = juce::URL (next);
                continue;
            }

            if (status >= 400)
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

            // A connection that drops can end the loop just like a complete body, so the count
            // decides: 900 bytes of an announced 1000 is a failure. A negative length means
            // unknown and skips the comparison.
            return ! cancelled.load() && ! stream.isError() && (length < 0 || total == length);
        }

        // Reached when the sixth answer, at hop 5, was still a redirect.
        return false;
    }
} // namespace loomwave::platform::HttpFetch
