#include "Platform.h"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace loomwave::platform
{
    namespace
    {
        /** The web view's helper process is this binary (or the plug-in module, loaded by
            the framework's helper) started with "--juce-gtkwebkitfork-child". Nothing in it
            notices its parent dying: if the host crashes or is killed, the helper would run
            on, busy, for ever. It asks the kernel to end it together with its parent.
        */
        struct EndWithParentWhenWebHelper
        {
            EndWithParentWhenWebHelper()
            {
                if (! commandLineContains ("--juce-gtkwebkitfork-child"))
                    return;

                ::prctl (PR_SET_PDEATHSIG, SIGKILL);

                if (::getppid() == 1) // the parent is already gone
                    ::_exit (0);
            }

            static bool commandLineContains (const std::string& argument)
            {
                // The arguments, separated by NUL bytes.
                std::string arguments;

                if (auto* f = std::fopen ("/proc/self/cmdline", "rb"))
                {
                    char buffer[4096];
                    size_t n = 0;

                    while ((n = std::fread (buffer, 1, sizeof (buffer), f)) > 0)
                        arguments.append (buffer, n);

                    std::fclose (f);
                }

                for (size_t start = 0; start < arguments.size();)
                {
                    const auto end = arguments.find ('\0', start);
                    const auto length = (end == std::string::npos ? arguments.size() : end) - start;

                    if (arguments.compare (start, length, argument) == 0)
                        return true;

                    start += length + 1;
                }

                return false;
            }
        };

        const EndWithParentWhenWebHelper endWithParentWhenWebHelper;

        juce::File absoluteOrEmpty (const juce::File& f)
        {
            const auto path = f.getFullPathName();
            return path.startsWithChar ('/') && path.length() > 1 ? f : juce::File();
        }
    } // namespace

    juce::File getRoamingAppDataFolder()
    {
        return absoluteOrEmpty (juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory));
    }

    juce::File getUserProfileFolder()
    {
        return absoluteOrEmpty (juce::File::getSpecialLocation (juce::File::userHomeDirectory));
    }

    juce::File getTempFolder()
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory);
    }

    std::optional<juce::String> getEnvironmentVariable (const juce::String& name)
    {
        if (const auto* value = std::getenv (name.toRawUTF8()))
            return juce::String::fromUTF8 (value);

        return std::nullopt;
    }

    std::optional<FileAttributes> getFileAttributes (const juce::File& file)
    {
        struct stat info
        {};

        if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return std::nullopt;

        FileAttributes result;
        result.size = (juce::int64) info.st_size;
        result.lastWriteMs = (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) (info.st_mtim.tv_nsec / 1000000);
        return result;
    }

    bool setLastWriteTime (const juce::File& file, juce::int64 millisSince1970)
    {
        return file.setLastModificationTime (juce::Time (millisSince1970));
    }

    bool replaceWithPrivateText (const juce::File& file, const juce::String& text)
    {
        const auto bytes = text.replace ("\r\n", "\n").replace ("\n", "\r\n").toStdString();
        const auto temporary = file.getSiblingFile (".tmp-" + juce::Uuid().toDashedString() + "-" + file.getFileName());
        const auto fd = ::open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);

        if (fd < 0)
            return false;

        size_t written = 0;

        while (written < bytes.size())
        {
            const auto n = ::write (fd, bytes.data() + written, bytes.size() - written);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                break;

            written += (size_t) n;
        }

        const auto ok = written == bytes.size() && ::fsync (fd) == 0;
        ::close (fd);

        if (ok && ::rename (temporary.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0)
            return true;

        temporary.deleteFile();
        return false;
    }

    HeldFile::HeldFile (const juce::File& fileToCreate)
        : file (fileToCreate)
    {
        const auto path = file.getFullPathName();

        if (path.isEmpty())
            return;

        const auto fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);

        if (fd < 0)
            return;

        created = true;

        // The hold is an advisory lock, which the kernel drops when the process ends. Where
        // the file system cannot lock at all, the file is held without one: removeIfAbandoned
        // cannot lock it either and leaves it alone.
        if (::flock (fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        {
            // A removeIfAbandoned came between the creation and the lock, and deletes the file.
            ::close (fd);
            created = false;
            return;
        }

        // Or it has already deleted it: the name no longer leads to what fd holds.
        struct stat held
        {};
        struct stat named
        {};

        if (::fstat (fd, &held) != 0 || ::lstat (path.toRawUTF8(), &named) != 0
            || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        {
            ::close (fd);
            created = false;
            return;
        }

        handle = fd;
    }

    HeldFile::~HeldFile()
    {
        // Deleted while still held, so that no one else takes it for abandoned meanwhile.
        if (created && ! moved)
            ::unlink (file.getFullPathName().toRawUTF8());

        release();
    }

    void HeldFile::release()
    {
        if (handle != invalidHandle)
            ::close ((int) handle);

        handle = invalidHandle;
    }

    void HeldFile::startWriteBack (juce::int64 fromOffset)
    {
        // It queues the dirty pages for writing and returns; it writes no metadata and does
        // not empty the disk's cache, which the fsync of the stream's flush does later.
        if (isHeld())
            ::sync_file_range ((int) handle, (off64_t) fromOffset, 0, SYNC_FILE_RANGE_WRITE);
    }

    bool HeldFile::moveOver (const juce::File& target)
    {
        // rename() replaces target in one step; the hold lasts until the new name is in place.
        if (! isHeld() || ::rename (file.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
            return false;

        moved = true;
        release();
        return true;
    }

    bool removeIfAbandoned (const juce::File& file)
    {
        const auto path = file.getFullPathName();

        if (path.isEmpty())
            return false;

        const auto fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);

        if (fd < 0)
            return errno == ENOENT;

        // Only a process that has ended lets go of its lock: taking it means nobody writes the
        // file any more. A writer that renames its file away meanwhile leaves this name empty.
        struct stat info
        {};
        const auto abandoned = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && ::flock (fd, LOCK_EX | LOCK_NB) == 0;
        const auto removed = abandoned && (::unlink (path.toRawUTF8()) == 0 || errno == ENOENT);

        ::close (fd);
        return removed;
    }

    bool makeOwnerOnly (const juce::File& file)
    {
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);

        if (fd < 0)
            return false;

        struct stat info
        {};
        const auto ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode)
                     && ((info.st_mode & 0777) == (S_IRUSR | S_IWUSR) || ::fchmod (fd, S_IRUSR | S_IWUSR) == 0);
        ::close (fd);
        return ok;
    }

    bool createNewFile (const juce::File& file)
    {
        const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);

        if (fd < 0)
            return false;

        ::close (fd);
        return true;
    }

    std::optional<juce::File> getCanonicalFile (const juce::File& file)
    {
        if (file.getFullPathName().isEmpty())
            return std::nullopt;

        char* resolved = ::realpath (file.getFullPathName().toRawUTF8(), nullptr);

        if (resolved == nullptr)
            return std::nullopt;

        const juce::File result (juce::String::fromUTF8 (resolved));
        std::free (resolved);
        return result;
    }

    int removeStaleWebViewFolders (juce::int64 olderThanMs, juce::uint32 timeBudgetMs)
    {
        const auto started = juce::Time::getMillisecondCounter();
        const auto home = getUserProfileFolder();

        if (home == juce::File())
            return 0;

        const auto xdgFolder = [&home] (const char* variable, const char* fallback) {
            const auto value = getEnvironmentVariable (variable);
            return value.has_value() && value->startsWithChar ('/') ? juce::File (*value) : home.getChildFile (fallback);
        };

        const auto isStaleHelperFolder = [] (const juce::String& name) {
            const auto hex = name.fromFirstOccurrenceOf ("temp_", false, false).upToFirstOccurrenceOf ("_", false, false);
            return name.startsWith ("temp_") && name == "temp_" + hex + "_juce_linux_subprocess"
                && hex.isNotEmpty() && hex.length() <= 16 && hex.containsOnly ("0123456789abcdef");
        };

        const auto cutOff = juce::Time (currentTimeMillis() - olderThanMs);
        int removed = 0;

        for (const auto& base : { xdgFolder ("XDG_CACHE_HOME", ".cache"), xdgFolder ("XDG_DATA_HOME", ".local/share") })
        {
            for (const auto& entry : juce::RangedDirectoryIterator (base, false, "temp_*", juce::File::findDirectories))
            {
                if (juce::Time::getMillisecondCounter() - started >= timeBudgetMs)
                    return removed;

                const auto& folder = entry.getFile();

                // Not a link to somewhere else, and left alone for a while (a helper of an
                // older build may still be running).
                if (isStaleHelperFolder (folder.getFileName()) && ! folder.isSymbolicLink()
                    && folder.getLastModificationTime() < cutOff && folder.deleteRecursively (false))
                    ++removed;
            }
        }

        return removed;
    }

    void ignoreBrokenPipes()
    {
        struct sigaction current
        {};

        if (::sigaction (SIGPIPE, nullptr, &current) == 0
            && (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL)
            ::signal (SIGPIPE, SIG_IGN);
    }

    bool openInSystemBrowser (const juce::String& url)
    {
        if (! isPlainHttpsAddress (url))
            return false;

        // No shell: the address is argv[1] as it is. GLib starts the opener through an
        // intermediate process that it reaps at once, so the opener (which may stay until
        // the browser it starts ends) is never the host's child, and the host's other
        // file descriptors are closed in it.
        std::string address = url.toStdString();
        char opener[] = "xdg-open";
        char* argv[] = { opener, address.data(), nullptr };

        GError* error = nullptr;
        const auto started = g_spawn_async (nullptr, argv, nullptr,
                                            (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                            nullptr, nullptr, nullptr, &error);

        if (error != nullptr)
            g_error_free (error);

        return started != FALSE;
    }

    juce::int64 getBytesFreeOnVolume (const juce::File& file)
    {
        return file.getBytesFreeOnVolume();
    }

    juce::String makeRandomToken (int numBytes)
    {
        std::string bytes ((size_t) juce::jmax (0, numBytes), '\0');
        size_t filled = 0;

        while (filled < bytes.size())
        {
            const auto n = ::getrandom (bytes.data() + filled, bytes.size() - filled, 0);

            if (n < 0 && errno == EINTR)
                continue;

            if (n <= 0)
                return {};

            filled += (size_t) n;
        }

        return juce::String::toHexString (bytes.data(), (int) bytes.size(), 0);
    }

    juce::int64 currentTimeMillis()
    {
        struct timeval tv
        {};
        gettimeofday (&tv, nullptr);
        return (juce::int64) tv.tv_sec * 1000 + (juce::int64) (tv.tv_usec / 1000);
    }
} // namespace loomwave::platform
