// The check of JUCE's binary value-tree format that runs before JUCE's own reader:
// what it accepts (trees JUCE writes, up to its limits) and what it refuses (cut
// input, counts and sizes the bytes cannot hold, nesting past its limits).

#include "processor/StructureCheck.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

namespace
{
    // Goes through JUCE's own writer, so the bytes are what a real saved tree looks like. The
    // stream is local, and the block returned holds its own copy of what was written.
    juce::MemoryBlock serialise (const juce::ValueTree& tree)
    {
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        return out.getMemoryBlock();
    }

    // Covers the usual case, where the whole block is checked. Tests that need a shorter length or
    // a null pointer call StructureCheck directly instead.
    bool isWellFormed (const juce::MemoryBlock& block)
    {
        return StructureCheck::isWellFormed (block.getData(), block.getSize());
    }

    /** Raw bytes in the binary layout, for input JUCE's writer never makes. */
    class Bytes
    {
    public:
        // Writes the text and one zero byte, the way JUCE stores type and property names. As
        // strlen stops at the first zero, names with odd bytes in them are spelled out through
        // raw() instead.
        Bytes& name (const char* text)
        {
            out.write (text, std::strlen (text));
            out.writeByte (0);
            return *this;
        }

        // JUCE's compressed int: one byte saying how many value bytes follow, then those bytes,
        // lowest first. 0 becomes the single byte 00, 5 becomes 01 05, and the largest int becomes
        // 04 ff ff ff 7f. The rows use it for property counts, child counts, array lengths and
        // value sizes alike, and nothing here ties the number to what is written after it.
        Bytes& count (int value)
        {
            out.writeCompressedInt (value);
            return *this;
        }

        // Appends the bytes exactly as given, for value markers, payloads and malformed counts or
        // text. Values are ints so that ones like 0xff can be listed without a narrowing error;
        // the cast keeps the low eight bits.
        Bytes& raw (std::initializer_list<int> values)
        {
            for (auto v : values)
                out.writeByte ((char) v);

            return *this;
        }

        // Runs the part on this same builder, so its output lands in sequence. The number of
        // repeats is independent of any count written before, which lets a row announce three
        // children and supply two.
        Bytes& repeat (int times, const std::function<void (Bytes&)>& part)
        {
            for (int i = 0; i < times; ++i)
                part (*this);

            return *this;
        }

        // Returns a copy, so a row keeps its bytes after the temporary builder at the head of the
        // chain is gone.
        juce::MemoryBlock get() const { return out.getMemoryBlock(); }

    private:
        juce::MemoryOutputStream out;
    };

    /** A tree holding one property of every value type JUCE writes, and a child. */
    juce::ValueTree makeTreeOfEveryValueType()
    {
        // An array inside an array, next to a void entry, makes the reader recurse and then carry
        // on with the outer array's remaining entry.
        juce::Array<juce::var> inner { 1, "two" };
        juce::Array<juce::var> array { 3.5, juce::var (inner), juce::var() };

        juce::ValueTree tree ("VelmoGen");
        tree.setProperty ("int", 42, nullptr);
        // The cast binds before the shift, so the shift is done in 64 bits. The result, 2 to the
        // power of 40, does not fit an int.
        tree.setProperty ("int64", (juce::int64) 1 << 40, nullptr);
        tree.setProperty ("double", 0.25, nullptr);
        tree.setProperty ("true", true, nullptr);
        tree.setProperty ("false", false, nullptr);
        // Holds a two-byte and a three-byte UTF-8 character. CharPointer_UTF8 is needed because a
        // String made from a plain char pointer expects ASCII.
        tree.setProperty ("string", juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9 \xe2\x82\xac")), nullptr);
        tree.setProperty ("empty", juce::String(), nullptr);
        // The length is given explicitly because the data starts with a zero byte.
        tree.setProperty ("binary", juce::var (juce::MemoryBlock ("\x00\x01\x02", 3)), nullptr);
        tree.setProperty ("array", array, nullptr);
        tree.setProperty ("void", juce::var(), nullptr);

        juce::ValueTree child ("child");
        child.setProperty ("v", "text", nullptr);
        child.appendChild (juce::ValueTree ("grandchild"), nullptr);
        tree.appendChild (child, nullptr);
        tree.appendChild (juce::ValueTree ("second"), nullptr);
        return tree;
    }

    /** Trees nested this many levels, the root counting as the first. */
    juce::ValueTree makeNestedTrees (int levels)
    {
        // Built from the inside out: each pass wraps the tree so far in a new parent, and the
        // outermost one is returned. With levels at 3 the loop runs twice and gives c holding c
        // holding c; at 1 it does not run and a lone tree comes back.
        juce::ValueTree innermost ("c");

        for (int i = 1; i < levels; ++i)
        {
            juce::ValueTree parent ("c");
            parent.appendChild (innermost, nullptr);
            innermost = parent;
        }

        return innermost;
    }

    /** A property holding this many arrays, each inside the last, around one int. */
    juce::ValueTree makeNestedArrays (int arrays)
    {
        // Each pass puts the value so far into a new one-element array, so 2 gives [[1]] and 0
        // leaves the plain int. The tree around it stays one level deep, which keeps the array
        // limit separate from the tree limit.
        juce::var value (1);

        for (int i = 0; i < arrays; ++i)
            value = juce::Array<juce::var> { value };

        juce::ValueTree tree ("VelmoGen");
        tree.setProperty ("a", value, nullptr);
        return tree;
    }

    juce::ValueTree makeProperties (int count)
    {
        juce::ValueTree tree ("VelmoGen");

        // The index makes each name distinct, p0, p1, p2 and so on. A repeated name would
        // overwrite the earlier property and leave the tree with fewer than count.
        for (int i = 0; i < count; ++i)
            tree.setProperty ("p" + juce::String (i), i, nullptr);

        return tree;
    }
} // namespace

//==============================================================================
TEST (StructureCheck, TreesJuceWritesAreAcceptedUpToTheLimits)
{
    constexpr auto depth = StructureCheck::maxDepth;
    const auto maxProperties = (int) StructureCheck::maxPropertiesPerTree;

    struct Row
    {
        const char* name;
        juce::MemoryBlock bytes;
        bool accepted;
    };

    // The limits are tested in pairs, one row exactly at the limit and one a single step past it.
    // Both rows of a pair come from JUCE's writer, so the limit alone decides the result.
    const Row rows[] = {
        { "an empty tree", serialise (juce::ValueTree ("VelmoGen")), true },
        { "every value type, with children", serialise (makeTreeOfEveryValueType()), true },
        { "trees nested to the limit", serialise (makeNestedTrees (depth)), true },
        { "trees nested one level past it", serialise (makeNestedTrees (depth + 1)), false },
        { "arrays nested to the limit", serialise (makeNestedArrays (depth)), true },
        { "arrays nested one level past it", serialise (makeNestedArrays (depth + 1)), false },
        { "as many properties as allowed", serialise (makeProperties (maxProperties)), true },
        { "one property more", serialise (makeProperties (maxProperties + 1)), false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        EXPECT_EQ (isWellFormed (row.bytes), row.accepted);

        // Accepted bytes must also be readable by JUCE itself. The refused rows are complete trees
        // that merely exceed a limit, so JUCE's view of them is not tested.
        if (row.accepted)
        {
            EXPECT_TRUE (juce::ValueTree::readFromData (row.bytes.getData(), row.bytes.getSize()).isValid());
        }
    }
}

TEST (StructureCheck, OnlyTheWholeTreeIsRead)
{
    const auto tree = serialise (makeTreeOfEveryValueType());

    // Tries each proper prefix, from no bytes up to one byte short. Even the longest must fail:
    // the last byte is the child count of "second", and without it the tree is unfinished.
    for (size_t length = 0; length < tree.getSize(); ++length)
        EXPECT_FALSE (StructureCheck::isWellFormed (tree.getData(), length)) << length << " of " << tree.getSize() << " bytes";

    // The format carries no total length; a tree ends where its last child count is satisfied.
    // Bytes after that point do not make it malformed.
    auto withTrailingBytes = tree;
    withTrailingBytes.append ("\xff\x00\x07", 3);
    EXPECT_TRUE (isWellFormed (withTrailingBytes));

    // The size claims ten bytes, so the null pointer has to be caught on its own and not through a
    // zero length.
    EXPECT_FALSE (StructureCheck::isWellFormed (nullptr, 10));
}

// Each malformed row is meant to differ from a sound tree in one respect, so a failing row name
// points at the rule that broke.
TEST (StructureCheck, CountsSizesAndNamesTheBytesCannotHoldAreRefused)
{
    // As a count or size this takes five bytes to write, yet announces far more than the few bytes
    // behind it.
    constexpr int huge = std::numeric_limits<int>::max();

    // For the malformed counts: 0x81 0x01 is one value byte with the sign bit set, so -1; a
    // leading 0x05 asks for more bytes than an int has; 0x04 with four 0xff bytes gives
    // 0xffffffff, past the largest int; 0x02 with one byte behind it runs out of input.
    struct Row
    {
        const char* name;
        juce::MemoryBlock bytes;
        bool accepted;
    };

    // A tree is its type, a property count, the properties, a child count and the children. A
    // property is a name, a size, a marker and a payload, where the size includes the marker:
    // count (3) before { 5, 'x', 0 } covers the string marker and two bytes. The size also tells
    // how far to skip an unknown marker such as 42. Property names must differ within one tree,
    // but a child may reuse its parent's.
    const Row rows[] = {
        // A child takes at least three bytes (name, terminator, two counts of zero).
        { "as many children as the rest can hold", Bytes().name ("r").count (0).count (2).repeat (2, [] (Bytes& b) { b.name ("c").count (0).count (0); }).get(), true },
        { "one child more than the rest can hold", Bytes().name ("r").count (0).count (3).repeat (2, [] (Bytes& b) { b.name ("c").count (0).count (0); }).get(), false },
        { "two billion children", Bytes().name ("r").count (0).count (huge).name ("c").count (0).count (0).get(), false },
        { "two billion properties", Bytes().name ("r").count (huge).name ("a").count (0).count (0).get(), false },
        { "properties nobody wrote", Bytes().name ("r").count (3).name ("a").count (0).count (0).get(), false },
        { "a negative count", Bytes().name ("r").raw ({ 0x81, 0x01 }).count (0).get(), false },
        { "a count of five bytes", Bytes().name ("r").raw ({ 0x05, 1, 0, 0, 0, 0 }).count (0).get(), false },
        { "a count above the largest int", Bytes().name ("r").raw ({ 0x04, 0xff, 0xff, 0xff, 0xff }).count (0).get(), false },
        { "a count whose bytes are missing", Bytes().name ("r").raw ({ 0x02, 0x01 }).get(), false },
        { "a string announcing 2 GB", Bytes().name ("r").count (1).name ("s").count (huge).raw ({ 5, 'a', 0 }).count (0).get(), false },
        { "a binary value announcing 2 GB", Bytes().name ("r").count (1).name ("b").count (huge).raw ({ 8, 1, 2, 3 }).count (0).get(), false },
        { "an array announcing two billion entries", Bytes().name ("r").count (1).name ("a").count (1).raw ({ 7 }).count (huge).count (0).count (0).get(), false },
        { "arrays nested 100000 deep", Bytes().name ("r").count (1).name ("a").repeat (100000, [] (Bytes& b) { b.count (1).raw ({ 7 }).count (1); }).count (0).count (0).get(), false },
        { "trees nested 100000 deep", Bytes().name ("r").count (0).count (1).repeat (100000, [] (Bytes& b) { b.name ("c").count (0).count (1); }).name ("c").count (0).count (0).get(), false },
        { "an int cut short", Bytes().name ("r").count (1).name ("i").count (5).raw ({ 1, 1, 0 }).get(), false },
        { "a double cut short", Bytes().name ("r").count (1).name ("d").count (9).raw ({ 4, 0, 0, 0, 0, 0, 0 }).get(), false },
        { "an int64 cut short", Bytes().name ("r").count (1).name ("l").count (9).raw ({ 6, 0, 0, 0 }).get(), false },
        { "a value with its size but no marker", Bytes().name ("r").count (1).name ("v").count (5).get(), false },
        { "a value of unknown kind, skipped", Bytes().name ("r").count (1).name ("u").count (3).raw ({ 42, 1, 2 }).count (0).get(), true },
        { "a string value that is not UTF-8", Bytes().name ("r").count (1).name ("s").count (3).raw ({ 5, 0xff, 0xfe }).count (0).get(), false },
        { "a string value with a UTF-16 surrogate", Bytes().name ("r").count (1).name ("s").count (5).raw ({ 5, 0xed, 0xa0, 0x80, 0 }).count (0).get(), false },
        { "a string value with a stray byte inside a character", Bytes().name ("r").count (1).name ("s").count (4).raw ({ 5, 0xc3, 0x41, 0 }).count (0).get(), false },
        { "a string value whose four-byte character is not one", Bytes().name ("r").count (1).name ("s").count (6).raw ({ 5, 0xf2, 0xfd, 0xbe, 0x80, 0 }).count (0).get(), false },
        { "a property name with a stray byte inside a character", Bytes().name ("r").count (1).raw ({ 'p', 0xe2, 0x82, 0x41, 0 }).count (1).raw ({ 8 }).count (0).get(), false },
        { "a string value cut inside a character", Bytes().name ("r").count (1).name ("s").count (3).raw ({ 5, 'a', 0xe2 }).count (0).get(), false },
        { "a root type that is not UTF-8", Bytes().raw ({ 'V', 0xff, 0xfe, 0 }).count (0).count (0).get(), false },
        { "a child type with an overlong encoding", Bytes().name ("r").count (0).count (1).raw ({ 0xc0, 0x80, 0 }).count (0).count (0).get(), false },
        { "a property named twice", Bytes().name ("r").count (2).name ("p").count (5).raw ({ 1, 1, 0, 0, 0 }).name ("p").count (3).raw ({ 5, 'x', 0 }).count (0).get(), false },
        { "an empty binary value named twice", Bytes().name ("r").count (2).name ("b").count (1).raw ({ 8 }).name ("b").count (1).raw ({ 8 }).count (0).get(), false },
        { "two names that read as the same text", Bytes().name ("r").count (2).raw ({ 0x03, '(', 0 }).count (1).raw ({ 8 }).raw ({ 0xc3, '(', 0 }).count (1).raw ({ 8 }).count (0).get(), false },
        { "one name in two trees", Bytes().name ("r").count (1).name ("p").count (1).raw ({ 8 }).count (1).name ("c").count (1).name ("p").count (1).raw ({ 8 }).count (0).get(), true },
        { "an empty property name", Bytes().name ("r").count (1).raw ({ 0 }).count (5).raw ({ 1, 1, 0, 0, 0 }).count (0).get(), false },
        { "an empty root type", Bytes().raw ({ 0 }).count (0).count (0).get(), false },
        { "a root type without its terminator", Bytes().raw ({ 'V', 'e', 'l', 'm', 'o' }).get(), false },
    };

    for (const auto& row : rows)
    {
        // Adds the row's name to any failure below; EXPECT lets the remaining rows run.
        SCOPED_TRACE (row.name);
        EXPECT_EQ (isWellFormed (row.bytes), row.accepted);
    }
}

// Acceptance alone would not show that both readers interpret the bytes alike, so JUCE's result
// serves as the reference here.
TEST (StructureCheck, ReadsTheTreeJuceReadsFromTheSameBytes)
{
    const auto everyValueType = serialise (makeTreeOfEveryValueType());
    auto withTrailingBytes = everyValueType;
    withTrailingBytes.append ("\x01\x02", 2);

    struct Row
    {
        const char* name;
        juce::MemoryBlock bytes;
    };

    // Several rows have sizes that disagree with their payload. The int announces 1, the marker
    // alone, but JUCE still reads four bytes and gets 7, and then finds "j". The bool announces 3
    // but JUCE takes just its marker, so the next bytes are the child count and "c". Trusting the
    // size in either row would lose the position. In the nested row the arrays hang from the
    // outermost tree, not the deepest.
    const Row rows[] = {
        { "every value type, with children", everyValueType },
        { "trailing bytes", withTrailingBytes },
        { "trees and arrays nested to the limit", serialise (makeNestedTrees (StructureCheck::maxDepth).setProperty ("a", makeNestedArrays (StructureCheck::maxDepth).getProperty ("a"), nullptr)) },
        { "an int announcing fewer bytes than it has", Bytes().name ("r").count (2).name ("i").count (1).raw ({ 1, 7, 0, 0, 0 }).name ("j").count (0).count (0).get() },
        { "a bool announcing bytes it does not use", Bytes().name ("r").count (1).name ("b").count (3).raw ({ 2 }).count (1).name ("c").count (0).count (0).get() },
        { "a string with a zero byte inside", Bytes().name ("r").count (1).name ("s").count (5).raw ({ 5, 'a', 0, 'b', 0 }).count (0).get() },
        { "a string of no bytes", Bytes().name ("r").count (1).name ("s").count (1).raw ({ 5 }).count (0).get() },
        { "a binary value of no bytes", Bytes().name ("r").count (1).name ("b").count (1).raw ({ 8 }).count (0).get() },
        { "an empty array", Bytes().name ("r").count (1).name ("a").count (2).raw ({ 7 }).count (0).count (0).get() },
        { "a value of unknown kind", Bytes().name ("r").count (1).name ("u").count (3).raw ({ 9, 1, 2 }).count (0).get() },
        { "a value of no bytes", Bytes().name ("r").count (1).name ("v").count (0).count (0).get() },
        { "names never seen before", Bytes().name ("r7f3e1").count (1).name ("q9x2k4").count (0).count (1).name ("z8c6v1").count (0).count (0).get() },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        const auto expected = juce::ValueTree::readFromData (row.bytes.getData(), row.bytes.getSize());
        const auto actual = StructureCheck::read (row.bytes.getData(), row.bytes.getSize());

        // Both must be valid before comparing, as two invalid trees would look equal and let the
        // row pass. ASSERT leaves the whole test, so later rows are not run after a failure here.
        ASSERT_TRUE (expected.isValid());
        ASSERT_TRUE (actual.isValid());
        // Compared as bytes and as text: JUCE's own comparison of two empty binary
        // values passes null to memcmp.
        EXPECT_EQ (serialise (actual), serialise (expected));
        EXPECT_EQ (actual.toXmlString(), expected.toXmlString());
    }
}

// read() reports a refusal through an invalid tree, so a caller has to test isValid() on the
// result. The inputs repeat those refused by isWellFormed() above, to hold both entry points to
// the same rules.
TEST (StructureCheck, ReadGivesAnInvalidTreeForWhatTheCheckRefuses)
{
    const auto tree = serialise (makeTreeOfEveryValueType());

    for (size_t length = 0; length < tree.getSize(); ++length)
        EXPECT_FALSE (StructureCheck::read (tree.getData(), length).isValid()) << length << " of " << tree.getSize() << " bytes";

    // These bytes are complete and written by JUCE, so the depth limit is the one reason for the
    // refusal.
    const auto tooDeep = serialise (makeNestedTrees (StructureCheck::maxDepth + 1));
    EXPECT_FALSE (StructureCheck::read (tooDeep.getData(), tooDeep.getSize()).isValid());
    EXPECT_FALSE (StructureCheck::read (nullptr, 10).isValid());
}
