#include "DeferredDeletion.h"

JUCE_IMPLEMENT_SINGLETON (DeferredDeletion)

void DeferredDeletion::deleteSoon (std::unique_ptr<juce::Component> component, Preparation prepare, int delayMs)
{
    if (component == nullptr)
        return;

    if (auto* parent = component->getParentComponent())
        parent->removeChildComponent (component.get());

    component->setVisible (false);

    auto* self = getInstance();
    self->pending.push_back ({ self->nextId++, std::move (component), std::move (prepare),
                               juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, delayMs) });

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
    bool waiting = false;

    for (auto& entry : pending)
    {
        if (entry.deletionPosted)
            continue;

        if ((juce::int32) (now - entry.deadline) < 0)
        {
            waiting = true;
            continue;
        }

        if (entry.prepare != nullptr)
            entry.prepare (*entry.component);

        entry.deletionPosted = true;

        // Behind every message already in the queue.
        juce::MessageManager::callAsync ([id = entry.id]
        {
            if (auto* self = getInstanceWithoutCreating())
                self->deleteEntry (id);
        });
    }

    if (! waiting)
        stopTimer();
}

void DeferredDeletion::deleteEntry (juce::uint64 id)
{
    const auto it = std::find_if (pending.begin(), pending.end(), [id] (const Entry& e) { return e.id == id; });

    if (it == pending.end())
        return;

    // Out of the table first: the component's destructor must not see it half-changed.
    auto entry = std::move (*it);
    pending.erase (it);
}
