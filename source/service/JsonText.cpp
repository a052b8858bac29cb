/*
 * Checks depth, encoding and range before a value reaches a converter that could not cope with it.
 * parse() lets nestsTooDeep() scan the text and only then runs the recursive parser; decodeUtf8()
 * repairs bytes run by run; toInt() and toFloat() test a number before narrowing it. The functions
 * share no state, and bad input comes back as a void var, a replacement character, nullopt or a
 * limited number.
 */
#include "JsonText.h"

#include "common/Utf8Text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace JsonText
{
    namespace
    {
        // Scans in one loop, so its own stack use does not grow with the text. It only counts: 200
        // open brackets pass and the 201st returns true, while mismatched or surplus closing
        // brackets are left for the parser to reject.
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
                    // An escape covers exactly one character. In a string ending with two
                    // backslashes, the second is consumed here, so the quote after it still closes
                    // the string.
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
        // std::find gives the end of the data when there is no NUL, so the length is then
        // numBytes.
        const auto length = std::min (numBytes, (size_t) (std::find (bytes, bytes + numBytes, 0) - bytes));

        if (Utf8Text::isWellFormed (text, length))
            return juce::String (juce::CharPointer_UTF8 (text), juce::CharPointer_UTF8 (text + length));

        // Well-formed runs are taken as they are; a byte that starts no well-formed
        // sequence becomes U+FFFD.
        juce::String result;
        result.preallocateBytes (length + 1);

        size_t i = 0;

        while (i < length)
        {
            auto end = i;

            // Extends the run as far as it is well-formed. For the bytes 'a', 'b', 0xFF, 'c' it
            // stops at 2, "ab" is appended, 0xFF becomes one U+FFFD, and the next round starts at
            // 3 with 'c'.
            while (end < length)
            {
                const auto sequence = Utf8Text::sequenceLength (text + end, length - end);

                if (sequence == 0)
                    break;

                end += sequence;
            }

            result += juce::String (juce::CharPointer_UTF8 (text + i), juce::CharPointer_UTF8 (text + end));

            if (end < length)
            {
                result += juce::String::charToString ((juce::juce_wchar) 0xfffd);
                // Stepping over the bad byte keeps the outer loop moving even when the run before
                // it was empty.
                ++end;
            }

            i = end;
        }

        return result;
    }

    std::optional<int> toInt (const juce::var& value)
    {
        if (value.isDouble())
        {
            // The fraction goes first, so 2147483647.9 still fits an int.
            const auto d = std::trunc ((double) value);

            // Written as a negated "inside the range" because comparisons with NaN are false: NaN
            // is refused here too.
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

        // The limiting below works by comparisons, which NaN would pass through unchanged.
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
