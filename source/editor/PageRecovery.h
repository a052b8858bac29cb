#pragma once

#include <juce_core/juce_core.h>

/** Decides when the editor loads the web UI's page again after something went wrong,
    and when it gives up and says so.

    Trouble comes in three kinds, each reported by the view:
    - the error page replaced the page (a load failed for real, not merely cancelled);
      the page is loaded again at the first health probe that finds the origin
      answering, so the view never stays on the error page while the origin answers;
    - the page's web content process ended (a crash, an out-of-memory kill): the page is
      loaded again at once;
    - the browser's helper process ended: nothing can be loaded in this view any more.

    Repeated trouble backs off: the n-th recovery in a row waits at least
    recoveryDelaysMs[n] (up to the last entry) after the one before, so a page that
    fails every time is not hammered. A page that has been shown for stableMs without
    trouble clears the count. When the content process has ended givingUpAfter times
    with no page shown in between (a web engine that cannot run at all), the editor
    shows a message in place of the page; recovery goes on behind it, and the first
    page shown takes the message away.

    The clock is the caller's (milliseconds, wrapping like Time::getMillisecondCounter).
*/
class PageRecovery
{
public:
    static constexpr juce::uint32 recoveryDelaysMs[] { 0, 2000, 5000, 15000, 30000, 60000 };
    static constexpr juce::uint32 stableMs = 30000;
    static constexpr int givingUpAfter = 3;

    enum class State
    {
        loading,     // the page was requested
        shown,       // a document of the web UI finished loading
        errorPage,   // a failed load's error page is shown
        contentGone, // the web content process ended
        viewGone     // the helper ended: nothing more can be shown
    };

    /** The view was sent to the web UI (for whatever reason). */
    void loadStarted();

    /** A document of the web UI finished loading. */
    void pageShown (juce::uint32 nowMs);

    /** The error page replaced the page. */
    void errorPageShown (juce::uint32 nowMs);

    /** The web content process ended. */
    void contentProcessEnded (juce::uint32 nowMs);

    /** The helper ended. */
    void viewEnded();

    /** A health probe found the origin answering. True when the page should be loaded
        again now (the error page shows and the back-off allows it).
    */
    bool originAnswered (juce::uint32 nowMs);

    /** Called regularly. True when a recovery is due now (the content process ended and
        the back-off allows it).
    */
    bool isRecoveryDue (juce::uint32 nowMs);

    /** True while the page cannot be shown (the editor then shows a message instead). */
    bool hasGivenUp() const noexcept;

    State getState() const noexcept { return state; }
    int getNumRecoveries() const noexcept { return numRecoveries; }

private:
    void noteTrouble (juce::uint32 nowMs);
    bool mayRecover (juce::uint32 nowMs) const;
    void recovered (juce::uint32 nowMs);

    State state = State::loading;
    int recoveriesInARow = 0;
    int numRecoveries = 0;
    int contentEndsWithoutPage = 0;
    juce::uint32 lastRecoveryMs = 0;
    juce::uint32 shownAtMs = 0;
};
