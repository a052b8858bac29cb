#pragma once

#include "common/AsyncWork.h"

#include <optional>

/** The local audio cache: "Loomwave/audio_cache" in the roaming application-data
    folder, with its trash ".trash". The page keeps generated audio and captures
    here and manages them through the native functions below, which all run on
    the message thread and answer before they return.

    When the application-data folder cannot be resolved, every operation refuses
    (there is no cache to work on) instead of writing relative to the current folder.
*/
namespace AudioCache
{
    using Args = AsyncWork::Args;
    using Completion = AsyncWork::Completion;

    inline constexpr int maxDownloadNameChars = 200;
    inline constexpr juce::int64 trashPurgeAgeMs = 600000;

    /** A folder of the plug-in's own inside "Loomwave" in the application-data folder,
        created if missing; an empty File when the application-data folder cannot be resolved. */
    juce::File getLoomwaveSubfolder (juce::StringRef name);

    /** The cache folder, created if missing; an empty File when it cannot be resolved. */
    juce::File getAudioCacheFolder();

    /** The trash folder inside the cache (not created). */
    juce::File getTrashFolder (const juce::File& cacheFolder);

    /** The cache file name rule: not empty, no "/", "\\" or "..", neither the trash's
        name nor a download's partial file name (FileDownload::isPartialFileName), and the
        file it names lies inside the folder. With limitLength, at most 200 code points.
        Returns the file, or nullopt when the name is refused.
    */
    std::optional<juce::File> resolveCacheName (const juce::File& folder, const juce::String& name, bool limitLength);

    /** A trash batch token: milliseconds since 1970, "-", and the process-wide batch counter. */
    juce::String makeBatchToken();

    /** The number of batch tokens made so far in this process. */
    juce::int64 getBatchCounter();

    //==============================================================================
    void listCacheFiles (const Args& args, Completion done);
    void deleteCacheFile (const Args& args, Completion done);
    void trashCacheFiles (const Args& args, Completion done);
    void restoreTrash (const Args& args, Completion done);
    void purgeTrash (const Args& args, Completion done);
    void getDiskFreeBytes (const Args& args, Completion done);
} // namespace AudioCache
