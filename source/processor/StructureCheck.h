#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

/** Reads a value tree in JUCE's binary format without recursing into trees and
    without allocating anything the input announces, mirroring what
    juce::ValueTree::readFromStream and juce::var::readFromStream read.

    It accepts only a complete tree whose nesting, counts and sizes stay within
    what the bytes themselves can hold, with names and string values that are valid
    UTF-8 and no property named twice in one tree; bytes after the tree are not
    looked at. JUCE's own reader trusts every count it reads, so anything that
    comes from outside is read here instead.

    What it accepts, it reads into the tree JUCE's reader would build from the same
    bytes, in the same walk. JUCE's reader makes three allocations for every name
    and every text it reads, and searches the string pool for every name; this one
    makes one allocation for each text and searches the pool once for each
    distinct name.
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

    /** The tree the bytes start with if they are well formed, else an invalid tree. */
    static juce::ValueTree read (const void* data, size_t sizeInBytes);

private:
    StructureCheck (const void* d, size_t n)
        : data (static_cast<const juce::uint8*> (d)),
          size (n)
    {
    }

    /** Each frame is a tree whose children are still to be read. */
    struct Frame
    {
        juce::int64 childrenLeft;
        juce::ValueTree tree;
    };

    bool run (juce::ValueTree& root);
    bool readTree (std::vector<Frame>& stack);
    bool readName (juce::Identifier& name);
    juce::Identifier lookUpName (std::string_view bytes);
    bool readCompressedInt (juce::int64& value);
    bool readCount (juce::int64& count, size_t minBytesEach);
    bool skip (juce::int64 n);
    bool readVar (int depth, juce::var& value);

    const juce::uint8* data;
    size_t size;
    size_t pos = 0;

    static constexpr size_t maxNamesRemembered = 64;
    std::vector<std::pair<std::string_view, juce::Identifier>> names;
};
