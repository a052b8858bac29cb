#pragma once

#include "ServiceClient.h"
#include "common/WorkerGroup.h"
#include "platform/SecretStore.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

/** The one remembered sign-in of a plug-in instance and its session with the
    vendor's service: the saved user name and password, signing in with them, and
    the credit balance.

    The user name comes from the credentials file at once. Everything that talks to
    the credential store (looking the password up, moving an older file's password
    into the store, storing after a sign-in, removing) runs later, one call after
    the other in the order asked, on a worker of the owner's group, each call
    bounded in time; so a store that is slow, locked or missing never holds up the
    host. The file drops the password only once the store has really kept it.
    A sign-in that needs a password still being looked up waits for it on its own
    worker.

    Threads: the loads and clearCredentials run on the host or message thread, the
    sign-in and credit jobs and the store calls on workers. Destroying the session
    cuts short the store call under way; the owner joins the workers afterwards.
*/
class AccountSession
{
public:
    AccountSession (ServiceClient& client, WorkerGroup& workers, const std::atomic<bool>& shuttingDown);
    ~AccountSession();

    /** Reads the credentials file into the saved values. A user name without a password
        starts looking the password up; a file still holding the password starts moving
        it into the credential store. A missing or unreadable file changes nothing.
    */
    void loadSavedCredentials();

    /** loadSavedCredentials(), but only while no saved user name is held. */
    void loadSavedCredentialsIfNoUser();

    /** Forgets the saved values, deletes the file, and removes the stored password. */
    void clearCredentials();

    /** Starts a sign-in job with these credentials. */
    void startLogin (const juce::String& username, const juce::String& password);

    /** Starts a sign-in with the saved credentials; false, and nothing started, without
        a saved user name and a password (held, or still being looked up).
    */
    bool loginWithSavedCredentials();

    /** Keeps the credentials of a successful sign-in, in memory at once and then in the
        store and the file.
    */
    void saveCredentials (const juce::String& username, const juce::String& password);

    struct Credentials
    {
        juce::String username, password;
    };

    Credentials getSavedCredentials() const;

    /** A saved user name with a password, held or still being looked up. */
    bool hasSavedCredentials() const;

    juce::String getLoggedInUsername() const;
    int getCredits() const noexcept { return credits.load(); }

    /** One balance request (run on a credits worker). */
    void refreshCredits();

    /** Starts refreshCredits() on a worker. */
    void startCreditsRefresh();

    /** Called when a sign-in or credit job ends with an exception (not while shutting down). */
    std::function<void()> onJobFailed;

    /** Cuts short the credential-store call under way and every later one (the processor
        is closing); their file work still happens. Wakes a sign-in waiting for a lookup.
    */
    void cancelStoreCalls();

    /** Waits, at most timeoutMs, until no credential-store call is waiting or running. */
    bool waitForStoreCalls (int timeoutMs) const;

    /** How long each credential-store call may take. */
    static constexpr int storeTimeoutMs = loomwave::platform::SecretStore::defaultTimeoutMs;

private:
    using StoreCall = std::function<void (loomwave::platform::SecretStore::Cancellation&)>;

    void enqueueStoreCall (StoreCall call);
    void runStoreCalls();
    void lookUpPassword (const juce::String& username, loomwave::platform::SecretStore::Cancellation&);
    void loginJob (const juce::String& username, juce::String password);
    juce::String waitForPassword (const juce::String& username);

    ServiceClient& client;
    WorkerGroup& workers;
    const std::atomic<bool>& shuttingDown;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    juce::String savedUsername, savedPassword; // mutex
    bool passwordPending = false;              // mutex: a lookup is queued or running
    juce::uint64 clearCount = 0;               // mutex: saves queued before a clear do not write the file
    juce::String loggedInUsername;             // mutex
    std::atomic<int> credits { 0 };

    std::deque<StoreCall> storeCalls; // mutex
    bool storeCallsRunning = false;   // mutex
    loomwave::platform::SecretStore::Cancellation cancellation;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AccountSession)
};
