/*
 * Keeps the failure count and the opening time in process-wide atomics, so threads share one
 * breaker without a lock, and lets the first isOpen() test after the wait do the reset itself.
 */
#include "CircuitBreaker.h"

#include <atomic>

namespace
{
    std::atomic<int> failureCount { 0 };
    std::atomic<juce::int64> openedAt { 0 }; // 0 = closed
} // namespace

bool CircuitBreaker::isOpen (juce::uint32 now)
{
    const auto opened = openedAt.load();

    if (opened == 0)
        return false;

    // Unsigned subtraction survives the counter's wrap: opened at 4294967290 and tested at 10, it
    // gives 16 ms.
    const auto elapsed = (juce::uint32) (now - (juce::uint32) opened);

    if (elapsed < openMs)
        return true;

    failureCount = 0;
    openedAt = 0;
    return false;
}

void CircuitBreaker::recordFailure (juce::uint32 now)
{
    // fetch_add returns the count before this failure, hence the + 1. Failures past the limit move
    // the opening time forward.
    if (failureCount.fetch_add (1) + 1 >= failuresToOpen)
        openedAt = (juce::int64) (now != 0 ? now : 1); // 0 means closed
}

void CircuitBreaker::recordSuccess()
{
    failureCount = 0;
    openedAt = 0;
}

int CircuitBreaker::getFailureCount()
{
    return failureCount.load();
}
