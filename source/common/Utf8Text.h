#pragma once

#include <cstddef>

/** UTF-8 as RFC 3629 defines it.

    juce::CharPointer_UTF8::isValidString only looks at the value of each sequence and
    not at the bytes after its lead byte, so "\xc3\x41" or "\xf2\xfd\xbe\x80" pass it.
    A juce::String made from such bytes keeps them, yet decodes to other characters:
    written out again it gives different bytes, and a reader that then checks them
    strictly refuses what it had accepted before.
*/
namespace Utf8Text
{
    /** True if the bytes up to numBytes, or up to the first NUL byte before that, are
        well-formed UTF-8: no stray continuation byte, no overlong form, no UTF-16
        surrogate, nothing above U+10FFFF and no sequence cut short.
    */
    bool isWellFormed (const char* text, size_t numBytes) noexcept;

    /** The number of bytes of the well-formed sequence the text starts with (1 for any
        byte below 0x80, NUL included), or 0 if numBytes is 0 or the text does not start
        with one.
    */
    size_t sequenceLength (const char* text, size_t numBytes) noexcept;

    /** The number of characters (code points) in numBytes of well-formed UTF-8. */
    size_t countCharacters (const char* text, size_t numBytes) noexcept;
} // namespace Utf8Text
