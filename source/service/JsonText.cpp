#include "JsonText.h"

#include "common/Utf8Text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace JsonText
{
    namespace
    {
        bool nestsTooDeep (const juce::String& text)
        {
            int depth = 0;
            juce::juce_wchar quote = 0; // the quote that opened the current string, 0 outside strings
            bool escaped = false;

            for (auto p = text.getCharPointer(); ! p.isEmpty();)
            {
                const auto c = p.getAndAdvance();

                if (quote != 0)
                {
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == quote)
                        quote = 0;
                    continue;
                }

                // juce::JSON also accepts strings in single quotes, and a double quote inside
                // one of them opens nothing: the brackets after it still nest.
                if (c == '"' || c == '\'')
                {
                    quote = c;
                }
                else if (c == '[' || c == '{')
                {
                    if (++depth > maxNestingDepth)
                        return true;
                }
                else if (c == ']' || c == '}')
                {
                    --depth;
                }
            }

            return false;
        }
    } // namespace

    juce::var parse (const juce::String& text)
    {
        if (nestsTooDeep (text))
            return {};

        juce::var result;

        if (juce::JSON::parse (text, result).failed())
            return {};

        return result;
    }

    juce::String decodeUtf8 (const void* data, size_t numBytes)
    {
        const auto* bytes = static_cast<const juce::uint8*> (data);

        if (bytes == nullptr || numBytes == 0)
            return {};

        const auto* text = reinterpret_cast<const char*> (bytes);
        const auto length = std::min (numBytes, (size_t) (std::find (bytes, bytes + numBytes, 0) - bytes));

        if (Utf8Text::isWellFormed (text, length))
            return juce::String (juce::CharPointer_UTF8 (text), juce::CharPointer_UTF8 (text + length));

        juce::String result;
        result.preallocateBytes (numBytes + 1);

        size_t i = 0;

        while (i < numBytes)
        {
            const auto lead = bytes[i];

            if (lead == 0)
                break;

            if (lead < 0x80)
            {
                // Gather a run of ASCII at once.
                auto end = i + 1;

                while (end < numBytes && bytes[end] != 0 && bytes[end] < 0x80)
                    ++end;

                result += juce::String (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (bytes + i)),
                                        juce::CharPointer_UTF8 (reinterpret_cast<const char*> (bytes + end)));
                i = end;
                continue;
            }

            int extra = 0;
            juce::uint32 codePoint = 0, minimum = 0;

            if ((lead & 0xe0) == 0xc0)
            {
                extra = 1;
                codePoint = lead & 0x1f;
                minimum = 0x80;
            }
            else if ((lead & 0xf0) == 0xe0)
            {
                extra = 2;
                codePoint = lead & 0x0f;
                minimum = 0x800;
            }
            else if ((lead & 0xf8) == 0xf0)
            {
                extra = 3;
                codePoint = lead & 0x07;
                minimum = 0x10000;
            }
            else
            {
                result += juce::String::charToString ((juce::juce_wchar) 0xfffd);
                ++i;
                continue;
            }

            bool valid = i + (size_t) extra < numBytes;

            for (int k = 1; valid && k <= extra; ++k)
            {
                const auto next = bytes[i + (size_t) k];

                if ((next & 0xc0) != 0x80)
                    valid = false;
                else
                    codePoint = (codePoint << 6) | (next & 0x3f);
            }

            if (valid && (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)))
                valid = false;

            if (! valid)
            {
                result += juce::String::charToString ((juce::juce_wchar) 0xfffd);
                ++i;
                continue;
            }

            result += juce::String::charToString ((juce::juce_wchar) codePoint);
            i += (size_t) extra + 1;
        }

        return result;
    }

    std::optional<int> toInt (const juce::var& value)
    {
        if (value.isDouble())
        {
            const auto d = std::trunc ((double) value);

            if (! (d >= (double) std::numeric_limits<int>::min() && d <= (double) std::numeric_limits<int>::max()))
                return std::nullopt;

            return (int) d;
        }

        if (value.isInt64())
        {
            const auto n = (juce::int64) value;

            if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
                return std::nullopt;
        }

        return (int) value;
    }

    float toFloat (const juce::var& value)
    {
        const auto d = (double) value;

        if (std::isnan (d))
            return 0.0f;

        return (float) juce::jlimit ((double) std::numeric_limits<float>::lowest(),
                                     (double) std::numeric_limits<float>::max(), d);
    }

    juce::String toOneLine (const juce::var& value)
    {
        return juce::JSON::toString (value, true);
    }
} // namespace JsonText
