#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The one remembered sign-in, shared by every instance of both deliverables.

    "credentials.json" in the "Loomwave" folder of the roaming application-data
    folder holds the user name; the password lives in the operating system's
    credential store (platform::SecretStore). A file written by an older version
    that still holds a "password" is read as before, and its password is moved
    into the store and out of the file.
*/
namespace SavedCredentials
{
    struct Values
    {
        juce::String username, password;
    };

    /** The credentials file, or an empty File when the application-data folder is unknown. */
    juce::File getFile();

    /** Reads the saved credentials. nullopt when the file is missing, is a folder or
        does not hold a JSON object; the caller then keeps what it had.
    */
    std::optional<Values> load();

    /** Saves both when neither is empty: the user name into the file (owner-only
        permissions), the password into the credential store. False when nothing
        was saved or the file could not be written.
    */
    bool save (const juce::String& username, const juce::String& password);

    /** Deletes the file and the stored password. */
    void clear();
} // namespace SavedCredentials
