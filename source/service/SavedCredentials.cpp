#include "SavedCredentials.h"

#include "JsonText.h"
#include "platform/Platform.h"
#include "platform/SecretStore.h"

namespace SavedCredentials
{
    namespace
    {
        using loomwave::platform::SecretStore::Result;
        namespace SecretStore = loomwave::platform::SecretStore;

        bool writeUsernameFile (const juce::File& file, const juce::String& username)
        {
            auto object = std::make_unique<juce::DynamicObject>();
            object->setProperty ("username", username);

            if (! file.replaceWithText (juce::JSON::toString (juce::var (object.release()))))
                return false;

            loomwave::platform::restrictToOwner (file);
            return file.existsAsFile() && file.getSize() >= 1;
        }
    } // namespace

    juce::File getFile()
    {
        const auto folder = loomwave::platform::getLoomwaveFolder();
        return folder == juce::File() ? juce::File() : folder.getChildFile ("credentials.json");
    }

    std::optional<Values> load()
    {
        const auto file = getFile();

        if (file == juce::File() || ! file.existsAsFile())
            return std::nullopt;

        const auto parsed = JsonText::parse (file.loadFileAsString());
        auto* object = parsed.getDynamicObject();

        if (object == nullptr)
            return std::nullopt;

        Values values;
        values.username = object->getProperty ("username").toString();

        const auto legacyPassword = object->getProperty ("password").toString();

        if (legacyPassword.isNotEmpty())
        {
            values.password = legacyPassword;

            // Move the password out of the clear; the file keeps it only while no
            // credential store can take it.
            if (values.username.isNotEmpty()
                && SecretStore::store (values.username, legacyPassword) == Result::ok
                && SecretStore::isBackedBySystemStore())
                writeUsernameFile (file, values.username);

            return values;
        }

        if (values.username.isNotEmpty())
        {
            juce::String stored;

            if (SecretStore::lookup (values.username, stored) == Result::ok)
                values.password = stored;
        }

        return values;
    }

    bool save (const juce::String& username, const juce::String& password)
    {
        if (username.isEmpty() || password.isEmpty())
            return false;

        SecretStore::store (username, password);

        const auto file = getFile();

        if (file == juce::File())
            return false;

        const auto folder = file.getParentDirectory();

        if (! folder.isDirectory() && ! folder.createDirectory())
            return false;

        return writeUsernameFile (file, username);
    }

    void clear()
    {
        SecretStore::remove();

        if (const auto file = getFile(); file != juce::File())
            file.deleteFile();
    }
} // namespace SavedCredentials
