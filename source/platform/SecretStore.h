#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** Keeps the saved password in the operating system's credential store: the
    Secret Service (libsecret) on Linux, the Credential Manager on Windows.

    There is one entry for the plug-in, tagged with the user name it belongs to.
    Every call may have to wait for the store (a D-Bus service being started, a
    keyring that asks to be unlocked), so calls are made on worker threads only,
    and each one gives up after its time limit or as soon as its Cancellation is
    cancelled from another thread. A password the store did not keep for good is
    also held in this process's memory, where later lookups of the process find it.
*/
namespace loomwave::platform::SecretStore
{
    inline constexpr int defaultTimeoutMs = 5000;

    /** Lets another thread cut the calls made with it short, for good. */
    class Cancellation
    {
    public:
        Cancellation();
        ~Cancellation();

        /** Safe on any thread; a call under way returns as soon as it can. */
        void cancel();
        bool isCancelled() const;

        struct Native;
        Native& getNative() noexcept { return *native; }

    private:
        std::unique_ptr<Native> native;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Cancellation)
    };

    enum class StoreOutcome
    {
        storedDurably,    // the store keeps it across restarts
        keptInMemoryOnly, // no store answered, or its default collection lives in memory only
        refused,          // the store answered with an error (a dismissed unlock prompt, say)
        timedOut          // no answer within the time limit, or cancelled
    };

    enum class LookupOutcome
    {
        found,
        notFound,    // the store answered: no entry for this user name
        unavailable, // no store answered
        timedOut     // no answer within the time limit, or cancelled
    };

    /** Replaces the plug-in's entry with this user name and password. */
    StoreOutcome store (const juce::String& username, const juce::String& password,
                        Cancellation& cancellation, int timeoutMs = defaultTimeoutMs);

    /** Looks up the password saved for this user name. */
    LookupOutcome lookup (const juce::String& username, juce::String& password,
                          Cancellation& cancellation, int timeoutMs = defaultTimeoutMs);

    /** Deletes the plug-in's entry, whatever user name it holds; false when the store did
        not confirm it. The copy in this process's memory is always dropped.
    */
    bool remove (Cancellation& cancellation, int timeoutMs = defaultTimeoutMs);

    /** What the calls of this process are doing, for tests: how many calls were made
        since the process started, how many wait for their turn (calls run one at a time
        in the process), and whether one is under way.
    */
    struct Activity
    {
        int started = 0, waiting = 0, underWay = 0;
    };

    Activity getActivity();
} // namespace loomwave::platform::SecretStore
