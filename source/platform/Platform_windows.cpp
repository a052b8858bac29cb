#include "Platform.h"

#include <windows.h> // first: the other Windows headers build on it

#include <ntsecapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <sys/timeb.h>

#include <string>

namespace loomwave::platform
{
    namespace
    {
        juce::File shellFolder (int csidl)
        {
            WCHAR path[MAX_PATH + 256] = {};

            if (! SHGetSpecialFolderPathW (nullptr, path, csidl, FALSE))
                return {};

            const juce::String text (path);
            return juce::File::isAbsolutePath (text) ? juce::File (text) : juce::File();
        }

        juce::int64 fileTimeToUnixMs (const FILETIME& ft)
        {
            const auto ticks = ((juce::int64) ft.dwHighDateTime << 32) | (juce::int64) ft.dwLowDateTime;
            return (ticks - 116444736000000000LL) / 10000;
        }
    } // namespace

    juce::File getRoamingAppDataFolder()
    {
        return shellFolder (CSIDL_APPDATA);
    }
    juce::File getUserProfileFolder()
    {
        return shellFolder (CSIDL_PROFILE);
    }

    juce::File getTempFolder()
    {
        WCHAR path[2048] = {};
        const auto length = GetTempPathW ((DWORD) std::size (path), path);

        if (length == 0 || length >= std::size (path))
            return juce::File::getSpecialLocation (juce::File::tempDirectory);

        return juce::File (juce::String (path));
    }

    std::optional<juce::String> getEnvironmentVariable (const juce::String& name)
    {
        const auto needed = GetEnvironmentVariableW (name.toWideCharPointer(), nullptr, 0);

        if (needed == 0)
            return std::nullopt;

        juce::HeapBlock<WCHAR> buffer ((size_t) needed + 1, true);
        GetEnvironmentVariableW (name.toWideCharPointer(), buffer.get(), needed + 1);
        return juce::String (buffer.get());
    }

    bool replaceWithPrivateText (const juce::File& file, const juce::String& text)
    {
        // The roaming application-data folder is the user's own; files in it inherit that.
        return file.replaceWithText (text, false, false, "\r\n");
    }

    HeldFile::HeldFile (const juce::File& fileToCreate)
        : file (fileToCreate)
    {
        if (file == juce::File())
            return;

        // Without FILE_SHARE_DELETE nobody can delete or rename the file while this handle is
        // open, and the system closes it when the process ends, however it ends. Streams that
        // write the file share reading with it, as it shares writing with them.
        const auto h = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);

        if (h == INVALID_HANDLE_VALUE)
            return;

        created = true;
        handle = (std::intptr_t) h;
    }

    HeldFile::~HeldFile()
    {
        release();

        if (created && ! moved)
            DeleteFileW (file.getFullPathName().toWideCharPointer());
    }

    void HeldFile::release()
    {
        if (handle != invalidHandle)
            CloseHandle ((HANDLE) handle);

        handle = invalidHandle;
    }

    void HeldFile::startWriteBack (juce::int64)
    {
        // No such call here: the stream's flush (FlushFileBuffers) writes everything.
    }

    bool HeldFile::moveOver (const juce::File& target)
    {
        if (! isHeld())
            return false;

        // The open handle would refuse the rename itself.
        release();

        moved = MoveFileExW (file.getFullPathName().toWideCharPointer(), target.getFullPathName().toWideCharPointer(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             != 0;
        return moved;
    }

    bool removeIfAbandoned (const juce::File& file)
    {
        if (file == juce::File())
            return false;

        // A held file cannot be deleted: its writer's handle does not share deletion.
        return DeleteFileW (file.getFullPathName().toWideCharPointer()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
    }

    bool openInSystemBrowser (const juce::String& url)
    {
        if (! isPlainHttpsAddress (url))
            return false;

        // The address is the file argument of the "open" verb: no command interpreter.
        const auto result = (INT_PTR) ShellExecuteW (nullptr, L"open", url.toWideCharPointer(), nullptr, nullptr, SW_SHOWNORMAL);
        return result > 32;
    }

    std::optional<FileAttributes> getFileAttributes (const juce::File& file)
    {
        WIN32_FILE_ATTRIBUTE_DATA data {};

        if (! GetFileAttributesExW (file.getFullPathName().toWideCharPointer(), GetFileExInfoStandard, &data))
            return std::nullopt;

        FileAttributes result;
        result.size = ((juce::int64) data.nFileSizeHigh << 32) | (juce::int64) data.nFileSizeLow;
        result.lastWriteMs = fileTimeToUnixMs (data.ftLastWriteTime);
        return result;
    }

    bool setLastWriteTime (const juce::File& file, juce::int64 millisSince1970)
    {
        return file.setLastModificationTime (juce::Time (millisSince1970));
    }

    bool makeOwnerOnly (const juce::File& file)
    {
        // The roaming application-data folder is the user's own; files in it inherit that.
        const auto attributes = GetFileAttributesW (file.getFullPathName().toWideCharPointer());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    bool createNewFile (const juce::File& file)
    {
        const auto handle = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_WRITE, 0, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);

        if (handle == INVALID_HANDLE_VALUE)
            return false;

        CloseHandle (handle);
        return true;
    }

    std::optional<juce::File> getCanonicalFile (const juce::File& file)
    {
        const auto handle = CreateFileW (file.getFullPathName().toWideCharPointer(), 0,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);

        if (handle == INVALID_HANDLE_VALUE)
            return std::nullopt;

        WCHAR path[32768] = {};
        const auto length = GetFinalPathNameByHandleW (handle, path, (DWORD) std::size (path), FILE_NAME_NORMALIZED);
        CloseHandle (handle);

        if (length == 0 || length >= std::size (path))
            return std::nullopt;

        juce::String text (path);

        if (text.startsWith ("\\\\?\\UNC\\"))
            text = "\\\\" + text.substring (8);
        else if (text.startsWith ("\\\\?\\"))
            text = text.substring (4);

        return juce::File (text);
    }

    void ignoreBrokenPipes()
    {
        // Windows has no SIGPIPE: a write to a closed pipe fails with an error code.
    }

    juce::int64 getBytesFreeOnVolume (const juce::File& file)
    {
        ULARGE_INTEGER available {};

        if (! GetDiskFreeSpaceExW (file.getFullPathName().toWideCharPointer(), &available, nullptr, nullptr))
            return 0;

        return (juce::int64) available.QuadPart;
    }

    int removeStaleWebViewFolders (juce::int64, juce::uint32)
    {
        // WebView2 keeps its data in the user-data folder it is given; nothing is left elsewhere.
        return 0;
    }

    juce::String makeRandomToken (int numBytes)
    {
        std::string bytes ((size_t) (numBytes > 0 ? numBytes : 0), '\0');

        if (! bytes.empty() && ! RtlGenRandom (bytes.data(), (ULONG) bytes.size()))
            return {};

        return juce::String::toHexString (bytes.data(), (int) bytes.size(), 0);
    }

    juce::int64 currentTimeMillis()
    {
        struct _timeb now
        {};
        _ftime_s (&now);
        return (juce::int64) now.time * 1000 + (juce::int64) now.millitm;
    }
} // namespace loomwave::platform
