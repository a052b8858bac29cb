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

    {
        const std::lock_guard lock (mutex);
        savedUsername = contents->username;
        savedPassword = contents->password;
        passwordPending = contents->username.isNotEmpty() && contents->password.isEmpty();
    }

    if (contents->username.isEmpty())
        return;

    if (contents->password.isEmpty())
    {
        enqueueStoreCall ([this, username = contents->username] (SecretStore::Cancellation& c) { lookUpPassword (username, c); });
        return;
    }

    // An older file still holds the password: the file keeps it until the store has it.
    enqueueStoreCall ([username = contents->username, password = contents->password] (SecretStore::Cancellation& c) {
        if (SecretStore::store (username, password, c, storeTimeoutMs) != SecretStore::StoreOutcome::storedDurably)
            return;

        // Only if the file is still the one that was read (another instance may have written it since).
        if (const auto now = SavedCredentials::read(); now.has_value() && now->username == username && now->password == password)
            SavedCredentials::write (username, {});
    });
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

void AccountSession::lookUpPassword (const juce::String& username, SecretStore::Cancellation& c)
{
    juce::String password;
    const auto found = SecretStore::lookup (username, password, c, storeTimeoutMs) == SecretStore::LookupOutcome::found;

    const std::lock_guard lock (mutex);

    if (savedUsername == username)
    {
        if (found && savedPassword.isEmpty())
            savedPassword = password;

        passwordPending = false;
    }

    changed.notify_all();
}

void AccountSession::saveCredentials (const juce::String& username, const juce::String& password)
{
    juce::uint64 clearsBefore = 0;

    {
        const std::lock_guard lock (mutex);
        savedUsername = username;
        savedPassword = password;
        passwordPending = false;
        clearsBefore = clearCount;
        changed.notify_all();
    }

    if (username.isEmpty() || password.isEmpty())
        return;

    enqueueStoreCall ([this, username, password, clearsBefore] (SecretStore::Cancellation& c) {
        const auto durable = SecretStore::store (username, password, c, storeTimeoutMs) == SecretStore::StoreOutcome::storedDurably;

        {
            const std::lock_guard lock (mutex);

            if (clearCount != clearsBefore)
                return;
        }

        // Without a store that keeps it, the file keeps the password: it must survive a restart.
        SavedCredentials::write (username, durable ? juce::String() : password);
    });
}

void AccountSession::clearCredentials()
{
    {
        const std::lock_guard lock (mutex);
        savedUsername.clear();
        savedPassword.clear();
        passwordPending = false;
        ++clearCount;
        changed.notify_all();
    }

    SavedCredentials::remove();

    enqueueStoreCall ([] (SecretStore::Cancellation& c) {
        SecretStore::remove (c, storeTimeoutMs);
        SavedCredentials::remove(); // a save that was already writing may have put it back
    });
}

//==============================================================================
void AccountSession::enqueueStoreCall (StoreCall call)
{
    {
        const std::lock_guard lock (mutex);
        storeCalls.push_back (std::move (call));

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
    return savedUsername.isNotEmpty() && (savedPassword.isNotEmpty() || passwordPending);
}

juce::String AccountSession::getLoggedInUsername() const
{
    const std::lock_guard lock (mutex);
    return loggedInUsername;
}

bool AccountSession::loginWithSavedCredentials()
{
    juce::String username, password;

    {
        const std::lock_guard lock (mutex);

        if (savedUsername.isEmpty() || (savedPassword.isEmpty() && ! passwordPending))
            return false;

        username = savedUsername;
        password = savedPassword;
    }

    startLogin (username, password);
    return true;
}

void AccountSession::startLogin (const juce::String& username, const juce::String& password)
{
    if (shuttingDown.load())
        return;

    workers.start ([this, username, password] { loginJob (username, password); });
}

juce::String AccountSession::waitForPassword (const juce::String& username)
{
    std::unique_lock lock (mutex);

    // The lookup is bounded itself; the margin covers the calls queued before it.
    changed.wait_for (lock, std::chrono::milliseconds (4 * storeTimeoutMs), [&] {
        return ! passwordPending || savedUsername != username || shuttingDown.load();
    });

    return savedUsername == username ? savedPassword : juce::String();
}

void AccountSession::loginJob (const juce::String& username, juce::String password)
{
    try
    {
        if (password.isEmpty())
            password = waitForPassword (username);

        if (password.isEmpty() || shuttingDown.load())
            return;

        const auto result = client.login (username, password);

        if (shuttingDown.load() || ! result.success)
            return;

        credits = result.credits;

        {
            const std::lock_guard lock (mutex);
            loggedInUsername = result.username;
        }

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
