#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The credentials file, shared by every instance of both deliverables:
    "credentials.json" in the "Loomwave" folder of the roaming application-data
    folder.

    It holds the user name; the password lives in the operating system's credential
    store (platform::SecretStore). While no store has kept the password for good,
    the file keeps it too, in the older layout with a "password" property, so a
    password is never lost. The file is readable by its owner only.
*/
namespace SavedCredentials
{
    struct Contents
    {
        juce::String username;
        juce::String password; // only in the older layout
    };

    /** The credentials file, or an empty File when the application-data folder is unknown. */
    juce::File getFile();

    /** nullopt when the file is missing, is a folder or does not hold a JSON object.
        A file that holds a password is made readable by its owner only, whatever mode
        an older version left it with.
    */
    std::optional<Contents> read();

    /** Replaces the file with the user name, and the password too when it is not empty
        (multi-line JSON, CRLF line ends). True when the file now holds it.
    */
    bool write (const juce::String& username, const juce::String& password);

    /** Deletes the file (a missing file is fine). */
    void remove();

    /** The note, beside the file, that the credential store may still hold a password no
        saved login stands behind: written when the saved login is cleared, before the
        store is asked to remove its entry, and deleted once the store has confirmed it
        (or a later login has replaced the entry). It outlives the process, so a removal
        the store did not confirm (a locked keyring whose prompt nobody answered, say) is
        made again later, by whichever instance of either deliverable is next allowed to
        ask the store.
    */
    bool noteStaleStoreEntry();
    bool hasStaleStoreEntry();
    void forgetStaleStoreEntry();
} // namespace SavedCredentials
