#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <optional>

/** Tells the host, now and then, that the state its project keeps has changed.

    Hosts save a plug-in's state with the project, but only ask for it when they
    know the project changed: a change that is not a parameter (the workspace text, a
    followed task, its results) has to be announced, or quitting loses it. Changes are
    marked from any thread (the audio thread included: marking is one atomic store) and
    announced from the message thread, at most once per minIntervalMs however fast
    they come, and the first soon after it happened.

    The clock is the caller's (milliseconds, wrapping like Time::getMillisecondCounter).
*/
class StateChangeSignal
{
public:
    static constexpr juce::uint32 minIntervalMs = 1000;

    /** The project state changed (any thread; never blocks or allocates). */
    void markChanged() noexcept { pending.store (true, std::memory_order_release); }

    /** Message thread, called regularly: true when the host should be told now. */
    bool takeDue (juce::uint32 nowMs) noexcept
    {
        if (! pending.load (std::memory_order_acquire))
            return false;

        if (lastAnnouncedMs.has_value() && (juce::uint32) (nowMs - *lastAnnouncedMs) < minIntervalMs)
            return false;

        pending.store (false, std::memory_order_release);
        lastAnnouncedMs = nowMs;
        return true;
    }

    bool isPending() const noexcept { return pending.load (std::memory_order_acquire); }

private:
    std::atomic<bool> pending { false };
    std::optional<juce::uint32> lastAnnouncedMs; // message thread

    static_assert (std::atomic<bool>::is_always_lock_free);
};
