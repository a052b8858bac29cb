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

    bool isWellFormed (const char* text, size_t numBytes) noexcept
    {
        const auto* bytes = reinterpret_cast<const uint8_t*> (text);
        size_t i = 0;

        while (i < numBytes)
        {
            const auto lead = bytes[i];

            if (lead == 0)
                return true;

            if (lead < 0x80)
            {
                ++i;
                continue;
            }

            const auto* form = formFor (lead);

            if (form == nullptr || form->numExtraBytes >= numBytes - i)
                return false;

            const auto second = bytes[i + 1];

            if (second < form->secondLow || second > form->secondHigh)
                return false;

            for (size_t k = 2; k <= form->numExtraBytes; ++k)
                if ((bytes[i + k] & 0xc0) != 0x80)
                    return false;

            i += form->numExtraBytes + 1;
        }

        return true;
    }
} // namespace Utf8Text
