/*
 * Looks at folders on behalf of the file tests. Two snapshots compare equal when no path, size or
 * modification time under the run's root differs.
 */
#include "TestFiles.h"

#include "TestEnvironment.h"
#include "common/FileDownload.h"

namespace TestFiles
{
    DiskSnapshot takeSnapshot()
    {
        DiskSnapshot result;
        // The parent of home is the run's root, so the temp folder is covered too.
        const auto root = TestEnvironment::getHome().getParentDirectory();

        for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFilesAndDirectories,
                                                                juce::File::FollowSymlinks::no))
        {
            const auto& file = entry.getFile();
            // Folders get size 0; their modification time still shows children being added or
            // removed.
            result[file.getFullPathName()] = { entry.isDirectory(), entry.isDirectory() ? 0 : file.getSize(),
                                               file.getLastModificationTime().toMilliseconds() };
        }

        return result;
    }

    juce::StringArray childNames (const juce::File& folder, int whatToLookFor)
    {
        juce::StringArray names;

        for (const auto& file : folder.findChildFiles (whatToLookFor, false, "*"))
            names.add (file.getFileName());

        // The file system returns names in no fixed order. Sorting is case-sensitive, so "B" comes
        // before "a".
        names.sort (false);
        return names;
    }

    juce::Array<juce::File> partialFilesIn (const juce::File& folder)
    {
        juce::Array<juce::File> found;

        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
            if (FileDownload::isPartialFileName (file.getFileName()))
                found.add (file);

        return found;
    }
} // namespace TestFiles
