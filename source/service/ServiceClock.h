#pragma once

#include <juce_core/juce_core.h>

/** The time source of the service client: the millisecond counter the circuit
    breaker and the read deadline use, and the pauses between attempts.
    Production uses JUCE's clock; tests substitute a clock they drive themselves.
*/
class ServiceClock
{
public:
    virtual ~ServiceClock() = default;

    /** The wrapping 32-bit millisecond counter (juce::Time::getMillisecondCounter). */
    virtual juce::uint32 getMillisecondCounter() = 0;

    /** Waits for the given time, or less if the interrupt event is signalled. */
    virtual void pause (int milliseconds, juce::WaitableEvent& interrupt) = 0;

    /** The clock of the running system. */
    static ServiceClock& system();
};
