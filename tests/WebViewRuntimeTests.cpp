// What the editor tells the user when the system lacks part of the web view's runtime.
// The real loader's answer on this machine (which has everything) comes last.

#include "platform/WebViewRuntime.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// Calls findMissingWebViewRuntime with a callback in place of the system's loader, so a test can
// describe an installation that this machine does not have. The callback gets a library name and a
// symbol name and answers whether they are available; the result is empty when nothing is missing,
// otherwise it holds the message for the user. The table test answers from a set of installed
// names, the next one refuses everything to record the search order and then refuses a single
// symbol, and the last passes no callback, so its result depends on the machine it runs on.
TEST (WebViewRuntime, NamesWhatIsMissingAndThePackageThatProvidesIt)
{
    const std::set<std::string> runtime41 { "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libsoup-3.0.so.0",
                                            "libgtk-3.so.0", "libglib-2.0.so.0" };

    // The set is taken by value, so each row edits its own copy and runtime41 stays whole for the
    // rows after it.
    const auto without = [] (std::set<std::string> names, std::initializer_list<std::string> removed) {
        for (const auto& name : removed)
            names.erase (name);
        return names;
    };

    const auto with = [] (std::set<std::string> names, std::initializer_list<std::string> added) {
        names.insert (added);
        return names;
    };

    struct Row
    {
        const char* what;
        std::set<std::string> installed;
        const char* expectedPackage; // nullptr: nothing missing
    };

    // The rows build on runtime41: for WebKitGTK 4.0, without() takes three of its five names
    // away, leaving GTK 3 and GLib, and with() then adds the three 4.0 names.
    const Row rows[] = {
        { "the runtime packages of a Debian 12 desktop (sonames only)", runtime41, nullptr },
        { "the -dev links only", { "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so", "libgtk-3.so", "libglib-2.0.so" }, nullptr },
        { "no WebKitGTK of any generation", without (runtime41, { "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libsoup-3.0.so.0" }), "libwebkit2gtk-4.1-0" },
        { "WebKitGTK 4.0 with its companions", with (without (runtime41, { "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libsoup-3.0.so.0" }), { "libwebkit2gtk-4.0.so.37", "libjavascriptcoregtk-4.0.so.18", "libsoup-2.4.so.1" }), nullptr },
        { "WebKitGTK 4.0 without libsoup 2.4", with (without (runtime41, { "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libsoup-3.0.so.0" }), { "libwebkit2gtk-4.0.so.37", "libjavascriptcoregtk-4.0.so.18" }), "libsoup2.4-1" },
        { "4.1 without its JavaScriptCore", without (runtime41, { "libjavascriptcoregtk-4.1.so.0" }), "libjavascriptcoregtk-4.1-0" },
        { "4.1 without libsoup 3", without (runtime41, { "libsoup-3.0.so.0" }), "libsoup-3.0-0" },
        { "an incomplete 4.1 beside a whole 4.0: 4.0 is used", with (without (runtime41, { "libsoup-3.0.so.0" }), { "libwebkit2gtk-4.0.so.37", "libjavascriptcoregtk-4.0.so.18", "libsoup-2.4.so.1" }), nullptr },
        { "no GTK 3", without (runtime41, { "libgtk-3.so.0" }), "libgtk-3-0" },
        { "no GLib", without (runtime41, { "libglib-2.0.so.0" }), "libglib2.0-0" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);

        juce::StringArray asked;
        const auto missing = loomwave::platform::findMissingWebViewRuntime ([&] (const char* library, const char* symbol) {
            asked.add (library);
            EXPECT_NE (symbol, nullptr);
            // Names must match exactly, so "libsoup-3.0.so" is not found in runtime41. The symbol
            // plays no part here: an installed library has them all.
            return row.installed.count (library) > 0;
        });

        if (row.expectedPackage == nullptr)
        {
            // The streamed message is evaluated only on failure, so an empty result is not
            // dereferenced.
            EXPECT_FALSE (missing.has_value()) << *missing;
            continue;
        }

        // This must be an ASSERT, since the next line dereferences the result; a failure also ends
        // the remaining rows.
        ASSERT_TRUE (missing.has_value());
        EXPECT_TRUE (missing->contains (juce::String ("sudo apt install ") + row.expectedPackage)) << *missing;
    }
}

TEST (WebViewRuntime, ASonameIsTriedBeforeTheUnversionedNameAndABrokenLibraryCountsAsMissing)
{
    juce::StringArray asked;
    const auto missing = loomwave::platform::findMissingWebViewRuntime ([&] (const char* library, const char*) {
        asked.add (library);
        return false;
    });

    ASSERT_TRUE (missing.has_value());
    EXPECT_LT (asked.indexOf ("libwebkit2gtk-4.1.so.0"), asked.indexOf ("libwebkit2gtk-4.1.so"));
    EXPECT_LT (asked.indexOf ("libwebkit2gtk-4.1.so"), asked.indexOf ("libwebkit2gtk-4.0.so.37"));

    // A library that loads but lacks the functions the view calls (a damaged or too old
    // install) is as good as none.
    const auto withoutSymbols = loomwave::platform::findMissingWebViewRuntime ([] (const char*, const char* symbol) {
        // Every library loads here and one function is refused. Wrapping the symbol in a
        // juce::String compares the text, not the pointers.
        return juce::String (symbol) != "webkit_web_view_new_with_context";
    });

    ASSERT_TRUE (withoutSymbols.has_value());
    EXPECT_TRUE (withoutSymbols->contains ("WebKitGTK is missing"));
}

TEST (WebViewRuntime, ThisMachineHasEverything)
{
    const auto missing = loomwave::platform::findMissingWebViewRuntime();
    EXPECT_FALSE (missing.has_value()) << *missing;
}
