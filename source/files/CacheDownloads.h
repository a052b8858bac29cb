#pragma once

#include "AudioCache.h"

#include <juce_events/juce_events.h>

#include <functional>

/** Downloads into the audio cache, guarded by an allow-list of hosts.

    The tables of running downloads are process-wide: the same name downloaded
    twice from the same URL is fetched once and both callers get the path. Each
    running download is watched every 250 ms by a Poll on the message thread,
    which ends it after 90 seconds or beyond 200 MiB; when the transfer ends, the
    Poll looks at it at once instead of at its next tick. A file takes its cache name
    only once it is complete (see FileDownload), so a download cut short, even by a
    crash, is never answered as cached. A failed or cancelled download leaves no
    file; every waiting call is answered exactly once, in the order the calls arrived.
*/
namespace CacheDownloads
{
    using Args = AudioCache::Args;
    using Completion = AudioCache::Completion;

    inline constexpr int pollIntervalMs = 250;
    inline constexpr juce::uint32 overallLimitMs = 90000;
    inline constexpr juce::int64 maxBytes = 209715200;

    /** Which URLs may be downloaded: the production rule is isAllowedUrl. */
    using UrlCheck = std::function<bool (const juce::String& url)>;

    /** The production rule: an address WebAddress accepts, whose host no backslash
        ends, with "https://" exactly and a host that is one of the five vendor hosts,
        one of the two service domains or a subdomain of a service domain; or exactly
        the origin of a web UI on this machine that LOOMWAVE_WEBUI_URL names (see
        WebUiOrigin).
    */
    bool isAllowedUrl (const juce::String& url);

    /** The native function: [url, cache file name] -> the cached file's full path, or null. */
    void downloadAndCache (const Args& args, Completion done, const UrlCheck& check = isAllowedUrl);

    /** Ends every running download in the process as failed; their waiting calls get null. */
    void cancelAllDownloads();

    /** True while a download for this cache name is decided or running. */
    bool isDownloading (const juce::String& name);

    /** Number of running downloads in the process. */
    int getNumActiveDownloads();
} // namespace CacheDownloads
