#pragma once

#include "ServiceClient.h"
#include "common/WorkerGroup.h"
#include "platform/SecretStore.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

/** The one remembered sign-in of a plug-in instance and its session with the
    vendor's service: the saved user name and password, signing in with them, and
    the credit balance.

    The user name comes from the credentials file at once. The credential store is
    asked nothing until the page first asks for the saved login
    (askForSavedUsername()) or a sign-in needs the password: a host that builds every
    plug-in while scanning, or a project that is only opened, never raises a keyring
    prompt. From then on everything that talks to the store (looking the password
    up, moving an older file's password into the store, storing after a sign-in,
    removing) runs one call after the other in the order asked, on a worker of the
    owner's group, each call bounded in time; so a store that is slow, locked or
    missing never holds up the host. The file drops the password only once the store
    has really kept it.

    Threads: the loads, askForSavedUsername(), loginWithSavedCredentials() and
    clearCredentials() run on the host or message thread, the sign-in and credit jobs
    and the store calls on workers. Destroying the session cuts short the store call
    under way, and a call still waiting for another instance's call stops waiting;
    the owner joins the workers afterwards.
*/
class AccountSession
{
public:
    AccountSession (ServiceClient& client, WorkerGroup& workers, const std::atomic<bool>& shuttingDown);
    ~AccountSession();

    /** Reads the credentials file into the saved values, without asking the credential
        store anything. A missing or unreadable file changes nothing.
    */
    void loadSavedCredentials();

    /** loadSavedCredentials(), but only while no saved user name is held. */
    void loadSavedCredentialsIfNoUser();

    /** Forgets the saved values, deletes the file at once, and then removes the stored
        password. A removal the store does not confirm stays owed and is made again later
        (SavedCredentials::noteStaleStoreEntry()).
    */
    void clearCredentials();

    /** Starts a sign-in job with these credentials; false when none was started (closing). */
    bool startLogin (const juce::String& username, const juce::String& password);

    /** Receives whether a sign-in with the saved credentials was started. */
    using SignInAnswer = std::function<void (bool started)>;

    /** Starts a sign-in with the saved credentials. The answer is false, and nothing is
        started, without a saved user name, or when no password is held and the store
        gives none (no entry, refused, timed out, cancelled). It comes exactly once: at
        once on this thread when the password is held or no user name is saved, otherwise
        on a worker when the look-up has ended.
    */
    void loginWithSavedCredentials (SignInAnswer answer);

    /** Keeps the credentials of a successful sign-in, in memory at once and then in the
        store and the file.
    */
    void saveCredentials (const juce::String& username, const juce::String& password);

    struct Credentials
    {
        juce::String username, password;
    };

    Credentials getSavedCredentials() const;

    /** A saved user name with a password that is held, or not known to be missing (not
        looked up yet, or being looked up).
    */
    bool hasSavedCredentials() const;

    /** The page asks for the saved login: the saved user name while hasSavedCredentials(),
        otherwise empty. This is when the store may first be asked: the password of a user
        name not looked up yet is looked up, an older file's password is moved into the
        store, and a removal owed since a clear is made.
    */
    juce::String askForSavedUsername();

    juce::String getLoggedInUsername() const;
    int getCredits() const noexcept { return credits.load(); }

    /** One balance request (run on a credits worker). */
    void refreshCredits();

    /** Starts refreshCredits() on a worker. */
    void startCreditsRefresh();

    /** Called when a sign-in or credit job ends with an exception (not while shutting down). */
    std::function<void()> onJobFailed;

    /** Cuts short the credential-store call under way and every later one (the processor
        is closing); their file work still happens. Sign-ins waiting for a look-up are
        answered false.
    */
    void cancelStoreCalls();

    /** Waits, at most timeoutMs, until no credential-store call is waiting or running. */
    bool waitForStoreCalls (int timeoutMs) const;

    /** How long each credential-store call may take. */
    static constexpr int storeTimeoutMs = loomwave::platform::SecretStore::defaultTimeoutMs;

private:
    using StoreCall = std::function<void (loomwave::platform::SecretStore::Cancellation&)>;

    /** Where the password of the saved user name stands. */
    enum class Lookup
    {
        notAsked, // the store has not been asked yet (or the password came with the name)
        running,  // a look-up is queued or under way
        ended     // the store was asked; what it gave, if anything, is in savedPassword
    };

    void enqueueStoreCall (StoreCall call);
    void runStoreCalls();
    void lookUpPassword (const juce::String& username, loomwave::platform::SecretStore::Cancellation&);
    void movePasswordIntoStore (const juce::String& username, const juce::String& password,
                                loomwave::platform::SecretStore::Cancellation&);
    void removeStaleStoreEntry (loomwave::platform::SecretStore::Cancellation&);
    void answerWaitingSignIns (std::vector<SignInAnswer> answers);
    void loginJob (const juce::String& username, const juce::String& password);

    ServiceClient& client;
    WorkerGroup& workers;
    const std::atomic<bool>& shuttingDown;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    juce::String savedUsername, savedPassword; // mutex
    Lookup lookup = Lookup::notAsked;          // mutex
    bool passwordInFile = false;               // mutex: the file held the password, in the older layout
    bool pageHasAsked = false;                 // mutex
    std::vector<SignInAnswer> waitingSignIns;  // mutex: sign-ins waiting for the look-up
    juce::uint64 clearCount = 0;               // mutex: saves queued before a clear do not write the file
    juce::String loggedInUsername;             // mutex
    std::atomic<int> credits { 0 };

    std::deque<StoreCall> storeCalls; // mutex
    bool storeCallsRunning = false;   // mutex
    loomwave::platform::SecretStore::Cancellation cancellation;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AccountSession)
};
