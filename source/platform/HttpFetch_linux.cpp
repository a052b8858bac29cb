/*
 * Performs one blocking GET with a curl easy handle on the calling thread. get() configures the
 * handle and keeps a Transfer on its stack, which curl passes back to the static callbacks as
 * their user pointer. Body data goes through write(), while progress() is also called when no data
 * moves; both read the shared cancelled flag. The setCanceller callback is not used here, so the
 * flag alone stops a transfer.
 */
#include "HttpFetch.h"

#include <curl/curl.h>

namespace loomwave::platform::HttpFetch
{
    namespace
    {
        struct Transfer
        {
            CURL* curl = nullptr;
            const Callbacks& callbacks;
            const std::atomic<bool>& cancelled;
            bool announced = false;
            bool writeFailed = false;

            void announceLength()
            {
                // Called for every chunk and once more after the transfer, but only the first call
                // reports.
                if (announced)
                    return;

                announced = true;
                curl_off_t length = -1;

                if (curl_easy_getinfo (curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
                    length = -1;

                if (callbacks.announce != nullptr)
                    callbacks.announce ((juce::int64) length);
            }

            static size_t write (char* data, size_t size, size_t count, void* user)
            {
                auto& t = *static_cast<Transfer*> (user);
                const auto numBytes = size * count;

                // Returning fewer bytes than curl offered makes it end the transfer with a write
                // error.
                if (t.cancelled.load())
                    return 0;

                t.announceLength();

                if (t.callbacks.write != nullptr && ! t.callbacks.write (data, numBytes))
                {
                    t.writeFailed = true;
                    return 0;
                }

                return numBytes;
            }

            static int progress (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
            {
                // A non-zero answer aborts the transfer.
                return static_cast<Transfer*> (user)->cancelled.load() ? 1 : 0;
            }
        };

        struct CurlGlobal
        {
            CurlGlobal() { curl_global_init (CURL_GLOBAL_DEFAULT); }
        };
    } // namespace

    bool get (const juce::URL& url, int connectTimeoutMs, const Callbacks& callbacks, const std::atomic<bool>& cancelled)
    {
        // The function-local static runs curl's global set-up once, before the first handle, even
        // when several threads enter together.
        static CurlGlobal global;

        if (cancelled.load())
            return false;

        std::unique_ptr<CURL, decltype (&curl_easy_cleanup)> curl (curl_easy_init(), &curl_easy_cleanup);

        if (curl == nullptr)
            return false;

        Transfer transfer { curl.get(), callbacks, cancelled };
        const auto address = url.toString (true);
        // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2. Zero or less becomes 1 ms and
        // so 1 second, because curl reads a connect timeout of 0 as its own default.
        const auto timeoutSeconds = (long) ((juce::jmax (1, connectTimeoutMs) + 999) / 1000);

        curl_easy_setopt (curl.get(), CURLOPT_URL, address.toRawUTF8());
        // Keeps curl from using signals for its timeouts, which is unsafe in a process with
        // several threads.
        curl_easy_setopt (curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt (curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt (curl.get(), CURLOPT_MAXREDIRS, 5L);

        // http or https to begin with (never a local file), and every redirect to https only.
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt (curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt (curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
        curl_easy_setopt (curl.get(), CURLOPT_PROTOCOLS, (long) (CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt (curl.get(), CURLOPT_REDIR_PROTOCOLS, (long) CURLPROTO_HTTPS);
#endif
        // A status of 400 or more makes curl_easy_perform fail, so an error page is not written as
        // if it were the body.
        curl_easy_setopt (curl.get(), CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt (curl.get(), CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
        // Like the framework's streams: a connection slower than 100 bytes/s for that long is dropped.
        curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_LIMIT, 100L);
        curl_easy_setopt (curl.get(), CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
        curl_easy_setopt (curl.get(), CURLOPT_USERAGENT, (juce::String ("curl/") + curl_version_info (CURLVERSION_NOW)->version).toRawUTF8());
        curl_easy_setopt (curl.get(), CURLOPT_WRITEFUNCTION, &Transfer::write);
        curl_easy_setopt (curl.get(), CURLOPT_WRITEDATA, &transfer);
        // Curl leaves progress calls off by default; without them a stalled connection would not
        // notice cancelled.
        curl_easy_setopt (curl.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt (curl.get(), CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
        curl_easy_setopt (curl.get(), CURLOPT_XFERINFODATA, &transfer);

        const auto result = curl_easy_perform (curl.get());
        // An answer with an empty body never reaches write(), so its length is announced here.
        transfer.announceLength();

        return result == CURLE_OK && ! transfer.writeFailed && ! cancelled.load();
    }
} // namespace loomwave::platform::HttpFetch
