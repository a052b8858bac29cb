// The strict UTF-8 check that text read from a saved document or a server's answer
// goes through: what it refuses, and that whatever it accepts survives a trip
// through juce::String byte for byte.

#include "common/Utf8Text.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
    bool isWellFormed (const std::string& bytes)
    {
        return Utf8Text::isWellFormed (bytes.data(), bytes.size());
    }

    /** The bytes a juce::String holds after being made from these, up to a NUL. */
    std::string throughJuceString (const std::string& bytes)
    {
        const auto text = juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
        return text.toStdString();
    }

    std::string upToNul (const std::string& bytes)
    {
        return bytes.substr (0, bytes.find ('\0'));
    }
} // namespace

TEST (Utf8Text, RefusesWhatIsNotWellFormed)
{
    struct Row
    {
        const char* name;
        std::string bytes;
        bool wellFormed;
    };

    const Row rows[] = {
        { "empty", "", true },
        { "ASCII", "https://api.example.com/v1", true },
        { "two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", true },
        { "the first and last of each length", std::string ("\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"), true },
        { "around the surrogates", "\xed\x9f\xbf\xee\x80\x80", true },
        { "a NUL ends the text", std::string ("ok\0\xff", 4), true },
        { "a stray byte after a two-byte lead", "\xc3\x41", false },
        { "a stray byte inside a three-byte form", "\xe2\x82\x41", false },
        { "a stray second byte of a four-byte form", "\xf2\xfd\xbe\x80", false },
        { "a stray fourth byte", "\xf0\xf0\xee\xf0", false },
        { "a NUL inside a form", std::string ("\xf2\x00\x41\x41", 4), false },
        { "a lone continuation byte", "a\x80", false },
        { "an overlong two-byte form", "\xc0\xaf", false },
        { "an overlong three-byte form", "\xe0\x9f\xbf", false },
        { "an overlong four-byte form", "\xf0\x8f\xbf\xbf", false },
        { "a surrogate", "\xed\xa0\x80", false },
        { "above U+10FFFF", "\xf4\x90\x80\x80", false },
        { "a lead byte that never starts a form", "\xf5\x80\x80\x80", false },
        { "cut inside a form", "a\xe2\x82", false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (isWellFormed (row.bytes), row.wellFormed);

        if (row.wellFormed)
        {
            EXPECT_EQ (throughJuceString (row.bytes), upToNul (row.bytes));
        }
    }
}

TEST (Utf8Text, EveryWellFormedShortSequenceSurvivesAJuceString)
{
    // All sequences of two bytes, and of three with a multi-byte lead: whatever the
    // check accepts, juce::String gives back unchanged.
    int accepted = 0;

    for (int a = 1; a < 256; ++a)
    {
        for (int b = 1; b < 256; ++b)
        {
            const int lastC = a >= 0xe0 ? 255 : 0;

            for (int c = 0; c <= lastC; ++c)
            {
                std::string bytes { (char) a, (char) b };

                if (c > 0)
                    bytes += (char) c;

                if (! isWellFormed (bytes))
                    continue;

                ++accepted;
                ASSERT_EQ (throughJuceString (bytes), bytes) << std::hex << a << ' ' << b << ' ' << c;
            }
        }
    }

    // Two bytes: 127 × 127 ASCII pairs and 30 × 64 two-byte characters. Three bytes:
    // E0 takes 32 second bytes, E1–EC 64 each, ED 32 (no surrogates), EE–EF 64 each,
    // and every third byte is one of 64. Nothing more is well-formed.
    EXPECT_EQ (accepted, 127 * 127 + 30 * 64 + (32 + 12 * 64 + 32 + 2 * 64) * 64);
}

TEST (Utf8Text, LongAsciiRunsAreCheckedAsStrictlyAsShortOnesAndCharactersAreCounted)
{
    // One bad sequence (or a NUL, which ends the text) at every place in runs of ASCII long
    // enough for the eight-bytes-at-a-time path, with well-formed text after it.
    struct Insert
    {
        const char* bytes;
        bool wellFormed; // of the whole run
    };

    const Insert inserts[] = {
        { "\x80", false },
        { "\xc3\x41", false },
        { "\xed\xa0\x80", false }, // a surrogate
        { "\xf4\x90\x80\x80", false },
        { "\xc3\xa9", true },
        { "\xf0\x9f\x8e\xb5", true },
    };

    for (const auto& insert : inserts)
    {
        for (size_t at = 0; at < 40; ++at)
        {
            auto text = std::string (at, 'a') + insert.bytes + std::string (23, 'b');
            EXPECT_EQ (isWellFormed (text), insert.wellFormed) << at << " " << insert.bytes;

            // Counted as JUCE counts the characters of well-formed text.
            if (insert.wellFormed)
            {
                EXPECT_EQ (Utf8Text::countCharacters (text.data(), text.size()),
                           (size_t) juce::String::fromUTF8 (text.data(), (int) text.size()).length());
            }
        }
    }

    // A NUL ends the text: whatever follows it is not looked at.
    for (size_t at = 0; at < 24; ++at)
    {
        const auto text = std::string (at, 'a') + std::string (1, '\0') + "\x80" + std::string (16, 'b');
        EXPECT_TRUE (Utf8Text::isWellFormed (text.data(), text.size())) << at;
    }
}
