/*
 * Finds out whether the libraries the web view opens at run time can be loaded, and words a
 * message for the user about the first one missing. A table lists two WebKitGTK generations in
 * order of preference; the search settles on one, then checks its companions, then GTK and GLib.
 * All checks go through a LibraryProbe passed in by the caller, and the overload without arguments
 * supplies one built on dlopen and dlsym.
 */
#include "WebViewRuntime.h"

#include <dlfcn.h>

#include <initializer_list>

namespace loomwave::platform
{
    namespace
    {
        using Names = std::initializer_list<const char*>;

        struct Library
        {
            // An initializer_list does not own its elements. The arrays live as long as the
            // namespace-scope constants below; a Library built as a local and copied out would be
            // left pointing at dead storage.
            Names names;        // as the web view opens it: soname first
            const char* symbol; // one function the web view calls
        };

        struct WebKitGeneration
        {
            const char* label; // for the user
            Library webkit, javascriptCore, soup;
            const char *webkitPackage, *javascriptCorePackage, *soupPackage;
        };

        // Order matters: the first complete entry wins, and entry 0 also supplies the package to
        // suggest when no WebKitGTK is found.
        const WebKitGeneration generations[] {
            { "WebKitGTK 4.1",
              { { "libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1.so" }, "webkit_web_view_new_with_context" },
              { { "libjavascriptcoregtk-4.1.so.0", "libjavascriptcoregtk-4.1.so" }, "jsc_value_to_json" },
              { { "libsoup-3.0.so.0", "libsoup-3.0.so" }, "soup_message_headers_new" },
              "libwebkit2gtk-4.1-0",
              "libjavascriptcoregtk-4.1-0",
              "libsoup-3.0-0" },
            { "WebKitGTK 4.0",
              { { "libwebkit2gtk-4.0.so.37", "libwebkit2gtk-4.0.so" }, "webkit_web_view_new_with_context" },
              { { "libjavascriptcoregtk-4.0.so.18", "libjavascriptcoregtk-4.0.so" }, "jsc_value_to_json" },
              { { "libsoup-2.4.so.1", "libsoup-2.4.so" }, "soup_message_headers_new" },
              "libwebkit2gtk-4.0-37",
              "libjavascriptcoregtk-4.0-18",
              "libsoup2.4-1" },
        };

        const Library gtk { { "libgtk-3.so.0", "libgtk-3.so" }, "gtk_plug_new" };
        const Library glib { { "libglib-2.0.so.0", "libglib-2.0.so" }, "g_free" };

        bool isAvailable (const Library& library, const LibraryProbe& probe)
        {
            // A library that loads but lacks the symbol counts as absent under that name, and the
            // next name is tried.
            for (const auto* name : library.names)
                if (probe (name, library.symbol))
                    return true;

            return false;
        }

        // The package text also goes into the apt command, so it must be the exact package name,
        // while what is free wording.
        juce::String missing (const juce::String& what, const juce::String& package)
        {
            return "The web view cannot start: " + what + " is missing.\n\n"
                 + "Install the Debian package " + package + " (sudo apt install " + package
                 + "), then close this window and open it again.";
        }
    } // namespace

    std::optional<juce::String> findMissingWebViewRuntime (const LibraryProbe& probe)
    {
        // The first generation whose WebKitGTK is there is the one the web view uses,
        // as long as its two companions are there too.
        const WebKitGeneration* installed = nullptr;

        // A whole generation beats an earlier incomplete one: with 4.1 lacking libsoup and 4.0
        // complete, installed moves from 4.1 to 4.0. If both are incomplete it stays at 4.1, and
        // that one's gap is reported.
        for (const auto& generation : generations)
        {
            if (! isAvailable (generation.webkit, probe))
                continue;

            if (isAvailable (generation.javascriptCore, probe) && isAvailable (generation.soup, probe))
            {
                installed = &generation;
                break;
            }

            if (installed == nullptr)
                installed = &generation; // incomplete: reported below unless another is whole
        }

        if (installed == nullptr)
            return missing ("WebKitGTK", generations[0].webkitPackage);

        // For a whole generation this check and the next pass again; they only produce a message
        // for an incomplete one. Just the first gap is named, so a user missing two libraries
        // learns of the second on the next try.
        if (! isAvailable (installed->javascriptCore, probe))
            return missing (juce::String (installed->label) + "'s JavaScriptCore", installed->javascriptCorePackage);

        if (! isAvailable (installed->soup, probe))
            return missing (juce::String ("libsoup (for ") + installed->label + ")", installed->soupPackage);

        if (! isAvailable (gtk, probe))
            return missing ("GTK 3", "libgtk-3-0");

        if (! isAvailable (glib, probe))
            return missing ("GLib", "libglib2.0-0");

        return std::nullopt;
    }

    juce::String describeBrokenWebView()
    {
        return "The web view could not start.\n\n"
               "Close this window and open it again. If it happens every time, WebKitGTK may be "
               "damaged: reinstall the Debian package libwebkit2gtk-4.1-0 (sudo apt install "
               "--reinstall libwebkit2gtk-4.1-0).";
    }

    std::optional<juce::String> findMissingWebViewRuntime()
    {
        return findMissingWebViewRuntime ([] (const char* libraryName, const char* symbolName) {
            // RTLD_NOLOAD first: a library the process already has costs nothing to ask about.
            // A library loaded here stays (RTLD_NODELETE): loading WebKitGTK or GLib starts
            // threads that must never find their code unmapped.
            auto* handle = ::dlopen (libraryName, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE);

            // With RTLD_NOLOAD, null only means the library is not in the process yet, so the real
            // load is tried before giving up.
            if (handle == nullptr)
                handle = ::dlopen (libraryName, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);

            if (handle == nullptr)
                return false;

            // The symbol is looked up while the handle is still open. dlclose then gives back the
            // reference this probe took, and RTLD_NODELETE keeps the code mapped.
            const auto found = ::dlsym (handle, symbolName) != nullptr;
            ::dlclose (handle);
            return found;
        });
    }
} // namespace loomwave::platform
