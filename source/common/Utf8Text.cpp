#include "common/Utf8Text.h"

#include <bitset>
#include <cstdint>
#include <cstring>

namespace Utf8Text
{
    namespace
    {
        /** The well-formed sequences that start with a byte from firstLead to lastLead
            (the Unicode Standard's table of well-formed UTF-8). The range of the second
            byte is what rules out overlong forms, surrogates and values above U+10FFFF.
        */
        struct Form
        {
            uint8_t firstLead, lastLead, secondLow, secondHigh;
            size_t numExtraBytes;
        };

        constexpr Form forms[] = {
            { 0xc2, 0xdf, 0x80, 0xbf, 1 },
            { 0xe0, 0xe0, 0xa0, 0xbf, 2 },
            { 0xe1, 0xec, 0x80, 0xbf, 2 },
            { 0xed, 0xed, 0x80, 0x9f, 2 },
            { 0xee, 0xef, 0x80, 0xbf, 2 },
            { 0xf0, 0xf0, 0x90, 0xbf, 3 },
            { 0xf1, 0xf3, 0x80, 0xbf, 3 },
            { 0xf4, 0xf4, 0x80, 0x8f, 3 },
        };

        constexpr uint64_t highBits = 0x8080808080808080ull, lowBits = 0x0101010101010101ull;

        /** Eight bytes from any address. */
        uint64_t load8 (const char* text) noexcept
        {
            uint64_t word;
            std::memcpy (&word, text, sizeof (word));
            return word;
        }

        /** True if none of the eight bytes is NUL or above 0x7f (plain ASCII). */
        bool isPlainAscii (uint64_t word) noexcept
        {
            const auto hasZeroByte = ((word - lowBits) & ~word & highBits) != 0;
            return (word & highBits) == 0 && ! hasZeroByte;
        }

        const Form* formFor (uint8_t lead) noexcept
        {
            for (const auto& form : forms)
                if (lead >= form.firstLead && lead <= form.lastLead)
                    return &form;

            return nullptr;
        }
    } // namespace

    size_t sequenceLength (const char* text, size_t numBytes) noexcept
    {
        if (numBytes == 0)
            return 0;

        const auto* bytes = reinterpret_cast<const uint8_t*> (text);

        if (bytes[0] < 0x80)
            return 1;

        const auto* form = formFor (bytes[0]);

        if (form == nullptr || form->numExtraBytes >= numBytes)
            return 0;

        if (bytes[1] < form->secondLow || bytes[1] > form->secondHigh)
            return 0;

        for (size_t k = 2; k <= form->numExtraBytes; ++k)
            if ((bytes[k] & 0xc0) != 0x80)
                return 0;

        return form->numExtraBytes + 1;
    }

    bool isWellFormed (const char* text, size_t numBytes) noexcept
    {
        size_t i = 0;

        while (i < numBytes && text[i] != 0)
        {
            // Runs of plain ASCII (most of any document) go eight bytes at a time.
            if (i + 8 <= numBytes && isPlainAscii (load8 (text + i)))
            {
                i += 8;
                continue;
            }

            const auto length = sequenceLength (text + i, numBytes - i);

            if (length == 0)
                return false;

            i += length;
        }

        return true;
    }

    size_t countCharacters (const char* text, size_t numBytes) noexcept
    {
        size_t count = 0, i = 0;

        // Every byte but a continuation byte (10xxxxxx) starts a character.
        for (; i + 8 <= numBytes; i += 8)
        {
            const auto word = load8 (text + i);
            const auto continuation = (word & highBits) & (~word << 1);
            count += 8 - std::bitset<64> (continuation).count();
        }

        for (; i < numBytes; ++i)
            count += ((uint8_t) text[i] & 0xc0) != 0x80 ? 1 : 0;

        return count;
    }
} // namespace Utf8Text
