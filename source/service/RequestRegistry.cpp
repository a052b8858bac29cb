/*
 * Keeps a mutex-guarded list of raw stream pointers, each tagged with its owner. cancelAll() holds
 * the mutex while it calls cancel(), so remove() waits for it and a stream removed before its
 * destruction is never cancelled afterwards.
 */
#include "RequestRegistry.h"

#include <mutex>
#include <vector>

namespace
{
    struct Entry
    {
        juce::WebInputStream* stream;
        const void* owner;
    };

    std::mutex& getMutex()
    {
        // Constructed on first use, so callers do not depend on the order in which static objects
        // are initialised.
        static std::mutex mutex;
        return mutex;
    }

    std::vector<Entry>& getEntries()
    {
        static std::vector<Entry> entries;
        return entries;
    }
} // namespace

void RequestRegistry::add (juce::WebInputStream* stream, const void* owner)
{
    const std::lock_guard lock (getMutex());
    getEntries().push_back ({ stream, owner });
}

void RequestRegistry::remove (juce::WebInputStream* stream)
{
    const std::lock_guard lock (getMutex());
    auto& entries = getEntries();

    for (auto it = entries.begin(); it != entries.end(); ++it)
    {
        // A stream that is not in the list is silently ignored.
        if (it->stream == stream)
        {
            entries.erase (it);
            return;
        }
    }
}

void RequestRegistry::cancelAll (const void* owner)
{
    const std::lock_guard lock (getMutex());

    for (auto& entry : getEntries())
        if (entry.owner == owner)
            entry.stream->cancel();
}

int RequestRegistry::size()
{
    const std::lock_guard lock (getMutex());
    return (int) getEntries().size();
}
