/*
 * Remembers when the page last gave a sign of life and measures the silence since, with a longer
 * limit until the first beat after a navigation.
 */
#include "PageWatchdog.h"

void PageWatchdog::loadStarted (juce::uint32 nowMs)
{
    watching = true;
    loading = true;
    lastSignMs = nowMs;
}

void PageWatchdog::beat (juce::uint32 nowMs)
{
    loading = false;
    lastSignMs = nowMs;
}

bool PageWatchdog::pageIsGone (juce::uint32 nowMs, bool viewIsShowing)
{
    const auto becameVisible = viewIsShowing && ! wasShowing;
    wasShowing = viewIsShowing;

    if (! watching || ! viewIsShowing)
        return false;

    // The clock starts again when the view comes back on screen.
    if (becameVisible)
    {
        lastSignMs = nowMs;
        return false;
    }

    // A silence of exactly 8000 ms still passes; 8001 does not.
    if ((juce::uint32) (nowMs - lastSignMs) <= (loading ? loadLimitMs : silenceLimitMs))
        return false;

    // Restarts the clock, so the next call does not report the same loss again.
    loadStarted (nowMs);
    return true;
}
