#include "DeferredDeletion.h"

JUCE_IMPLEMENT_SINGLETON (DeferredDeletion)

void DeferredDeletion::deleteSoon (std::unique_ptr<juce::Component> component, Preparation prepare, int delayMs)
{
    if (component == nullptr)
        return;

    // A host may close an editor on another thread. The component is then left where it
    // is (its parent is being destroyed and lets go of it) and hidden on the message thread.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
    {
        if (auto* parent = component->getParentComponent())
            parent->removeChildComponent (component.get());

        component->setVisible (false);
    }

    auto* self = getInstance();

    {
        const juce::ScopedLock sl (self->lock);
        self->pending.push_back ({ self->nextId++, std::move (component), std::move (prepare),
                                   juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, delayMs) });
    }

    self->startTimer (50);
}

int DeferredDeletion::getNumPending()
{
    auto* self = getInstanceWithoutCreating();

    if (self == nullptr)
        return 0;

    const juce::ScopedLock sl (self->lock);
    return (int) self->pending.size();
}

DeferredDeletion::~DeferredDeletion()
{
    stopTimer();
    std::vector<Entry> remaining;

    {
        const juce::ScopedLock sl (lock);
        remaining.swap (pending);
    }

    remaining.clear();
    clearSingletonInstance();
}

void DeferredDeletion::timerCallback()
{
    const auto now = juce::Time::getMillisecondCounter();
    std::vector<std::pair<juce::Component*, Preparation>> due;
    bool waiting = false;

    {
        const juce::ScopedLock sl (lock);

        for (auto& entry : pending)
        {
            if (entry.deletionPosted)
                continue;

            if ((juce::int32) (now - entry.deadline) < 0)
            {
                waiting = true;
                continue;
            }

            entry.deletionPosted = true;
            due.emplace_back (entry.component.get(), entry.prepare);

            // Behind every message already in the queue.
            juce::MessageManager::callAsync ([id = entry.id] {
                if (auto* self = getInstanceWithoutCreating())
                    self->deleteEntry (id);
            });
        }

        if (! waiting)
            stopTimer();
    }

    // Entries are deleted only on this thread, so the components are still there.
    for (auto& [component, prepare] : due)
    {
        if (auto* parent = component->getParentComponent())
            parent->removeChildComponent (component);

        component->setVisible (false);

        if (prepare != nullptr)
            prepare (*component);
    }
}

void DeferredDeletion::deleteEntry (juce::uint64 id)
{
    Entry entry;

    {
        const juce::ScopedLock sl (lock);
        const auto it = std::find_if (pending.begin(), pending.end(), [id] (const Entry& e) { return e.id == id; });

        if (it == pending.end())
            return;

        // Out of the table first: the component's destructor must not see it half-changed.
        entry = std::move (*it);
        pending.erase (it);
    }
}
