/*
 * Hands out instance ids that are unique within the process, using one mutex-guarded set.
 * claimInstanceId tests and inserts under a single lock, so two threads offering the same string
 * cannot both get it; the later one receives a fresh id, and that returned id is the one to
 * release.
 */
#include "InstanceIdRegistry.h"

#include <mutex>
#include <set>

namespace InstanceIdRegistry
{
    namespace
    {
        struct Registry
        {
            std::mutex mutex;
            std::set<juce::String> ids;
        };

        Registry& getRegistry()
        {
            static Registry registry;
            return registry;
        }
    } // namespace

    juce::String makeFreshId()
    {
        // juce::Uuid::toDashedString gives the 8-4-4-4-12 form.
        return juce::Uuid().toDashedString();
    }

    juce::String claimInstanceId (juce::String candidate)
    {
        auto& registry = getRegistry();
        const std::lock_guard lock (registry.mutex);

        // A fresh id goes through the same test, so it too is inserted only when free.
        while (candidate.isEmpty() || registry.ids.count (candidate) != 0)
            candidate = makeFreshId();

        registry.ids.insert (candidate);
        return candidate;
    }

    void releaseInstanceId (const juce::String& id)
    {
        auto& registry = getRegistry();
        const std::lock_guard lock (registry.mutex);
        registry.ids.erase (id);
    }

    bool isClaimed (const juce::String& id)
    {
        auto& registry = getRegistry();
        const std::lock_guard lock (registry.mutex);
        return registry.ids.count (id) != 0;
    }
} // namespace InstanceIdRegistry
