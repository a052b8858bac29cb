#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <optional>

/** The process's own copy of a password the credential store did not keep for good,
    shared by the platform implementations of SecretStore.
*/
namespace loomwave::platform::SecretStore::memory
{
    struct Entry
    {
        std::mutex mutex;
        juce::String username, password; // guarded by mutex
        bool held = false;               // guarded by mutex
    };

    inline Entry& entry()
    {
        static Entry e;
        return e;
    }

    inline std::optional<juce::String> lookup (const juce::String& username)
    {
        auto& e = entry();
        const std::lock_guard lock (e.mutex);

        if (e.held && e.username == username)
            return e.password;

        return std::nullopt;
    }

    inline void keep (const juce::String& username, const juce::String& password)
    {
        auto& e = entry();
        const std::lock_guard lock (e.mutex);
        e.username = username;
        e.password = password;
        e.held = true;
    }

    inline void forget()
    {
        auto& e = entry();
        const std::lock_guard lock (e.mutex);
        e.held = false;
        e.username.clear();
        e.password.clear();
    }
} // namespace loomwave::platform::SecretStore::memory
