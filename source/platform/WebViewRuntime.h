#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

/** What the embedded web view needs from the system.

    On Linux the web view is WebKitGTK in a helper process, and the framework opens
    WebKitGTK, its JavaScriptCore and libsoup, GTK 3 and GLib at run time, by name.
    When one of them cannot be opened the view stays blank and says nothing, so the
    editor asks here first and shows what is missing instead. On Windows the
    framework reports a missing WebView2 runtime itself (the editor asks it), so
    nothing is looked up here.
*/
namespace loomwave::platform
{
    /** Opens a shared library by name and tells whether it loaded and has the symbol. */
    using LibraryProbe = std::function<bool (const char* libraryName, const char* symbolName)>;

    /** A short text for the user naming what is missing and the Debian package that
        provides it, or nullopt when the web view has what it needs. The libraries are
        looked for under the same names, in the same order, as the web view opens them
        (each by its soname, then by its unversioned name; the WebKitGTK 4.1 set, then
        the 4.0 set).
    */
    std::optional<juce::String> findMissingWebViewRuntime (const LibraryProbe& probe);

    /** The same, with the system's dynamic loader. */
    std::optional<juce::String> findMissingWebViewRuntime();

    /** A short text for the user when the runtime is there but the web view did not
        start (or its content process keeps ending): what to reinstall.
    */
    juce::String describeBrokenWebView();
} // namespace loomwave::platform
