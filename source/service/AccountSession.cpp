/*
 * Keeps one login in step between memory, the credentials file and the credential store, and signs
 * in with it. Page requests, sign-ins, saves and clears change the saved values under the mutex
 * and hand slow store work to enqueueStoreCall(), whose single runner takes the calls in order. A
 * sign-in that lacks the password parks its answer until lookUpPassword() or clearCredentials()
 * releases it, and a successful loginJob() feeds the login back through saveCredentials(). The
 * mutex is not recursive, so it is released before anything is queued, answered or asked of the
 * store or the service.
 */
#include "AccountSession.h"

#include "SavedCredentials.h"

namespace SecretStore = loomwave::platform::SecretStore;

AccountSession::AccountSession (ServiceClient& clientToUse, WorkerGroup& workersToUse, const std::atomic<bool>& shuttingDownFlag)
    : client (clientToUse),
      workers (workersToUse),
      shuttingDown (shuttingDownFlag)
{
}

AccountSession::~AccountSession()
{
    cancelStoreCalls();
}

void AccountSession::cancelStoreCalls()
{
    cancellation.cancel();

    const std::lock_guard lock (mutex);
    changed.notify_all();
}

//==============================================================================
void AccountSession::loadSavedCredentials()
{
    const auto contents = SavedCredentials::read();

    if (! contents.has_value())
        return;

    const std::lock_guard lock (mutex);
    savedUsername = contents->username;
    savedPassword = contents->password;
    lookup = Lookup::notAsked;
    // Makes the next askForSavedUsername() queue the move into the store. With a password held,
    // the notAsked state above starts no look-up.
    passwordInFile = contents->username.isNotEmpty() && contents->password.isNotEmpty();
    changed.notify_all();
}

void AccountSession::loadSavedCredentialsIfNoUser()
{
    {
        const std::lock_guard lock (mutex);

        if (savedUsername.isNotEmpty())
            return;
    }

    loadSavedCredentials();
}

juce::String AccountSession::askForSavedUsername()
{
    juce::String username, passwordToMove;
    auto firstAsk = false, lookUp = false;

    {
        const std::lock_guard lock (mutex);
        firstAsk = ! std::exchange (pageHasAsked, true);
        username = savedUsername;

        // Marked as running in the same locked step as the test, so a second request or a sign-in
        // arriving now does not queue another look-up.
        if (username.isNotEmpty() && savedPassword.isEmpty() && lookup == Lookup::notAsked)
        {
            lookup = Lookup::running;
            lookUp = true;
        }

        if (std::exchange (passwordInFile, false))
            passwordToMove = savedPassword;
    }

    // The queue keeps this order: an owed removal runs before the move, so it cannot delete the
    // password the move is about to store.
    if (firstAsk && SavedCredentials::hasStaleStoreEntry())
        enqueueStoreCall ([this] (SecretStore::Cancellation& c) { removeStaleStoreEntry (c); });

    if (passwordToMove.isNotEmpty())
        enqueueStoreCall ([this, username, passwordToMove] (SecretStore::Cancellation& c) { movePasswordIntoStore (username, passwordToMove, c); });

    if (lookUp)
        enqueueStoreCall ([this, username] (SecretStore::Cancellation& c) { lookUpPassword (username, c); });

    // While the look-up is pending the name is returned already; once it has ended without a
    // password, the page gets an empty string.
    return hasSavedCredentials() ? getSavedCredentials().username : juce::String();
}

void AccountSession::lookUpPassword (const juce::String& username, SecretStore::Cancellation& c)
{
    juce::String password;
    // Asked without the mutex, since the store may take up to storeTimeoutMs and the getters must
    // not wait for it.
    const auto found = SecretStore::lookup (username, password, c, storeTimeoutMs) == SecretStore::LookupOutcome::found;

    std::vector<SignInAnswer> answers;

    {
        const std::lock_guard lock (mutex);

        // The login may have changed during the look-up; a password found for the earlier name is
        // then dropped, and one saved meanwhile for the same name is kept.
        if (savedUsername == username)
        {
            if (found && savedPassword.isEmpty())
                savedPassword = password;

            lookup = Lookup::ended;
        }

        // Sign-ins waiting for a look-up of another user name are answered by that one.
        if (lookup != Lookup::running)
            answers = std::exchange (waitingSignIns, {});

        changed.notify_all();
    }

    answerWaitingSignIns (std::move (answers));
}

// Reads the saved login once for the whole batch. With a complete login, two waiting answers start
// two sign-in jobs; after a clear the values are empty and the answers are false.
void AccountSession::answerWaitingSignIns (std::vector<SignInAnswer> answers)
{
    if (answers.empty())
        return;

    const auto saved = getSavedCredentials();

    for (auto& answer : answers)
        answer (saved.username.isNotEmpty() && saved.password.isNotEmpty() && startLogin (saved.username, saved.password));
}

void AccountSession::movePasswordIntoStore (const juce::String& username, const juce::String& password, SecretStore::Cancellation& c)
{
    // Only while the file is still the one that was read: another instance may have moved
    // the password already, or written or cleared another login since.
    const auto fileHoldsIt = [&] {
        const auto now = SavedCredentials::read();
        return now.has_value() && now->username == username && now->password == password;
    };

    // If the store does not keep the password durably, the file stays as it is, and the move is
    // tried again only after the file has been loaded again.
    if (! fileHoldsIt() || SecretStore::store (username, password, c, storeTimeoutMs) != SecretStore::StoreOutcome::storedDurably)
        return;

    if (fileHoldsIt() && SavedCredentials::write (username, {}))
        SavedCredentials::forgetStaleStoreEntry(); // the entry is this login's now
}

void AccountSession::removeStaleStoreEntry (SecretStore::Cancellation& c)
{
    // Tested again here because a call queued earlier may have settled the debt since this one was
    // asked for.
    if (! SavedCredentials::hasStaleStoreEntry())
        return;

    // A file with a user name only: a login saved since stands behind the entry.
    if (const auto contents = SavedCredentials::read(); contents.has_value() && contents->username.isNotEmpty() && contents->password.isEmpty())
    {
        SavedCredentials::forgetStaleStoreEntry();
        return;
    }

    // An unconfirmed removal leaves the note in place, so the entry is still owed.
    if (SecretStore::remove (c, storeTimeoutMs))
        SavedCredentials::forgetStaleStoreEntry();
}

void AccountSession::saveCredentials (const juce::String& username, const juce::String& password)
{
    juce::uint64 clearsBefore = 0;

    {
        const std::lock_guard lock (mutex);
        savedUsername = username;
        savedPassword = password;
        lookup = Lookup::notAsked;
        passwordInFile = false;
        clearsBefore = clearCount;
        changed.notify_all();
    }

    // An incomplete login changes only the values in memory; the file and the store are left
    // alone.
    if (username.isEmpty() || password.isEmpty())
        return;

    enqueueStoreCall ([this, username, password, clearsBefore] (SecretStore::Cancellation& c) {
        const auto durable = SecretStore::store (username, password, c, storeTimeoutMs) == SecretStore::StoreOutcome::storedDurably;

        {
            const std::lock_guard lock (mutex);

            // If clearCount was 3 when the save was asked for and a clear has made it 4, the file
            // is not written, so the cleared login does not reappear there.
            if (clearCount != clearsBefore)
                return;
        }

        // Without a store that keeps it, the file keeps the password: it must survive a restart.
        if (SavedCredentials::write (username, durable ? juce::String() : password) && durable)
            SavedCredentials::forgetStaleStoreEntry(); // the entry is this login's now
    });
}

void AccountSession::clearCredentials()
{
    std::vector<SignInAnswer> answers;

    {
        const std::lock_guard lock (mutex);
        savedUsername.clear();
        savedPassword.clear();
        lookup = Lookup::notAsked;
        passwordInFile = false;
        ++clearCount;
        answers = std::exchange (waitingSignIns, {});
        changed.notify_all();
    }

    answerWaitingSignIns (std::move (answers));

    // Noted before the store is asked: if the removal is cut short, or the process ends
    // first, a later instance makes it.
    SavedCredentials::remove();
    SavedCredentials::noteStaleStoreEntry();

    enqueueStoreCall ([this] (SecretStore::Cancellation& c) {
        SavedCredentials::remove(); // a save that was already writing may have put it back
        removeStaleStoreEntry (c);
    });
}

//==============================================================================
void AccountSession::enqueueStoreCall (StoreCall call)
{
    {
        const std::lock_guard lock (mutex);
        storeCalls.push_back (std::move (call));

        // The runner resets this flag only under the mutex and with the queue empty, so a call
        // added while it is set will still be picked up.
        if (storeCallsRunning)
            return;

        storeCallsRunning = true;
    }

    if (! workers.start ([this] { runStoreCalls(); }))
    {
        // Closing down: whatever still has to reach the file is done here and now (a
        // cancelled store call returns at once).
        runStoreCalls();
    }
}

void AccountSession::runStoreCalls()
{
    for (;;)
    {
        StoreCall call;

        {
            const std::lock_guard lock (mutex);

            if (storeCalls.empty())
            {
                storeCallsRunning = false;
                changed.notify_all();
                return;
            }

            call = std::move (storeCalls.front());
            storeCalls.pop_front();
        }

        // An exception ends only its own call; the loop goes on, so later calls run and
        // storeCallsRunning is reset at the end.
        try
        {
            call (cancellation);
        }
        catch (...)
        {
        }
    }
}

bool AccountSession::waitForStoreCalls (int timeoutMs) const
{
    std::unique_lock lock (mutex);
    // The flag stays set from the first queued call until the queue is empty, so it covers waiting
    // and running calls alike; on a timeout the result is false.
    return changed.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return ! storeCallsRunning; });
}

//==============================================================================
AccountSession::Credentials AccountSession::getSavedCredentials() const
{
    const std::lock_guard lock (mutex);
    return { savedUsername, savedPassword };
}

bool AccountSession::hasSavedCredentials() const
{
    const std::lock_guard lock (mutex);
    // A name without a password counts while the look-up is notAsked or running, and stops
    // counting once it has ended with nothing found.
    return savedUsername.isNotEmpty() && (savedPassword.isNotEmpty() || lookup != Lookup::ended);
}

juce::String AccountSession::getLoggedInUsername() const
{
    const std::lock_guard lock (mutex);
    return loggedInUsername;
}

void AccountSession::loginWithSavedCredentials (SignInAnswer answer)
{
    juce::String username, password;
    auto lookUp = false;

    {
        const std::lock_guard lock (mutex);
        username = savedUsername;
        password = savedPassword;

        if (username.isNotEmpty() && password.isEmpty() && ! shuttingDown.load())
        {
            // The password has to come from the store: the answer waits for the look-up.
            waitingSignIns.push_back (std::move (answer));
            // Unlike askForSavedUsername(), this also asks again after a look-up that has ended,
            // so a sign-in can succeed after an earlier timeout. A look-up already running is
            // shared.
            lookUp = std::exchange (lookup, Lookup::running) != Lookup::running;
            // A moved-from function has no specified state; null marks clearly that the answer is
            // now parked.
            answer = nullptr;
        }
    }

    if (answer != nullptr)
    {
        answer (username.isNotEmpty() && password.isNotEmpty() && startLogin (username, password));
        return;
    }

    if (lookUp)
        enqueueStoreCall ([this, username] (SecretStore::Cancellation& c) { lookUpPassword (username, c); });
}

bool AccountSession::startLogin (const juce::String& username, const juce::String& password)
{
    if (shuttingDown.load())
        return false;

    return workers.start ([this, username, password] { loginJob (username, password); });
}

void AccountSession::loginJob (const juce::String& username, const juce::String& password)
{
    try
    {
        if (password.isEmpty() || shuttingDown.load())
            return;

        const auto result = client.login (username, password);

        // A refused sign-in, or a reply arriving during shutdown, leaves the balance, the names
        // and the saved login untouched.
        if (shuttingDown.load() || ! result.success)
            return;

        credits = result.credits;

        {
            const std::lock_guard lock (mutex);
            loggedInUsername = result.username;
        }

        // Saves the name that was signed in with, while loggedInUsername holds the one the service
        // returned.
        saveCredentials (username, password);
    }
    catch (...)
    {
        if (! shuttingDown.load() && onJobFailed != nullptr)
            onJobFailed();
    }
}

//==============================================================================
void AccountSession::refreshCredits()
{
    try
    {
        const auto value = client.fetchCredits();

        if (shuttingDown.load())
            return;

        // A negative value keeps the last known balance; 0 is stored as a real balance.
        if (value >= 0)
            credits = value;
    }
    catch (...)
    {
        if (! shuttingDown.load() && onJobFailed != nullptr)
            onJobFailed();
    }
}

void AccountSession::startCreditsRefresh()
{
    if (! shuttingDown.load())
        workers.start ([this] { refreshCredits(); });
}
