#include "common/Utf8Text.h"

#include <cstdint>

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
            const auto length = sequenceLength (text + i, numBytes - i);

            if (length == 0)
                return false;

            i += length;
        }

        return true;
    }
} // namespace Utf8Text
