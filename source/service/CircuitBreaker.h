#pragma once

#include <juce_core/juce_core.h>

/** The process-wide circuit breaker in front of every service request.

    Five consecutive failed requests open it for 30 seconds; while open, requests
    are answered at once without traffic. The first test 30 seconds or more after
    the last opening failure closes it fully. Any success closes it at once.
    Times are values of the wrapping 32-bit millisecond counter.
*/
struct CircuitBreaker
{
    static constexpr int failuresToOpen = 5;
    static constexpr juce::uint32 openMs = 30000;

    static bool isOpen (juce::uint32 now);
    static void recordFailure (juce::uint32 now);
    static void recordSuccess();

    static int getFailureCount();
};
