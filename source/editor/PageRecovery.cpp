/*
 * Turns reports about the page into a state and answers whether to load it again now. The error
 * page is recovered through originAnswered and an ended content process through isRecoveryDue,
 * with one back-off shared by both. No method leaves viewGone.
 */
#include "PageRecovery.h"

#include <iterator>

void PageRecovery::loadStarted()
{
    if (state != State::viewGone)
        state = State::loading;
}

void PageRecovery::pageShown (juce::uint32 nowMs)
{
    if (state == State::viewGone)
        return;

    state = State::shown;
    shownAtMs = nowMs;
    // recoveriesInARow is kept here: merely appearing is not enough, the page must also stay up
    // for stableMs.
    contentEndsWithoutPage = 0;
}

void PageRecovery::noteTrouble (juce::uint32 nowMs)
{
    // A page that stayed up for a while has earned a fresh start.
    if (state == State::shown && (juce::uint32) (nowMs - shownAtMs) >= stableMs)
        recoveriesInARow = 0;
}

void PageRecovery::errorPageShown (juce::uint32 nowMs)
{
    if (state == State::viewGone)
        return;

    // Has to run before the state changes, since it looks for a page still marked as shown.
    noteTrouble (nowMs);
    state = State::errorPage;
}

void PageRecovery::contentProcessEnded (juce::uint32 nowMs)
{
    if (state == State::viewGone)
        return;

    noteTrouble (nowMs);
    state = State::contentGone;
    ++contentEndsWithoutPage;
}

void PageRecovery::viewEnded()
{
    state = State::viewGone;
}

bool PageRecovery::mayRecover (juce::uint32 nowMs) const
{
    if (recoveriesInARow == 0)
        return true;

    const auto last = (size_t) std::size (recoveryDelaysMs) - 1;
    const auto delay = recoveryDelaysMs[juce::jmin ((size_t) recoveriesInARow, last)];
    // Example: after two recoveries the next waits recoveryDelaysMs[2] = 5000 ms; after five or
    // more it waits 60000. Unsigned subtraction stays correct when the clock wraps.
    return (juce::uint32) (nowMs - lastRecoveryMs) >= delay;
}

void PageRecovery::recovered (juce::uint32 nowMs)
{
    ++recoveriesInARow;
    ++numRecoveries;
    lastRecoveryMs = nowMs;
    state = State::loading;
}

bool PageRecovery::originAnswered (juce::uint32 nowMs)
{
    if (state != State::errorPage || ! mayRecover (nowMs))
        return false;

    recovered (nowMs);
    return true;
}

bool PageRecovery::isRecoveryDue (juce::uint32 nowMs)
{
    if (state != State::contentGone || ! mayRecover (nowMs))
        return false;

    recovered (nowMs);
    return true;
}

bool PageRecovery::hasGivenUp() const noexcept
{
    return state == State::viewGone || contentEndsWithoutPage >= givingUpAfter;
}
