#pragma once

#include <juce_core/juce_core.h>

/** Keeps the saved password in the operating system's credential store: the
    Secret Service (libsecret) on Linux, the Credential Manager on Windows.

    There is one entry for the plug-in, tagged with the user name it belongs to.
    When no store can be reached, the password is kept in this process's memory
    only; nothing secret is written to disk.
*/
namespace loomwave::platform::SecretStore
{
    enum class Result
    {
        ok,
        notFound,
        unavailable   // no credential store could be reached
    };

    /** Replaces the plug-in's entry with this user name and password. */
    Result store (const juce::String& username, const juce::String& password);

    /** Looks up the password saved for this user name. */
    Result lookup (const juce::String& username, juce::String& password);

    /** Deletes the plug-in's entry, whatever user name it holds. */
    Result remove();

    /** True if the last call reached a real credential store (not the in-memory fallback). */
    bool isBackedBySystemStore();
} // namespace loomwave::platform::SecretStore
