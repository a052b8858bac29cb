#include "SecretStore.h"

#include <windows.h>
#include <wincred.h>

#include <atomic>

namespace loomwave::platform::SecretStore
{
    namespace
    {
        constexpr const wchar_t* targetName = L"Loomwave/credentials";
        std::atomic<bool> lastCallReachedStore { false };
    } // namespace

    Result store (const juce::String& username, const juce::String& password)
    {
        const auto blob = password.toUTF8();

        CREDENTIALW credential {};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = const_cast<LPWSTR> (targetName);
        credential.UserName = const_cast<LPWSTR> (username.toWideCharPointer());
        credential.CredentialBlobSize = (DWORD) blob.sizeInBytes() - 1;
        credential.CredentialBlob = reinterpret_cast<LPBYTE> (const_cast<char*> (blob.getAddress()));
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;

        lastCallReachedStore = CredWriteW (&credential, 0) != FALSE;
        return lastCallReachedStore ? Result::ok : Result::unavailable;
    }

    Result lookup (const juce::String& username, juce::String& password)
    {
        PCREDENTIALW credential = nullptr;

        if (! CredReadW (targetName, CRED_TYPE_GENERIC, 0, &credential))
        {
            lastCallReachedStore = GetLastError() == ERROR_NOT_FOUND;
            return lastCallReachedStore ? Result::notFound : Result::unavailable;
        }

        lastCallReachedStore = true;
        const auto matches = credential->UserName != nullptr && juce::String (credential->UserName) == username;

        if (matches)
            password = juce::String::fromUTF8 (reinterpret_cast<const char*> (credential->CredentialBlob),
                                               (int) credential->CredentialBlobSize);

        CredFree (credential);
        return matches ? Result::ok : Result::notFound;
    }

    Result remove()
    {
        if (CredDeleteW (targetName, CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND)
        {
            lastCallReachedStore = true;
            return Result::ok;
        }

        lastCallReachedStore = false;
        return Result::unavailable;
    }

    bool isBackedBySystemStore()
    {
        return lastCallReachedStore.load();
    }
} // namespace loomwave::platform::SecretStore
