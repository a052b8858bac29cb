#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

/** The small layer that holds every operating-system specific call.
    Platform_windows.cpp uses the Windows shell and file APIs, Platform_linux.cpp
    JUCE's portable calls.
*/
namespace loomwave::platform
{
    /** The user's roaming application-data folder (CSIDL_APPDATA on Windows,
        the XDG configuration folder on Linux). An empty File when it cannot be
        resolved; callers refuse their work rather than write relative paths.
    */
    juce::File getRoamingAppDataFolder();

    /** The user's profile folder (CSIDL_PROFILE on Windows, the home folder elsewhere);
        an empty File when it cannot be resolved.
    */
    juce::File getUserProfileFolder();

    /** The system temporary folder. */
    juce::File getTempFolder();

    /** The value of an environment variable, or nullopt when it is not set. */
    std::optional<juce::String> getEnvironmentVariable (const juce::String& name);

    struct FileAttributes
    {
        juce::int64 size = 0;
        juce::int64 lastWriteMs = 0; // milliseconds since 1970-01-01 UTC
    };

    /** Size and last-write time of a file, or nullopt when the query fails. */
    std::optional<FileAttributes> getFileAttributes (const juce::File& file);

    /** Sets the last-write time of a file; false on failure. */
    bool setLastWriteTime (const juce::File& file, juce::int64 millisSince1970);

    /** Replaces a file as a whole with UTF-8 text whose line ends become CR LF, through a
        new file in the same folder that is readable and writable by its owner only from
        the moment it exists. False on failure (the old file is then left as it was).
    */
    bool replaceWithPrivateText (const juce::File& file, const juce::String& text);

    /** A new file that a writer fills under a name of its own and then moves over its
        target in one step.

        While the object lives, the file is held: removeIfAbandoned, in this process or in
        another, leaves it alone. The hold ends with the object or with the process, however
        the process ends (a crash, SIGKILL), so the file of a writer that is gone can be
        told from one still being written. The data goes through any stream opened on
        getFile(); such a stream must be closed before moveOver.
    */
    class HeldFile
    {
    public:
        /** Creates the file, which must not exist yet, and holds it; isHeld() is false
            when the file existed or could not be created or held.
        */
        explicit HeldFile (const juce::File& fileToCreate);

        /** Deletes the file this object created unless it was moved over its target. */
        ~HeldFile();

        bool isHeld() const noexcept { return handle != invalidHandle; }
        const juce::File& getFile() const noexcept { return file; }

        /** Starts writing to the disk what has been written from this offset on, without
            waiting for it, so that a later flush has less left to do. Only a head start:
            the flush still makes the data durable. Does nothing where the system has no
            such call.
        */
        void startWriteBack (juce::int64 fromOffset);

        /** Renames the file over target (an existing target is replaced in the same step)
            and ends the hold; on failure the file is deleted with the object. Making the
            data durable first is the writer's part (a stream's flush).
        */
        bool moveOver (const juce::File& target);

    private:
        static constexpr std::intptr_t invalidHandle = -1;

        void release();

        juce::File file;
        std::intptr_t handle = invalidHandle;
        bool created = false, moved = false;

        JUCE_DECLARE_NON_COPYABLE (HeldFile)
    };

    /** Deletes a file that no HeldFile holds (one whose writer has gone); true when it is
        gone. A held file, or a name that is not a plain file, is left as it is.
    */
    bool removeIfAbandoned (const juce::File& file);

    /** Makes an existing file readable and writable by its owner only (mode 0600 on Linux,
        where a symbolic link is refused rather than followed; on Windows the roaming
        application-data folder is the user's own and its files inherit that). True when
        the file is private to its owner now.
    */
    bool makeOwnerOnly (const juce::File& file);

    /** Creates an empty file, only if nothing of that name exists yet, in one step two
        processes cannot both win (O_EXCL on Linux, CREATE_NEW on Windows). True when this
        call created it.
    */
    bool createNewFile (const juce::File& file);

    /** The file's path with every symbolic link and "." or ".." component resolved;
        nullopt when the file does not exist or cannot be resolved.
    */
    std::optional<juce::File> getCanonicalFile (const juce::File& file);

    /** Removes what the web view of earlier builds left behind for good: WebKit named its
        data and cache folders after the helper program, which had a new random name on
        every start (on Linux "temp_<hex>_juce_linux_subprocess" in the user's data and
        cache folders). Folders untouched for olderThanMs are removed; nothing else is. No
        folder is started on once timeBudgetMs have passed (whoever waits for the sweep,
        a host closing the last instance, waits little). Returns the number removed.
    */
    int removeStaleWebViewFolders (juce::int64 olderThanMs, juce::uint32 timeBudgetMs);

    /** Keeps a broken pipe from ending the process: the web view talks to its helper
        process through pipes, and a helper that died must not take the host down with
        it. A host's own choice (a handler, or ignoring the signal) is left alone.
    */
    void ignoreBrokenPipes();

    /** Hands a web address to the system's URL opener (xdg-open on Linux, the shell's
        "open" verb on Windows) as one argument, with no command interpreter in between,
        and returns at once. The caller passes an address it has already made safe; as a
        last guard, anything but an "https://" address of printable ASCII without spaces
        or quotes is refused. True when the opener was started.
    */
    bool openInSystemBrowser (const juce::String& url);

    /** Free bytes available to the calling user on the volume holding the file; 0 when the query fails. */
    juce::int64 getBytesFreeOnVolume (const juce::File& file);

    /** Wall-clock time in whole milliseconds since 1970-01-01 UTC. */
    juce::int64 currentTimeMillis();

    /** numBytes bytes from the operating system's cryptographic random source (getrandom
        on Linux, RtlGenRandom on Windows) as lower-case hexadecimal text; empty when the
        source fails.
    */
    juce::String makeRandomToken (int numBytes);

    //==============================================================================
    /** The last guard of openInSystemBrowser: "https://" followed only by characters
        that mean nothing to the opener's own parsing. The opener gets the address as one
        argument with no shell in between, so the "&" between a query's fields may stay;
        quotes, "$", backticks, ";", "|", "<", ">", "(", ")", spaces and backslashes may not.
    */
    inline bool isPlainHttpsAddress (const juce::String& url)
    {
        return url.startsWith ("https://") && url.length() <= 8192
            && url.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/:@!*+,=?&#%");
    }

    /** The folder "Loomwave" inside the roaming application-data folder, or an empty
        File when the application-data folder cannot be resolved.
    */
    inline juce::File getLoomwaveFolder()
    {
        const auto base = getRoamingAppDataFolder();
        return base == juce::File() ? juce::File() : base.getChildFile ("Loomwave");
    }
} // namespace loomwave::platform
