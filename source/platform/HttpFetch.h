#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

/** A plain HTTP(S) GET that streams the body to a callback.

    On Linux it drives libcurl directly: the framework's curl stream copies every
    chunk through a growing buffer and polls with select, which costs most of the
    throughput of a large file. Elsewhere it reads through juce::WebInputStream.
    Only http and https URLs are fetched, and redirects (at most 5) are followed only
    to https addresses. An HTTP error status counts as a failure, and setting
    `cancelled` aborts the transfer, also while it connects.
*/
namespace loomwave::platform::HttpFetch
{
    struct Callbacks
    {
        /** Receives the body in order; returning false aborts the transfer. */
        std::function<bool (const void* data, size_t numBytes)> write;

        /** Told the announced length once the response headers are in (-1 when unknown). */
        std::function<void (juce::int64 totalLength)> announce;

        /** Where the stream itself can be cancelled, it is handed a function that does so
            (and nullptr once the stream is gone); cancelling is then immediate.
        */
        std::function<void (std::function<void()> cancelStream)> setCanceller;
    };

    /** True when the whole body arrived with a success status and every write succeeded. */
    bool get (const juce::URL& url, int connectTimeoutMs, const Callbacks& callbacks, const std::atomic<bool>& cancelled);
} // namespace loomwave::platform::HttpFetch
