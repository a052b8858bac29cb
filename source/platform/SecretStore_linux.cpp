#include "SecretStore.h"

#include <libsecret/secret.h>

#include <atomic>
#include <mutex>
#include <optional>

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

        /** Any error means no Secret Service answered ("no such entry" is not an error).
            Frees the error and remembers the outcome for isBackedBySystemStore().
        */
        bool reachedStore (GError* error)
        {
            const auto reached = error == nullptr;

            if (! reached)
                g_error_free (error);

            lastCallReachedStore = reached;
            return reached;
        }

        std::optional<juce::String> memoryLookup (const juce::String& username)
        {
            const std::lock_guard lock (memoryMutex);

            if (memoryHasEntry && memoryUsername == username)
                return memoryPassword;

            return std::nullopt;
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

        if (! reachedStore (error))
            return memoryStore (username, password);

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

        const auto reached = reachedStore (error);

        if (! reached || secret == nullptr)
        {
            // A store that answers but refused to save (a locked keyring, say) left the
            // password in memory too.
            if (const auto held = memoryLookup (username))
            {
                password = *held;
                return Result::ok;
            }

            return reached ? Result::notFound : Result::unavailable;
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

        return reachedStore (error) ? Result::ok : Result::unavailable;
    }

    bool isBackedBySystemStore()
    {
        return lastCallReachedStore.load();
    }
} // namespace loomwave::platform::SecretStore
