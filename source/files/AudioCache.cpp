/*
 * Works on the files of one cache folder for callers that pass an argument array and are answered
 * through done. Names that come from a caller pass resolveCacheName before a file is touched, and
 * deleting or trashing also leaves alone a name that is still downloading. Trashing is a move into
 * the trash folder with a batch token put before the name; restoreTrash and purgeTrash find the
 * batch again by that prefix, so the file name is the sole record of where an entry belongs.
 */
#include "AudioCache.h"

#include "CacheDownloads.h"
#include "common/FileDownload.h"
#include "platform/Platform.h"

#include <atomic>

namespace AudioCache
{
    namespace
    {
        std::atomic<juce::int64> batchCounter { 0 };

        bool hasString (const Args& args, int index)
        {
            return args.size() > index && args.getReference (index).isString();
        }

        // Only direct children that are files are returned, so listing the cache leaves out the
        // trash folder. A missing folder gives an empty array, which lets the callers loop without
        // testing for it.
        juce::Array<juce::File> filesIn (const juce::File& folder)
        {
            if (folder == juce::File() || ! folder.isDirectory())
                return {};

            return folder.findChildFiles (juce::File::findFiles, false, "*");
        }

        // Has the same shape as a normal answer, with an empty token because there is no batch to
        // restore.
        juce::var emptyTrashAnswer()
        {
            auto object = std::make_unique<juce::DynamicObject>();
            object->setProperty ("token", juce::String());
            object->setProperty ("moved", juce::Array<juce::var>());
            return juce::var (object.release());
        }
    } // namespace

    juce::File getLoomwaveSubfolder (juce::StringRef name)
    {
        const auto base = loomwave::platform::getLoomwaveFolder();

        if (base == juce::File())
            return {};

        const auto folder = base.getChildFile (name);
        folder.createDirectory();
        return folder;
    }

    juce::File getAudioCacheFolder()
    {
        return getLoomwaveSubfolder ("audio_cache");
    }

    juce::File getTrashFolder (const juce::File& cacheFolder)
    {
        return cacheFolder == juce::File() ? juce::File() : cacheFolder.getChildFile (".trash");
    }

    std::optional<juce::File> resolveCacheName (const juce::File& folder, const juce::String& name, bool limitLength)
    {
        if (folder == juce::File() || name.isEmpty()
            || name.containsChar ('/') || name.containsChar ('\\') || name.contains (".."))
            return std::nullopt;

        // The operations in this file pass false, so a longer name already on disk can still be
        // deleted, trashed or restored.
        if (limitLength && name.length() > maxDownloadNameChars)
            return std::nullopt;

        // The trash folder and the partial files of running downloads live among the
        // entries; no entry may take their names.
        if (name.equalsIgnoreCase (getTrashFolder (folder).getFileName()) || FileDownload::isPartialFileName (name))
            return std::nullopt;

        const auto file = folder.getChildFile (name);

        // getChildFile takes an absolute path as it stands and ignores the folder. On Windows
        // "C:take.wav" is such a path although it has no slash, so the result is checked as well
        // as the name.
        if (! file.isAChildOf (folder))
            return std::nullopt;

        return file;
    }

    juce::String makeBatchToken()
    {
        // The counter keeps batches of the same millisecond apart, as in "1700000000000-0" and
        // "1700000000000-1".
        const auto n = batchCounter.fetch_add (1);
        return juce::String (loomwave::platform::currentTimeMillis()) + "-" + juce::String (n);
    }

    juce::int64 getBatchCounter()
    {
        return batchCounter.load();
    }

    //==============================================================================
    void listCacheFiles (const Args&, Completion done)
    {
        juce::Array<juce::var> entries;

        try
        {
            for (const auto& file : filesIn (getAudioCacheFolder()))
            {
                // A download's partial file is no entry; one whose download has gone is removed.
                if (FileDownload::isPartialFileName (file.getFileName()))
                {
                    loomwave::platform::removeIfAbandoned (file);
                    continue;
                }

                const auto attributes = loomwave::platform::getFileAttributes (file);

                auto entry = std::make_unique<juce::DynamicObject>();
                entry->setProperty ("name", file.getFileName());
                // A file whose attributes cannot be read is still listed, with size and time 0.
                entry->setProperty ("size", attributes.has_value() ? (double) attributes->size : 0.0);
                entry->setProperty ("mtime", attributes.has_value() ? (double) attributes->lastWriteMs : 0.0);
                entries.add (juce::var (entry.release()));
            }
        }
        catch (...)
        {
        }

        // Answering after the try block means that an exception still leaves one answer, holding
        // the entries gathered until then.
        done (entries);
    }

    void deleteCacheFile (const Args& args, Completion done)
    {
        if (! hasString (args, 0))
            return done (false);

        const auto name = args.getReference (0).toString();
        const auto file = resolveCacheName (getAudioCacheFolder(), name, false);

        // deleteFile also reports success for a file that does not exist, so existence is tested
        // first to answer false.
        if (! file.has_value() || ! file->existsAsFile())
            return done (false);

        // A download that ends tests the file of this name and deletes it on failure, so the name
        // is left to it until then.
        if (CacheDownloads::isDownloading (name))
            return done (false);

        done (file->deleteFile());
    }

    void trashCacheFiles (const Args& args, Completion done)
    {
        if (args.isEmpty() || ! args.getReference (0).isArray())
            return done (emptyTrashAnswer());

        const auto folder = getAudioCacheFolder();

        if (folder == juce::File())
            return done (emptyTrashAnswer());

        const auto trash = getTrashFolder (folder);
        trash.createDirectory();

        const auto token = makeBatchToken();
        juce::Array<juce::var> moved;

        try
        {
            for (const auto& element : *args.getReference (0).getArray())
            {
                // An unusable element is skipped and the rest of the batch goes on. A name given
                // twice moves once, since its file is gone the second time.
                if (! element.isString())
                    continue;

                const auto name = element.toString();
                const auto file = resolveCacheName (folder, name, false);

                if (! file.has_value() || ! file->existsAsFile() || CacheDownloads::isDownloading (name))
                    continue;

                // With token "1700000000000-3", "take.wav" becomes "1700000000000-3__take.wav".
                // Only names whose move succeeded are reported.
                if (file->moveFileTo (trash.getChildFile (token + "__" + name)))
                    moved.add (name);
            }
        }
        catch (...)
        {
        }

        auto answer = std::make_unique<juce::DynamicObject>();
        answer->setProperty ("token", moved.isEmpty() ? juce::String() : token);
        answer->setProperty ("moved", moved);
        done (juce::var (answer.release()));
    }

    void restoreTrash (const Args& args, Completion done)
    {
        if (! hasString (args, 0) || args.getReference (0).toString().isEmpty())
            return done (false);

        const auto folder = getAudioCacheFolder();
        const auto prefix = args.getReference (0).toString() + "__";
        bool restored = false;

        try
        {
            // An unresolved cache folder gives an empty trash folder and so no entries, and the
            // answer stays false.
            for (const auto& entry : filesIn (getTrashFolder (folder)))
            {
                const auto entryName = entry.getFileName();

                if (! entryName.startsWith (prefix))
                    continue;

                // Only the leading prefix is cut off, so "5-3__a__b.wav" with token "5-3" gives
                // back "a__b.wav". The remainder must pass the name rule again.
                const auto target = resolveCacheName (folder, entryName.substring (prefix.length()), false);

                // moveFileTo would replace an existing target, so a newer file of that name wins
                // and the trashed one stays where it is.
                if (! target.has_value() || target->existsAsFile())
                    continue;

                if (entry.moveFileTo (*target))
                    restored = true;
            }
        }
        catch (...)
        {
        }

        done (restored);
    }

    // A token purges its batch whatever its age. Without one, or with an argument that is not a
    // string, entries are chosen by age across all batches. The answer is the number of files
    // deleted.
    void purgeTrash (const Args& args, Completion done)
    {
        const auto token = hasString (args, 0) ? args.getReference (0).toString() : juce::String();
        int deleted = 0;

        try
        {
            const auto now = loomwave::platform::currentTimeMillis();

            for (const auto& entry : filesIn (getTrashFolder (getAudioCacheFolder())))
            {
                bool purge = false;

                if (token.isNotEmpty())
                {
                    purge = entry.getFileName().startsWith (token + "__");
                }
                else
                {
                    const auto attributes = loomwave::platform::getFileAttributes (entry);
                    const auto mtime = attributes.has_value() ? attributes->lastWriteMs : (juce::int64) 0;
                    // The limit of 600000 ms is ten minutes since the last write. Unreadable
                    // attributes count as time 0, which makes the entry old enough to go.
                    purge = now - mtime >= trashPurgeAgeMs;
                }

                if (purge && entry.deleteFile())
                    ++deleted;
            }
        }
        catch (...)
        {
        }

        done (deleted);
    }

    void getDiskFreeBytes (const Args&, Completion done)
    {
        try
        {
            const auto folder = getAudioCacheFolder();

            // -1 marks an unknown amount, so that it differs from a full volume's 0.
            if (folder == juce::File())
                return done (-1.0);

            done ((double) loomwave::platform::getBytesFreeOnVolume (folder));
        }
        catch (...)
        {
            done (-1.0);
        }
    }
} // namespace AudioCache
