#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

/** Walks a value tree in JUCE's binary format without recursing and without
    allocating anything the input announces, mirroring what
    juce::ValueTree::readFromStream and juce::var::readFromStream read.

    It accepts only a complete tree whose nesting, counts and sizes stay within
    what the bytes themselves can hold, with names and string values that are valid
    UTF-8; bytes after the tree are not looked at. JUCE's own reader trusts every
    count it reads, so this check runs first on anything that comes from outside.
*/
class StructureCheck
{
public:
    /** Trees nested deeper than this, or arrays inside arrays deeper than this, are refused. */
    static constexpr int maxDepth = 32;

    /** JUCE adds each property after a linear search of those already read, so a tree
        with tens of thousands of them costs seconds. Real trees hold a few dozen.
    */
    static constexpr juce::int64 maxPropertiesPerTree = 1024;

    /** True if the bytes start with one complete, bounded value tree. */
    static bool isWellFormed (const void* data, size_t sizeInBytes);

private:
    StructureCheck (const void* d, size_t n) : data (static_cast<const juce::uint8*> (d)), size (n) {}

    /** Each frame is a tree whose children are still to be read. */
    struct Frame
    {
        juce::int64 childrenLeft;
    };

    bool run();
    bool readTreeHeader (std::vector<Frame>& stack);
    bool readName();
    bool readCompressedInt (juce::int64& value);
    bool readCount (juce::int64& count, size_t minBytesEach);
    bool skip (juce::int64 n);
    bool readVar (int depth);

    const juce::uint8* data;
    size_t size;
    size_t pos = 0;
};
