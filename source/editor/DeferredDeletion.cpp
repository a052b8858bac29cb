#include "DeferredDeletion.h"

JUCE_IMPLEMENT_SINGLETON (DeferredDeletion)

void DeferredDeletion::deleteSoon (std::unique_ptr<juce::Component> component, int delayMs)
{
    if (component == nullptr)
        return;

    if (auto* parent = component->getParentComponent())
        parent->removeChildComponent (component.get());

    component->setVisible (false);

    auto* self = getInstance();
    self->pending.push_back ({ std::move (component), juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, delayMs) });

    if (! self->isTimerRunning())
        self->startTimer (50);
}

int DeferredDeletion::getNumPending()
{
    auto* self = getInstanceWithoutCreating();
    return self != nullptr ? (int) self->pending.size() : 0;
}

DeferredDeletion::~DeferredDeletion()
{
    stopTimer();
    auto remaining = std::move (pending);
    remaining.clear();
    clearSingletonInstance();
}

void DeferredDeletion::timerCallback()
{
    const auto now = juce::Time::getMillisecondCounter();
    std::vector<Entry> due;

    for (auto it = pending.begin(); it != pending.end();)
    {
        if ((juce::int32) (now - it->deadline) >= 0)
        {
            due.push_back (std::move (*it));
            it = pending.erase (it);
        }
        else
        {
            ++it;
        }
    }

    if (pending.empty())
        stopTimer();

    due.clear(); // deleted outside the table, which their destructors must not see half-changed
}
