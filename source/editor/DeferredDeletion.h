#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Deletes components a little later, on the message thread.

    The embedded web view cannot be deleted at once on Linux: the framework's
    XEmbed host posts resize callbacks that hold a plain pointer to it, and one
    still queued when the view is deleted would run on freed memory. A view handed
    here is taken off screen at once; after the delay it is cut loose once more
    (an embedding event still in flight may have attached it again) and deleted by
    a message posted behind every callback already queued. Whatever is still
    waiting when JUCE shuts down is deleted then. Components may be handed over on
    any thread; they are only touched on the message thread.
*/
class DeferredDeletion final : private juce::Timer,
                               private juce::DeletedAtShutdown
{
public:
    static constexpr int defaultDelayMs = 300;

    /** Called just before deletion, while the component still exists. */
    using Preparation = std::function<void (juce::Component&)>;

    /** Removes the component from its parent, hides it and deletes it after the delay. */
    static void deleteSoon (std::unique_ptr<juce::Component> component,
                            Preparation prepare = nullptr,
                            int delayMs = defaultDelayMs);

    /** Number of components waiting (0 when none was ever handed over). */
    static int getNumPending();

    ~DeferredDeletion() override;

    JUCE_DECLARE_SINGLETON (DeferredDeletion, false)

private:
    DeferredDeletion() = default;
    void timerCallback() override;
    void deleteEntry (juce::uint64 id);

    struct Entry
    {
        juce::uint64 id = 0;
        std::unique_ptr<juce::Component> component;
        Preparation prepare;
        juce::uint32 deadline = 0;
        bool deletionPosted = false;
    };

    // Components are handed over on whatever thread closes an editor; the timer and the
    // deletions run on the message thread.
    juce::CriticalSection lock;
    std::vector<Entry> pending; // guarded by lock
    juce::uint64 nextId = 1;    // guarded by lock

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeferredDeletion)
};
