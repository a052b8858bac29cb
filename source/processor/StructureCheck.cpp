#include "StructureCheck.h"

#include <limits>

bool StructureCheck::isWellFormed (const void* data, size_t sizeInBytes)
{
    return data != nullptr && sizeInBytes > 0 && StructureCheck (data, sizeInBytes).run();
}

bool StructureCheck::run()
{
    std::vector<Frame> stack;

    if (! readTreeHeader (stack))
        return false;

    while (! stack.empty())
    {
        if (stack.back().childrenLeft == 0)
        {
            stack.pop_back();
            continue;
        }

        --stack.back().childrenLeft;

        if (! readTreeHeader (stack))
            return false;
    }

    return true;
}

bool StructureCheck::readTreeHeader (std::vector<Frame>& stack)
{
    if ((int) stack.size() >= maxDepth)
        return false;

    if (! readName())
        return false;

    juce::int64 numProps = 0;

    if (! readCount (numProps, 2) || numProps > maxPropertiesPerTree)
        return false;

    for (juce::int64 i = 0; i < numProps; ++i)
        if (! readName() || ! readVar (0))
            return false;

    juce::int64 numChildren = 0;

    if (! readCount (numChildren, 3))
        return false;

    stack.push_back ({ numChildren });
    return true;
}

bool StructureCheck::readName()
{
    const auto start = pos;

    while (pos < size && data[pos] != 0)
        ++pos;

    if (pos >= size || pos == start)
        return false; // missing terminator, or an empty name

    const auto ok = juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data + start),
                                                          (int) (pos - start));
    ++pos;
    return ok;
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

bool StructureCheck::readVar (int depth)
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

    switch (marker)
    {
        case 1:  return skip (4);                // int
        case 2:
        case 3:  return true;                    // bools
        case 4:  return skip (8);                // double
        case 6:  return skip (8);                // int64
        case 5:                                  // string
        {
            const auto length = numBytes - 1;

            if (length < 0 || (size_t) length > size - pos)
                return false;

            const auto ok = juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data + pos),
                                                                  (int) length);
            pos += (size_t) length;
            return ok;
        }
        case 8:  return skip (numBytes - 1);     // binary
        case 7:                                  // array
        {
            juce::int64 count = 0;

            if (! readCount (count, 1))
                return false;

            for (juce::int64 i = 0; i < count; ++i)
                if (! readVar (depth + 1))
                    return false;

            return true;
        }
        default: return skip (numBytes - 1);
    }
}
