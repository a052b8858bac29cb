#include "StructureCheck.h"

#include "common/Utf8Text.h"

#include <cstring>
#include <limits>

bool StructureCheck::isWellFormed (const void* data, size_t sizeInBytes)
{
    return read (data, sizeInBytes).isValid();
}

juce::ValueTree StructureCheck::read (const void* data, size_t sizeInBytes)
{
    juce::ValueTree tree;

    if (data == nullptr || sizeInBytes == 0 || ! StructureCheck (data, sizeInBytes).run (tree))
        return {};

    return tree;
}

bool StructureCheck::run (juce::ValueTree& root)
{
    std::vector<Frame> stack;

    if (! readTree (stack))
        return false;

    root = stack.front().tree;

    while (! stack.empty())
    {
        if (stack.back().childrenLeft == 0)
        {
            stack.pop_back();
            continue;
        }

        --stack.back().childrenLeft;

        if (! readTree (stack))
            return false;
    }

    return true;
}

/** Reads a tree's type and properties and pushes it, with its count of children,
    after adding it to the tree it belongs to.
*/
bool StructureCheck::readTree (std::vector<Frame>& stack)
{
    if ((int) stack.size() >= maxDepth)
        return false;

    juce::Identifier type;

    if (! readName (type))
        return false;

    juce::ValueTree tree (type);

    juce::int64 numProps = 0;

    if (! readCount (numProps, 2) || numProps > maxPropertiesPerTree)
        return false;

    for (juce::int64 i = 0; i < numProps; ++i)
    {
        juce::Identifier name;
        juce::var value;

        if (! readName (name) || ! readVar (0, value))
            return false;

        // JUCE's writer never names a property twice. JUCE's reader would compare the
        // two values, and for two empty binary values that passes null to memcmp.
        if (tree.hasProperty (name))
            return false;

        tree.setProperty (name, std::move (value), nullptr);
    }

    juce::int64 numChildren = 0;

    if (! readCount (numChildren, 3))
        return false;

    if (! stack.empty())
        stack.back().tree.appendChild (tree, nullptr);

    stack.push_back ({ numChildren, std::move (tree) });
    return true;
}

bool StructureCheck::readName (juce::Identifier& name)
{
    const auto start = pos;

    while (pos < size && data[pos] != 0)
        ++pos;

    if (pos >= size || pos == start)
        return false; // missing terminator, or an empty name

    const auto* text = reinterpret_cast<const char*> (data + start);

    if (! Utf8Text::isWellFormed (text, pos - start))
        return false;

    name = lookUpName ({ text, pos - start });

    ++pos;
    return true;
}

/** A document repeats a few dozen names. Each is looked up once in the string pool,
    where a search takes a lock and compares whole strings, and then found here by
    its bytes.
*/
juce::Identifier StructureCheck::lookUpName (std::string_view bytes)
{
    for (const auto& [known, identifier] : names)
        if (known == bytes)
            return identifier;

    // The same text as the string JUCE reads up to the terminator.
    juce::Identifier identifier (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));

    if (names.size() < maxNamesRemembered)
        names.emplace_back (bytes, identifier);

    return identifier;
}

bool StructureCheck::readCompressedInt (juce::int64& value)
{
    if (pos >= size)
        return false;

    const auto sizeByte = data[pos++];

    if (sizeByte == 0)
    {
        value = 0;
        return true;
    }

    const auto numBytes = (size_t) (sizeByte & 0x7f);

    if ((sizeByte & 0x80) != 0 || numBytes > 4 || pos + numBytes > size)
        return false;

    juce::uint32 v = 0;

    for (size_t i = 0; i < numBytes; ++i)
        v |= (juce::uint32) data[pos + i] << (8 * i);

    pos += numBytes;

    if (v > (juce::uint32) std::numeric_limits<int>::max())
        return false;

    value = (juce::int64) v;
    return true;
}

/** A count of items that each take at least minBytesEach bytes: more than the rest
    of the data could hold is refused.
*/
bool StructureCheck::readCount (juce::int64& count, size_t minBytesEach)
{
    if (! readCompressedInt (count))
        return false;

    return (size_t) count <= (size - pos) / minBytesEach;
}

bool StructureCheck::skip (juce::int64 n)
{
    if (n < 0 || (size_t) n > size - pos)
        return false;

    pos += (size_t) n;
    return true;
}

/** One value, read as juce::var::readFromStream reads it: the size in front of it
    only tells a value from none and how far to skip an unknown kind.
*/
bool StructureCheck::readVar (int depth, juce::var& value)
{
    if (depth > maxDepth)
        return false;

    juce::int64 numBytes = 0;

    if (! readCompressedInt (numBytes))
        return false;

    if (numBytes == 0)
        return true;

    if (pos >= size)
        return false;

    const auto marker = data[pos++];
    const auto* at = reinterpret_cast<const char*> (data + pos);

    switch (marker)
    {
        case 1: // int
            if (! skip (4))
                return false;

            value = (int) juce::ByteOrder::littleEndianInt (at);

            return true;

        case 2: // bools
        case 3:
            value = (marker == 2);

            return true;

        case 4: // double
        case 6: // int64
        {
            if (! skip (8))
                return false;

            const auto bits = (juce::int64) juce::ByteOrder::littleEndianInt64 (at);

            if (marker == 6)
            {
                value = bits;
            }
            else
            {
                double d;
                std::memcpy (&d, &bits, sizeof (d));
                value = d;
            }

            return true;
        }

        case 5: // string
        {
            const auto length = numBytes - 1;

            if (length < 0 || (size_t) length > size - pos)
                return false;

            if (! Utf8Text::isWellFormed (at, (size_t) length))
                return false;

            pos += (size_t) length;

            value = length > 0 ? juce::String (juce::CharPointer_UTF8 (at), juce::CharPointer_UTF8 (at + length))
                               : juce::String();

            return true;
        }

        case 8: // binary
            if (! skip (numBytes - 1))
                return false;

            value = juce::MemoryBlock (at, (size_t) (numBytes - 1));

            return true;

        case 7: // array
        {
            juce::int64 count = 0;

            if (! readCount (count, 1))
                return false;

            juce::Array<juce::var> items;

            for (juce::int64 i = 0; i < count; ++i)
            {
                juce::var item;

                if (! readVar (depth + 1, item))
                    return false;

                items.add (std::move (item));
            }

            value = std::move (items);

            return true;
        }

        default: // a kind JUCE does not know: skipped, read as no value
            return skip (numBytes - 1);
    }
}
