#pragma once

#include <juce_core/juce_core.h>

/** Notices that the page in the web view is gone, so the view can load it again.

    When the browser's web content process dies (an out-of-memory kill, a renderer
    crash) the view keeps showing its last picture while the page's timers and
    native calls have stopped, and nothing the page does can tell anyone. Every
    document the view shows therefore beats once a second from its document-start
    script, and the page counts as gone when the beats stop while the view is on
    screen (a hidden view's timers are throttled, so nothing is judged then).

    A page can also stop beating for a while on its own: a long script, decoding a
    large file, a modal alert. WebKit itself considers a web process unresponsive
    after three seconds; silenceLimitMs is well beyond that, so only a page that
    stayed silent far longer than a busy page ever does is loaded again. While a
    document is loading there is nothing to beat yet: from a navigation (ours, or the
    page leaving its document) the page has loadLimitMs to show its first beat.
*/
class PageWatchdog
{
public:
    static constexpr int beatIntervalMs = 1000;
    static constexpr juce::uint32 silenceLimitMs = 8000;
    static constexpr juce::uint32 loadLimitMs = 30000;

    /** A navigation has started (the view was sent to a page, or the page is leaving its document). */
    void loadStarted (juce::uint32 nowMs);

    /** The current document beat. */
    void beat (juce::uint32 nowMs);

    /** Called regularly. True when the page should be loaded again now; the watchdog
        then counts that as a new load.
    */
    bool pageIsGone (juce::uint32 nowMs, bool viewIsShowing);

private:
    bool watching = false; // a page has been requested
    bool loading = false;  // no beat since the last navigation
    bool wasShowing = false;
    juce::uint32 lastSignMs = 0;
};
