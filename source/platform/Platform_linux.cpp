#include "Platform.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <cstdlib>
#include <climits>

namespace loomwave::platform
{
    namespace
    {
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
        struct stat info {};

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

    bool restrictToOwner (const juce::File& file)
    {
        return ::chmod (file.getFullPathName().toRawUTF8(), S_IRUSR | S_IWUSR) == 0;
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

    juce::int64 getBytesFreeOnVolume (const juce::File& file)
    {
        return file.getBytesFreeOnVolume();
    }

    juce::int64 currentTimeMillis()
    {
        struct timeval tv {};
        gettimeofday (&tv, nullptr);
        return (juce::int64) tv.tv_sec * 1000 + (juce::int64) (tv.tv_usec / 1000);
    }
} // namespace loomwave::platform
