/*
 * One function-local static clock serves the whole process, and its pauses block on the interrupt
 * event.
 */
#include "ServiceClock.h"

namespace
{
    class SystemClock final : public ServiceClock
    {
    public:
        juce::uint32 getMillisecondCounter() override
        {
            return juce::Time::getMillisecondCounter();
        }

        void pause (int milliseconds, juce::WaitableEvent& interrupt) override
        {
            // A negative timeout would make the wait endless.
            if (milliseconds > 0)
                interrupt.wait (milliseconds);
        }
    };
} // namespace

ServiceClock& ServiceClock::system()
{
    static SystemClock clock;
    return clock;
}
