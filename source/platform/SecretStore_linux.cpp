#include "SecretStore.h"

#include <libsecret/secret.h>

#include <atomic>
#include <mutex>

namespace loomwave::platform::SecretStore
{
    namespace
    {
        constexpr const char* applicationName = "Loomwave";

        const SecretSchema* getSchema()
        {
            static const SecretSchema schema {
                "com.loomwave.Credentials",
                SECRET_SCHEMA_NONE,
                {
                    { "application", SECRET_SCHEMA_ATTRIBUTE_STRING },
                    { "username", SECRET_SCHEMA_ATTRIBUTE_STRING },
                    { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
                },
                0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
            };

            return &schema;
        }

        // The fallback when no Secret Service answers: this process only.
        std::mutex memoryMutex;
        juce::String memoryUsername, memoryPassword;
        bool memoryHasEntry = false;

        std::atomic<bool> lastCallReachedStore { false };

        /** Errors that mean "no Secret Service here" rather than "no such entry". */
        bool isUnavailable (const GError* error)
        {
            return error != nullptr;
        }

        Result memoryStore (const juce::String& username, const juce::String& password)
        {
            const std::lock_guard lock (memoryMutex);
            memoryUsername = username;
            memoryPassword = password;
            memoryHasEntry = true;
            return Result::ok;
        }
    } // namespace

    Result store (const juce::String& username, const juce::String& password)
    {
        GError* error = nullptr;

        // One entry only: drop whatever user name was stored before.
        secret_password_clear_sync (getSchema(), nullptr, &error, "application", applicationName, nullptr);

        if (error == nullptr)
        {
            const auto label = juce::String (applicationName) + " sign-in (" + username + ")";
            secret_password_store_sync (getSchema(), SECRET_COLLECTION_DEFAULT, label.toRawUTF8(),
                                        password.toRawUTF8(), nullptr, &error,
                                        "application", applicationName,
                                        "username", username.toRawUTF8(),
                                        nullptr);
        }

        if (isUnavailable (error))
        {
            g_error_free (error);
            lastCallReachedStore = false;
            return memoryStore (username, password);
        }

        lastCallReachedStore = true;

        const std::lock_guard lock (memoryMutex);
        memoryHasEntry = false;
        return Result::ok;
    }

    Result lookup (const juce::String& username, juce::String& password)
    {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync (getSchema(), nullptr, &error,
                                                     "application", applicationName,
                                                     "username", username.toRawUTF8(),
                                                     nullptr);

        if (isUnavailable (error))
        {
            g_error_free (error);
            lastCallReachedStore = false;

            const std::lock_guard lock (memoryMutex);

            if (memoryHasEntry && memoryUsername == username)
            {
                password = memoryPassword;
                return Result::ok;
            }

            return Result::unavailable;
        }

        lastCallReachedStore = true;

        if (secret == nullptr)
        {
            // A store that answers but refused to save (a locked keyring, say) left the
            // password in memory.
            const std::lock_guard lock (memoryMutex);

            if (memoryHasEntry && memoryUsername == username)
            {
                password = memoryPassword;
                return Result::ok;
            }

            return Result::notFound;
        }

        password = juce::String::fromUTF8 (secret);
        secret_password_free (secret);
        return Result::ok;
    }

    Result remove()
    {
        {
            const std::lock_guard lock (memoryMutex);
            memoryHasEntry = false;
            memoryUsername.clear();
            memoryPassword.clear();
        }

        GError* error = nullptr;
        secret_password_clear_sync (getSchema(), nullptr, &error, "application", applicationName, nullptr);

        if (isUnavailable (error))
        {
            g_error_free (error);
            lastCallReachedStore = false;
            return Result::unavailable;
        }

        lastCallReachedStore = true;
        return Result::ok;
    }

    bool isBackedBySystemStore()
    {
        return lastCallReachedStore.load();
    }
} // namespace loomwave::platform::SecretStore
