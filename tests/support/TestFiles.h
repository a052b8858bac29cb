#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <ostream>

// Readable values in failure messages.
namespace juce
{
    inline void PrintTo (const File& file, std::ostream* os)
    {
        *os << "File \"" << file.getFullPathName() << "\"";
    }
    inline void PrintTo (const var& value, std::ostream* os)
    {
        *os << JSON::toString (value, true);
    }
    inline void PrintTo (const StringArray& names, std::ostream* os)
    {
        *os << "[" << names.joinIntoString (", ") << "]";
    }
    inline void PrintTo (const Time& time, std::ostream* os)
    {
        *os << time.toISO8601 (true);
    }
} // namespace juce

/** Looking at folders from the file tests. */
namespace TestFiles
{
    struct DiskEntry
    {
        bool isFolder = false;
        juce::int64 size = 0;
        juce::int64 modified = 0;

        bool operator== (const DiskEntry& other) const
        {
            return isFolder == other.isFolder && size == other.size && modified == other.modified;
        }
    };

    using DiskSnapshot = std::map<juce::String, DiskEntry>;

    /** Everything under the test run's root (home and temp), to show that a call changed nothing. */
    DiskSnapshot takeSnapshot();

    /** The names of a folder's children (not recursive), sorted. */
    juce::StringArray childNames (const juce::File& folder, int whatToLookFor = juce::File::findFilesAndDirectories);

    /** The partial files of downloads directly in a folder, whichever process writes them. */
    juce::Array<juce::File> partialFilesIn (const juce::File& folder);
} // namespace TestFiles
