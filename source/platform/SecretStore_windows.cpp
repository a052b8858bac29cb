/*
 * Keeps one username and password pair in the Windows Credential Manager, falling back to process
 * memory. A store that is cancelled or refused keeps the pair in memory, and a successful write
 * clears it there. Lookup asks memory first, so a pair that could not be written wins over an
 * older one in the manager. Cancellation is checked once, just before the system call, and the int
 * argument is ignored.
 */
#include "SecretStore.h"
#include "SecretStoreMemory.h"

#include <windows.h> // first: the other Windows headers build on it

#include <wincred.h>

#include <atomic>

namespace loomwave::platform::SecretStore
{
    // The Credential Manager answers at once; a cancellation only stops calls not yet made.
    struct Cancellation::Native
    {
        // Atomic, so one thread can cancel while another is inside a call. Nothing here sets it
        // back to false.
        std::atomic<bool> cancelled { false };
    };

    Cancellation::Cancellation()
        : native (std::make_unique<Native>())
    {
    }
    Cancellation::~Cancellation() = default;

    void Cancellation::cancel()
    {
        native->cancelled = true;
    }
    bool Cancellation::isCancelled() const
    {
        return native->cancelled.load();
    }

    namespace
    {
        // The same target for every username: writing a second user's pair replaces the first.
        constexpr const wchar_t* targetName = L"Loomwave/credentials";

        std::atomic<int>& callsStarted()
        {
            static std::atomic<int> count { 0 };
            return count;
        }
    } // namespace

    StoreOutcome store (const juce::String& username, const juce::String& password, Cancellation& cancellation, int)
    {
        ++callsStarted();

        if (cancellation.isCancelled())
        {
            memory::keep (username, password);
            return StoreOutcome::timedOut;
        }

        const auto blob = password.toUTF8();

        CREDENTIALW credential {};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = const_cast<LPWSTR> (targetName);
        credential.UserName = const_cast<LPWSTR> (username.toWideCharPointer());
        // sizeInBytes counts the terminating zero, which is not stored: "abc" gives 4 - 1 = 3.
        // Lookup therefore has to pass the length explicitly.
        credential.CredentialBlobSize = (DWORD) blob.sizeInBytes() - 1;
        credential.CredentialBlob = reinterpret_cast<LPBYTE> (const_cast<char*> (blob.getAddress()));
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;

        if (! CredWriteW (&credential, 0))
        {
            memory::keep (username, password);
            return StoreOutcome::refused;
        }

        memory::forget();
        return StoreOutcome::storedDurably;
    }

    LookupOutcome lookup (const juce::String& username, juce::String& password, Cancellation& cancellation, int)
    {
        ++callsStarted();

        // Comes before the cancellation check, so a held password is found even after a cancel.
        if (const auto held = memory::lookup (username))
        {
            password = *held;
            return LookupOutcome::found;
        }

        if (cancellation.isCancelled())
            return LookupOutcome::timedOut;

        PCREDENTIALW credential = nullptr;

        if (! CredReadW (targetName, CRED_TYPE_GENERIC, 0, &credential))
            return GetLastError() == ERROR_NOT_FOUND ? LookupOutcome::notFound : LookupOutcome::unavailable;

        // The read goes by target name alone, so the user is compared here. On a mismatch the
        // caller's password is left untouched.
        const auto matches = credential->UserName != nullptr && juce::String (credential->UserName) == username;

        if (matches)
            password = juce::String::fromUTF8 (reinterpret_cast<const char*> (credential->CredentialBlob),
                                               (int) credential->CredentialBlobSize);

        // UserName and the blob live inside this allocation, so both are used before it is freed.
        CredFree (credential);
        return matches ? LookupOutcome::found : LookupOutcome::notFound;
    }

    bool remove (Cancellation& cancellation, int)
    {
        ++callsStarted();
        memory::forget();

        if (cancellation.isCancelled())
            return false;

        // An entry that is already gone counts as removed, so removing twice succeeds both times.
        return CredDeleteW (targetName, CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
    }

    Activity getActivity()
    {
        // Each call runs at once on its own thread: none waits for another.
        return { callsStarted().load(), 0, 0 };
    }
} // namespace loomwave::platform::SecretStore
