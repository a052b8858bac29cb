#include "SecretStore.h"

#include <windows.h>
#include <wincred.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace loomwave::platform::SecretStore
{
    // The Credential Manager answers at once; a cancellation only stops calls not yet made.
    struct Cancellation::Native
    {
        std::atomic<bool> cancelled { false };
    };

    Cancellation::Cancellation() : native (std::make_unique<Native>()) {}
    Cancellation::~Cancellation() = default;

    void Cancellation::cancel()                 { native->cancelled = true; }
    bool Cancellation::isCancelled() const      { return native->cancelled.load(); }

    namespace
    {
        constexpr const wchar_t* targetName = L"Loomwave/credentials";

        // The process's own copy of a password the store did not take.
        std::mutex memoryMutex;
        juce::String memoryUsername, memoryPassword;
        bool memoryHasEntry = false;

        std::optional<juce::String> memoryLookup (const juce::String& username)
        {
            const std::lock_guard lock (memoryMutex);

            if (memoryHasEntry && memoryUsername == username)
                return memoryPassword;

            return std::nullopt;
        }

        void memoryKeep (const juce::String& username, const juce::String& password)
        {
            const std::lock_guard lock (memoryMutex);
            memoryUsername = username;
            memoryPassword = password;
            memoryHasEntry = true;
        }

        void memoryForget()
        {
            const std::lock_guard lock (memoryMutex);
            memoryHasEntry = false;
            memoryUsername.clear();
            memoryPassword.clear();
        }
    } // namespace

    StoreOutcome store (const juce::String& username, const juce::String& password, Cancellation& cancellation, int)
    {
        if (cancellation.isCancelled())
        {
            memoryKeep (username, password);
            return StoreOutcome::timedOut;
        }

        const auto blob = password.toUTF8();

        CREDENTIALW credential {};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = const_cast<LPWSTR> (targetName);
        credential.UserName = const_cast<LPWSTR> (username.toWideCharPointer());
        credential.CredentialBlobSize = (DWORD) blob.sizeInBytes() - 1;
        credential.CredentialBlob = reinterpret_cast<LPBYTE> (const_cast<char*> (blob.getAddress()));
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;

        if (! CredWriteW (&credential, 0))
        {
            memoryKeep (username, password);
            return StoreOutcome::refused;
        }

        memoryForget();
        return StoreOutcome::storedDurably;
    }

    LookupOutcome lookup (const juce::String& username, juce::String& password, Cancellation& cancellation, int)
    {
        if (const auto held = memoryLookup (username))
        {
            password = *held;
            return LookupOutcome::found;
        }

        if (cancellation.isCancelled())
            return LookupOutcome::timedOut;

        PCREDENTIALW credential = nullptr;

        if (! CredReadW (targetName, CRED_TYPE_GENERIC, 0, &credential))
            return GetLastError() == ERROR_NOT_FOUND ? LookupOutcome::notFound : LookupOutcome::unavailable;

        const auto matches = credential->UserName != nullptr && juce::String (credential->UserName) == username;

        if (matches)
            password = juce::String::fromUTF8 (reinterpret_cast<const char*> (credential->CredentialBlob),
                                               (int) credential->CredentialBlobSize);

        CredFree (credential);
        return matches ? LookupOutcome::found : LookupOutcome::notFound;
    }

    bool remove (Cancellation& cancellation, int)
    {
        memoryForget();

        if (cancellation.isCancelled())
            return false;

        return CredDeleteW (targetName, CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
    }
} // namespace loomwave::platform::SecretStore
