/*
 * Reads, replaces and deletes the login file, and keeps an empty marker file beside it. The paths
 * derive from getFile(), whose empty File means there is no folder to use: the functions then
 * return nothing or false, or do nothing. No state is held in memory, so each call looks at the
 * disk afresh.
 */
#include "SavedCredentials.h"

#include "JsonText.h"
#include "platform/Platform.h"

namespace SavedCredentials
{
    juce::File getFile()
    {
        const auto folder = loomwave::platform::getLoomwaveFolder();
        return folder == juce::File() ? juce::File() : folder.getChildFile ("credentials.json");
    }

    std::optional<Contents> read()
    {
        const auto file = getFile();

        if (file == juce::File() || ! file.existsAsFile())
            return std::nullopt;

        const auto parsed = JsonText::parse (file.loadFileAsString());
        auto* object = parsed.getDynamicObject();

        if (object == nullptr)
            return std::nullopt;

        // A missing property is a void var and becomes empty text, so a file without a password
        // still gives valid contents.
        Contents contents { object->getProperty ("username").toString(), object->getProperty ("password").toString() };

        // Older versions wrote the password with the default mode (often readable by everyone).
        if (contents.password.isNotEmpty())
            loomwave::platform::makeOwnerOnly (file);

        return contents;
    }

    bool write (const juce::String& username, const juce::String& password)
    {
        const auto file = getFile();

        if (file == juce::File())
            return false;

        const auto folder = file.getParentDirectory();

        if (! folder.isDirectory() && ! folder.createDirectory())
            return false;

        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("username", username);

        // Leaving the property out also drops a password the file held before, because the whole
        // file is replaced.
        if (password.isNotEmpty())
            object->setProperty ("password", password);

        // The var takes over the reference-counted object that release() gives up.
        if (! loomwave::platform::replaceWithPrivateText (file, juce::JSON::toString (juce::var (object.release()))))
            return false;

        // The result is confirmed on disk, not just taken from the writer's return value.
        return file.existsAsFile() && file.getSize() >= 1;
    }

    void remove()
    {
        if (const auto file = getFile(); file != juce::File())
            file.deleteFile();
    }

    namespace
    {
        juce::File staleEntryNote()
        {
            const auto file = getFile();
            return file == juce::File() ? juce::File() : file.getSiblingFile ("credentials-removal-pending");
        }
    } // namespace

    bool noteStaleStoreEntry()
    {
        const auto note = staleEntryNote();

        if (note == juce::File())
            return false;

        const auto folder = note.getParentDirectory();
        // The note has no content: its existence is the whole message, and hasStaleStoreEntry()
        // tests nothing else.
        return (folder.isDirectory() || folder.createDirectory()) && loomwave::platform::replaceWithPrivateText (note, {});
    }

    bool hasStaleStoreEntry()
    {
        const auto note = staleEntryNote();
        return note != juce::File() && note.existsAsFile();
    }

    void forgetStaleStoreEntry()
    {
        // The result of the deletion is not reported; a note that stays on disk keeps counting as
        // pending.
        if (const auto note = staleEntryNote(); note != juce::File())
            note.deleteFile();
    }
} // namespace SavedCredentials
