/*  A stand-in for <juce_core/juce_core.h>, used only by scripts/check-windows-sources.sh to
    compile the Windows sources of source/platform (Platform_windows.cpp,
    SecretStore_windows.cpp, HttpFetch_windows.cpp) with MinGW-w64 on Linux, -fsyntax-only.
    JUCE 8 itself refuses MinGW, and these files need no more of it than what is here.

    Every declaration below mirrors JUCE 8.0.6's own header (named in each section) as it
    reads on Windows (JUCE_WINDOWS, wchar_t of 16 bits, JUCE_STRING_UTF_TYPE 8, a Debug
    build's leak detector): the same parameter and return types, const-ness, noexcept,
    explicit and default arguments. Functions are declared, never defined (JUCE's inline
    bodies are left out; only the one its JUCE_LEAK_DETECTOR macro writes stays): nothing
    here is linked.

    What is declared, and nothing more:
    - each JUCE class that the platform sources or their headers (Platform.h,
      SecretStore.h, HttpFetch.h) use, and the character-pointer classes that String's
      constructors and comparisons take, with its public constructors, destructor,
      assignment and conversion operators (they decide what converts to what);
    - of its other members, exactly those the sources call, each with all of its
      overloads, so that a call is resolved against the same candidates as with JUCE;
    - the free operators they use, with all of their overloads;
    - the standard headers that JUCE's juce_StandardHeader.h includes, since code that
      includes juce_core.h may rely on them.
    A member or function that is used but missing here makes the check fail, and so does
    a call whose arguments JUCE's declaration would not take. When a source starts using
    more of JUCE, copy that declaration from JUCE's header into this file.
*/

#pragma once

// system/juce_StandardHeader.h
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <iomanip>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#define JUCE_API

// system/juce_PlatformDefs.h (Windows)
#define JUCE_CALLTYPE __stdcall

// Operands of ## are not macro-expanded, so the outer macro has to expand them first. Without this
// second step, __LINE__ would be pasted as a word instead of its number.
#define JUCE_JOIN_MACRO_HELPER(a, b) a##b
#define JUCE_JOIN_MACRO(item1, item2) JUCE_JOIN_MACRO_HELPER (item1, item2)

// A deleted copy constructor also suppresses the implicit default constructor and the implicit
// moves, so a class using this has to declare those it needs, as HeapBlock and InputStream do.
#define JUCE_DECLARE_NON_COPYABLE(className) \
 className (const className&) = delete;      \
 className& operator= (const className&) = delete;

// Adds a data member as well as declarations, so it belongs inside the class body. It needs no
// semicolon after it, as both inner macros bring their own.
#define JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(className) \
 JUCE_DECLARE_NON_COPYABLE (className)                          \
 JUCE_LEAK_DETECTOR (className)

// text/juce_CharacterFunctions.h (wchar_t of 16 bits)
#define JUCE_NATIVE_WCHAR_IS_UTF8 0
// Exactly one of the three flags is 1, in step with CharPointer_UTF16 having wchar_t as its
// CharType.
#define JUCE_NATIVE_WCHAR_IS_UTF16 1
#define JUCE_NATIVE_WCHAR_IS_UTF32 0

namespace juce
{
    // StringRef is named here because String declares functions that take it by value before it is
    // defined. That is allowed for a declaration; a call needs the complete type.
    class StringRef;
    class File;
    class InputStream;

    //==============================================================================
    // maths/juce_MathsFunctions.h
    using int16 = signed short;
    using uint32 = unsigned int;
    using int64 = long long; // __int64 with MSVC: the same type
    using uint64 = unsigned long long;

    // text/juce_CharacterFunctions.h
    using juce_wchar = uint32;

    //==============================================================================
    // text/juce_CharPointer_UTF8.h
    class CharPointer_UTF8 final
    {
    public:
        using CharType = char;

        // Being explicit, it makes the caller say that the bytes are UTF-8. Assignment from a raw
        // pointer needs no such word, as the object's type has already settled the encoding.
        explicit CharPointer_UTF8 (const CharType* rawPointer) noexcept;
        CharPointer_UTF8 (const CharPointer_UTF8& other) = default;
        CharPointer_UTF8& operator= (const CharPointer_UTF8& other) noexcept = default;
        CharPointer_UTF8& operator= (const CharType* text) noexcept;

        // Gives a writable pointer even from a const object: const covers the wrapper, not the
        // text it points to.
        CharType* getAddress() const noexcept;
        // Lets the result of String::toUTF8() go straight to a function that takes const char*.
        operator const CharType*() const noexcept;

        // Counts the terminating null too, so "abc" gives 4. Subtract 1 when only the text is to
        // be written or hashed.
        size_t sizeInBytes() const noexcept;
    };

    // text/juce_CharPointer_UTF16.h
    class CharPointer_UTF16 final
    {
    public:
        using CharType = wchar_t;

        explicit CharPointer_UTF16 (const CharType* rawPointer) noexcept;
        CharPointer_UTF16 (const CharPointer_UTF16& other) = default;
        CharPointer_UTF16& operator= (const CharPointer_UTF16& other) noexcept = default;
        CharPointer_UTF16& operator= (const CharType* text) noexcept;

        // Yields the const wchar_t* that the wide-character Windows functions take.
        operator const CharType*() const noexcept;
    };

    // text/juce_CharPointer_UTF32.h
    class CharPointer_UTF32 final
    {
    public:
        using CharType = juce_wchar;

        // CharType is a 32-bit unsigned int here, so neither a char nor a wchar_t pointer is
        // accepted.
        explicit CharPointer_UTF32 (const CharType* rawPointer) noexcept;
        CharPointer_UTF32 (const CharPointer_UTF32& other) = default;
        CharPointer_UTF32& operator= (const CharPointer_UTF32& other) noexcept = default;
        CharPointer_UTF32& operator= (const CharType* text) noexcept;

        operator const CharType*() const noexcept;
    };

    // text/juce_CharPointer_ASCII.h
    class CharPointer_ASCII final
    {
    public:
        using CharType = char;

        // Takes the same raw type as CharPointer_UTF8, so the class name written by the caller is
        // all that tells the two encodings apart.
        explicit CharPointer_ASCII (const CharType* rawPointer) noexcept;
        CharPointer_ASCII (const CharPointer_ASCII& other) = default;
        CharPointer_ASCII& operator= (const CharPointer_ASCII& other) noexcept = default;
        CharPointer_ASCII& operator= (const CharType* text) noexcept;

        operator const CharType*() const noexcept;
    };

    //==============================================================================
    // text/juce_String.h
    class JUCE_API String final
    {
    public:
        String() noexcept;
        String (const String&) noexcept;
        String (String&&) noexcept;
        // JUCE expects plain ASCII here. Text with other characters should come through fromUTF8()
        // or CharPointer_UTF8, or it is misread.
        String (const char* text);
        // maxChars is an upper limit; a null met earlier ends the text sooner.
        String (const char* text, size_t maxChars);
        String (const wchar_t* text);
        String (const wchar_t* text, size_t maxChars);
#if __cpp_char8_t
        // In C++20 a u8 literal consists of char8_t and no longer converts to const char*, hence
        // overloads of its own, present when the compiler has that type.
        String (const char8_t* text);
        String (const char8_t* text, size_t maxChars);
#endif
        String (CharPointer_UTF8 text);
        String (CharPointer_UTF8 text, size_t maxChars);

        // size counts bytes, and groupSize is the number of bytes between spaces: the bytes 0x0a
        // and 0xff give "0a ff" with the default and "0aff" with 0.
        static String toHexString (const void* data, int size, int groupSize = 1);
        // The range stops before end, and both pointers have to lie in the same text.
        String (CharPointer_UTF8 start, CharPointer_UTF8 end);
        String (CharPointer_UTF16 text);
        String (CharPointer_UTF16 text, size_t maxChars);
        String (CharPointer_UTF16 start, CharPointer_UTF16 end);
        String (CharPointer_UTF32 text);
        String (CharPointer_UTF32 text, size_t maxChars);
        String (CharPointer_UTF32 start, CharPointer_UTF32 end);
        String (CharPointer_ASCII text);
        String (const std::string&);
        // Not explicit, so a StringRef can be passed where a String is wanted, at the price of
        // building one.
        String (StringRef);

        ~String() noexcept;

        using CharPointerType = CharPointer_UTF8;

        // Counts characters, not bytes: a single accented e has length 1, while its UTF-8 form
        // reports a sizeInBytes() of 3, null included.
        int length() const noexcept;

        // JUCE strings share reference-counted text, which is why copying can be noexcept.
        String& operator= (const String& other) noexcept;
        String& operator= (String&& other) noexcept;

        void clear() noexcept;

        // Through StringRef, a literal can be compared without first building a String.
        bool startsWith (StringRef text) const noexcept;
        bool startsWithChar (juce_wchar character) const noexcept;
        bool startsWithIgnoreCase (StringRef text) const noexcept;

        bool contains (StringRef text) const noexcept;
        // An empty string passes this test, so a validity check built on it has to rule out
        // emptiness separately.
        bool containsOnly (StringRef charactersItMightContain) const noexcept;

        // endIndex is exclusive: substring (1, 3) of "abcd" is "bc". Indices beyond the text are
        // clipped instead of failing.
        String substring (int startIndex, int endIndex) const;
        String substring (int startIndex) const;

        // The one-argument number constructors are explicit, so a number does not silently turn
        // into text where a String parameter is expected.
        explicit String (int decimalInteger);
        explicit String (unsigned int decimalInteger);
        explicit String (short decimalInteger);
        explicit String (unsigned short decimalInteger);
        explicit String (int64 largeIntegerValue);
        explicit String (uint64 largeIntegerValue);
        // On Windows long has 32 bits like int, yet it is a distinct type. Without this pair, a
        // DWORD (unsigned long) would fit several integer constructors equally well and the call
        // would be ambiguous.
        explicit String (long decimalInteger);
        explicit String (unsigned long decimalInteger);
        explicit String (float floatValue);
        explicit String (double doubleValue);
        String (float floatValue, int numberOfDecimalPlaces, bool useScientificNotation = false);
        String (double doubleValue, int numberOfDecimalPlaces, bool useScientificNotation = false);
        // A deleted overload still takes part in overload resolution. String (true) matches it
        // exactly and is refused, where it would otherwise be promoted to int and become a number.
        explicit String (bool) = delete;

        // The result points into this String's text and owns nothing, so it must not be used after
        // the String is changed or destroyed.
        CharPointer_UTF8 toUTF8() const;
        // The converted text lives in storage belonging to the String. Taken from a temporary, the
        // pointer is good until the end of that full expression and no longer.
        const wchar_t* toWideCharPointer() const;

        // With a size of -1 the text runs to its null terminator. Pass the byte count for a buffer
        // that has none.
        static String fromUTF8 (const char* utf8buffer, int bufferSizeBytes = -1);
#if __cpp_char8_t
        static String fromUTF8 (const char8_t* utf8buffer, int bufferSizeBytes = -1);
#endif
    };

    // These overloads put a raw operand on the left, where a member operator of String could not
    // be chosen.
    JUCE_API String JUCE_CALLTYPE operator+ (const char* string1, const String& string2);
    JUCE_API String JUCE_CALLTYPE operator+ (const wchar_t* string1, const String& string2);
    JUCE_API String JUCE_CALLTYPE operator+ (char string1, const String& string2);
    JUCE_API String JUCE_CALLTYPE operator+ (wchar_t string1, const String& string2);
    JUCE_API String JUCE_CALLTYPE operator+ (juce_wchar string1, const String& string2);

    // The left operand is taken by value, so in a + b + c the temporary from the first sum can be
    // moved into the second and its storage reused.
    JUCE_API String JUCE_CALLTYPE operator+ (String string1, const String& string2);
    // An exact match for a literal, which therefore does not have to choose between becoming a
    // String and becoming a StringRef.
    JUCE_API String JUCE_CALLTYPE operator+ (String string1, const char* string2);
    JUCE_API String JUCE_CALLTYPE operator+ (String string1, const wchar_t* string2);
    JUCE_API String JUCE_CALLTYPE operator+ (String string1, const std::string& string2);
    JUCE_API String JUCE_CALLTYPE operator+ (String string1, char characterToAppend);
    JUCE_API String JUCE_CALLTYPE operator+ (String string1, wchar_t characterToAppend);
    // juce_wchar is unsigned int, so an unsigned number is appended as a character: adding 65u
    // appends "A", not "65". A DWORD fits char, wchar_t and juce_wchar equally and is rejected as
    // ambiguous. Wrap numbers in String (...) first.
    JUCE_API String JUCE_CALLTYPE operator+ (String string1, juce_wchar characterToAppend);

    // The overloads for raw and encoded pointers let a comparison run without building a second
    // String, in keeping with noexcept.
    JUCE_API bool JUCE_CALLTYPE operator== (const String& string1, const String& string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator== (const String& string1, const char* string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator== (const String& string1, const wchar_t* string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator== (const String& string1, CharPointer_UTF8 string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator== (const String& string1, CharPointer_UTF16 string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator== (const String& string1, CharPointer_UTF32 string2) noexcept;

    // Matches the == group one for one, so an operand accepted by one operator is accepted by the
    // other.
    JUCE_API bool JUCE_CALLTYPE operator!= (const String& string1, const String& string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator!= (const String& string1, const char* string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator!= (const String& string1, const wchar_t* string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator!= (const String& string1, CharPointer_UTF8 string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator!= (const String& string1, CharPointer_UTF16 string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator!= (const String& string1, CharPointer_UTF32 string2) noexcept;

    //==============================================================================
    // text/juce_StringRef.h
    class JUCE_API StringRef final
    {
    public:
        // Keeps the pointer and copies no text, so the characters have to outlive the StringRef.
        // That holds for a parameter during a call; a stored StringRef needs more care.
        StringRef (const char* stringLiteral) noexcept;
        StringRef (String::CharPointerType stringLiteral) noexcept;
        StringRef (const String& string) noexcept;
        // Refers to the std::string's own buffer: changing or destroying that string leaves the
        // reference dangling.
        StringRef (const std::string& string);
        StringRef() noexcept;

        // Together with the next conversion and String's constructor, this lets a StringRef turn
        // into three types that the String operators accept, which is why those operators also
        // need StringRef overloads.
        operator const String::CharPointerType::CharType*() const noexcept;
        operator String::CharPointerType() const noexcept;

        // The member comparisons serve a StringRef on the left; the free operators after the class
        // serve a String on the left.
        bool operator== (const String& s) const noexcept;
        bool operator!= (const String& s) const noexcept;
        bool operator== (StringRef s) const noexcept;
        bool operator!= (StringRef s) const noexcept;

        // A non-owning pointer to the characters, not a copy of them.
        String::CharPointerType text;
    };

    // Without this exact match, a StringRef on the right could convert to String, const char* or
    // CharPointer_UTF8, and the comparison would be ambiguous.
    JUCE_API bool JUCE_CALLTYPE operator== (const String& string1, StringRef string2) noexcept;
    JUCE_API bool JUCE_CALLTYPE operator!= (const String& string1, StringRef string2) noexcept;

    // Settles the same choice for concatenation, where String and const char* would otherwise
    // compete.
    String operator+ (String s1, StringRef s2);

    //==============================================================================
    // memory/juce_LeakedObjectDetector.h (JUCE_CHECK_MEMORY_LEAKS, as in a Debug build)
    template <class OwnerClass>
    class LeakedObjectDetector
    {
    public:
        // JUCE's detector counts the living objects of each owner class. Copy construction makes
        // another object and has to be counted, so it is not defaulted; assignment leaves the
        // number unchanged and can be.
        LeakedObjectDetector() noexcept;
        LeakedObjectDetector (const LeakedObjectDetector&) noexcept;
        LeakedObjectDetector& operator= (const LeakedObjectDetector&) noexcept = default;
        ~LeakedObjectDetector();
    };

// The friend line lets the detector call getLeakedObjectClassName() although the macro is used in
// private sections. Joining in __LINE__ gives the member a name unlikely to clash with the class's
// own.
#define JUCE_LEAK_DETECTOR(OwnerClass)                  \
 friend class juce::LeakedObjectDetector<OwnerClass>;   \
 static const char* getLeakedObjectClassName() noexcept \
 {                                                      \
  return #OwnerClass;                                   \
 }                                                      \
 juce::LeakedObjectDetector<OwnerClass> JUCE_JOIN_MACRO (leakDetector, __LINE__);

    //==============================================================================
    // memory/juce_HeapBlock.h
    template <class ElementType, bool throwOnFailure = false>
    class HeapBlock
    {
    private:
        // Admits a block of a derived class where a block of its base is wanted. std::is_base_of
        // is false for non-class types even when both are the same, so blocks of char that differ
        // in throwOnFailure do not convert.
        template <class OtherElementType>
        using AllowConversion = std::enable_if_t<std::is_base_of_v<std::remove_pointer_t<ElementType>,
                                                                   std::remove_pointer_t<OtherElementType>>>;

    public:
        HeapBlock() noexcept = default;

        // Sizes are in elements, not bytes: 10 elements of a 16-bit wchar_t take 20 bytes. The
        // memory is left uninitialised, so write to it before reading.
        template <typename SizeType, std::enable_if_t<std::is_convertible_v<SizeType, int>, int> = 0>
        explicit HeapBlock (SizeType numElements);

        // Passing true clears the block, which suits structures whose unused fields have to be
        // zero.
        template <typename SizeType, std::enable_if_t<std::is_convertible_v<SizeType, int>, int> = 0>
        HeapBlock (SizeType numElements, bool initialiseToZero);

        ~HeapBlock();

        // Moving is how ownership passes on, since copying is deleted; two blocks would otherwise
        // free the same memory.
        HeapBlock (HeapBlock&& other) noexcept;
        HeapBlock& operator= (HeapBlock&& other) noexcept;

        // A constructor template does not count as a move constructor, so the plain one above is
        // needed besides it.
        template <class OtherElementType, bool otherThrowOnFailure, typename = AllowConversion<OtherElementType>>
        HeapBlock (HeapBlock<OtherElementType, otherThrowOnFailure>&& other) noexcept;

        template <class OtherElementType, bool otherThrowOnFailure, typename = AllowConversion<OtherElementType>>
        HeapBlock& operator= (HeapBlock<OtherElementType, otherThrowOnFailure>&& other) noexcept;

        // Makes the block usable as a raw buffer and with []. The pointer carries no size, so the
        // caller has to keep the element count.
        operator ElementType*() const noexcept;
        ElementType* get() const noexcept;
        // Gives an exact match for a void* parameter, such as the destination of
        // InputStream::read().
        operator void*() const noexcept;
        operator const void*() const noexcept;

    private:
        JUCE_DECLARE_NON_COPYABLE (HeapBlock)
    };

    //==============================================================================
    // text/juce_StringPairArray.h
    class JUCE_API StringPairArray
    {
    public:
        // Ignoring case by default suits HTTP headers, whose names are case-insensitive:
        // "content-type" finds "Content-Type".
        StringPairArray (bool ignoreCaseWhenComparingKeys = true);
        StringPairArray (const StringPairArray& other);
        ~StringPairArray() = default;
        StringPairArray& operator= (const StringPairArray& other);

        // A missing key yields an empty String, so it cannot be told apart from a key whose value
        // is empty. The reference should not be kept across changes to the array.
        const String& operator[] (StringRef key) const;

    private:
        JUCE_LEAK_DETECTOR (StringPairArray)
    };

    //==============================================================================
    // time/juce_Time.h
    class JUCE_API Time
    {
    public:
        Time() = default;
        // Takes milliseconds, so a Unix time in seconds has to be multiplied first: 60 seconds is
        // 60000. The multiplication needs 64 bits to hold present-day dates.
        explicit Time (int64 millisecondsSinceEpoch) noexcept;
        // month starts at 0, so January is 0 and December 11, while day starts at 1. For a UTC
        // date the last argument has to be false, which means spelling out seconds and
        // milliseconds too.
        Time (int year,
              int month,
              int day,
              int hours,
              int minutes,
              int seconds = 0,
              int milliseconds = 0,
              bool useLocalTime = true) noexcept;
        Time (const Time&) = default;
        ~Time() = default;
        Time& operator= (const Time&) = default;
    };

    //==============================================================================
    // streams/juce_InputStream.h
    class JUCE_API InputStream
    {
    public:
        // Virtual, so that a WebInputStream can be deleted through an InputStream pointer.
        virtual ~InputStream() = default;

        // May be -1 when the length is not known in advance, so check before using it as a buffer
        // size.
        virtual int64 getTotalLength() = 0;
        virtual bool isExhausted() = 0;
        // Returns the number of bytes delivered, which can be less than asked for; filling a
        // buffer takes a loop that advances by the result.
        virtual int read (void* destBuffer, int maxBytesToRead) = 0;

    protected:
        // Has to be spelled out because the deleted copy constructor suppresses the implicit one.
        // Being protected, it serves derived classes.
        InputStream() = default;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputStream)
    };

    //==============================================================================
    // files/juce_File.h
    class JUCE_API File final
    {
    public:
        File() = default;
        // Expects an absolute path. It is not explicit, so a String passed to a File parameter
        // converts without notice.
        File (const String& absolutePath);
        File (const File&);
        ~File() = default;
        File& operator= (const String& newAbsolutePath);
        File& operator= (const File& otherFile);
        File (File&&) noexcept;
        File& operator= (File&&) noexcept;

        const String& getFullPathName() const noexcept;

        // An absolute argument replaces this path instead of being appended to it, and ".." climbs
        // to the parent.
        File getChildFile (StringRef relativeOrAbsolutePath) const;

        // Compares the paths, not what the files contain.
        bool operator== (const File&) const;

        // Const because it changes the file on disk, not this object; failure shows in the
        // returned bool alone.
        bool setLastModificationTime (Time newTime) const;

        // With the default line endings each newline is written as two bytes, so "a\nb" takes 4
        // bytes on disk. Pass nullptr as lineEndings to keep the text as it is.
        bool replaceWithText (const String& textToWrite,
                              bool asUnicode = false,
                              bool writeUnicodeHeaderBytes = false,
                              const char* lineEndings = "\r\n") const;

        enum SpecialLocationType
        {
            userHomeDirectory,
            userDocumentsDirectory,
            userDesktopDirectory,
            userMusicDirectory,
            userMoviesDirectory,
            userPicturesDirectory,
            userApplicationDataDirectory,
            commonApplicationDataDirectory,
            commonDocumentsDirectory,
            tempDirectory,
            currentExecutableFile,
            currentApplicationFile,
            invokedExecutableFile,
            hostApplicationPath,
            windowsSystemDirectory,
            globalApplicationsDirectory,
            globalApplicationsDirectoryX86,
            // The local application data folder stays on this machine, whereas
            // userApplicationDataDirectory is the roaming one.
            windowsLocalAppData
        };

        static File JUCE_CALLTYPE getSpecialLocation (const SpecialLocationType type);

        // Judges the text of the path; nothing has to exist on disk.
        static bool isAbsolutePath (StringRef path);
    };

    //==============================================================================
    // network/juce_URL.h
    class JUCE_API URL
    {
    public:
        URL();
        URL (const String& url);
        // Explicit, unlike the String constructor, so a File does not become a local file URL by
        // accident.
        explicit URL (File localFile);

        // Passing false leaves out the parameters held by the URL.
        String toString (bool includeGetParameters) const;
        String getScheme() const;
        String getOrigin() const;
        // Returns a new URL and leaves this one unchanged, so the result has to be used.
        URL getChildURL (const String& subPath) const;

    private:
        JUCE_LEAK_DETECTOR (URL)
    };

    //==============================================================================
    // network/juce_WebInputStream.h
    class JUCE_API WebInputStream : public InputStream
    {
    public:
        // Sets up the request without connecting, which leaves room for the with... calls before
        // connect().
        WebInputStream (const URL& url, bool addParametersToRequestBody);
        ~WebInputStream() override;

        // Returns the stream itself for chaining and has to come before connect(). Zero selects
        // the system's default timeout and a negative value waits without limit.
        WebInputStream& withConnectionTimeout (int timeoutInMs);
        // With 0, a redirect is not followed and its 3xx status is what getStatusCode() reports.
        WebInputStream& withNumRedirectsToFollow (int numRedirects);

        class JUCE_API Listener
        {
        public:
            virtual ~Listener() = default;
            // Has a default body in JUCE, being virtual but not pure. An override returns false to
            // abort the upload.
            virtual bool postDataSendProgress (WebInputStream& request, int bytesSent, int totalBytes);
        };

        // Blocks until the server answers or the attempt fails. The listener may be nullptr when
        // progress is of no interest. A status such as 404 still counts as connected, so check
        // getStatusCode() as well.
        bool connect (Listener* listener);
        bool isError() const;
        // Meant to be called from another thread, to release one blocked in connect() or read().
        void cancel();
        StringPairArray getResponseHeaders();
        int getStatusCode();

        // Gives -1 when the response announces no length, so a size limit also has to be enforced
        // while reading.
        int64 getTotalLength() override;
        int read (void* destBuffer, int maxBytesToRead) override;
        bool isExhausted() override;

    private:
        // The base class has a detector of its own, so one web stream is counted under both class
        // names.
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebInputStream)
    };
} // namespace juce
