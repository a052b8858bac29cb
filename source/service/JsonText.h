#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** Helpers for text and JSON that arrive from outside (the service, files).
    None of them throws, asserts or reads past the data given.
*/
namespace JsonText
{
    /** Deepest array/object nesting accepted by parse(). */
    inline constexpr int maxNestingDepth = 200;

    /** juce::JSON::parse, except that text nested deeper than maxNestingDepth
        (which would exhaust the stack of the recursive parser) gives a void var.
    */
    juce::var parse (const juce::String& text);

    /** Bytes taken as UTF-8; invalid sequences become U+FFFD and a NUL byte ends the text. */
    juce::String decodeUtf8 (const void* data, size_t numBytes);

    /** juce::var::toInt where the value fits an int; nullopt for a number outside the
        int range (or NaN), which juce::var::toInt could not convert.
    */
    std::optional<int> toInt (const juce::var& value);

    /** juce::var::toDouble narrowed to float, saturating instead of overflowing. */
    float toFloat (const juce::var& value);

    /** True for the three numeric var types (int, int64, double); bools are not numbers. */
    inline bool isNumber (const juce::var& value)
    {
        return value.isInt() || value.isInt64() || value.isDouble();
    }

    /** A compact one-line JSON object text, as the framework writes it. */
    juce::String toOneLine (const juce::var& value);
} // namespace JsonText
