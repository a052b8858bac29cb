#pragma once

#include "files/AudioCache.h"
#include "files/CacheDownloads.h"

#include <gtest/gtest.h>

/** Gives every test an empty audio cache folder and leaves one behind. */
class CacheFolderFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CacheDownloads::cancelAllDownloads();
        cache = AudioCache::getAudioCacheFolder();
        ASSERT_NE (cache, juce::File());
        clearCache();
    }

    void TearDown() override
    {
        clearCache();
    }

    void clearCache() const
    {
        cache.deleteRecursively();
        cache.createDirectory();
    }

    juce::File cache;
};
