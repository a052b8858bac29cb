#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** Where the web UI comes from, and what a local one on this machine changes.

    The editor shows the origin that LOOMWAVE_WEBUI_URL names, or the vendor's. When
    the variable names an origin on this machine (127.0.0.0/8, "localhost" or
    "[::1]", http or https, no path, as a local workbench serves it), that origin
    is also the service's base address for instances that have none saved, and
    audio may be downloaded from exactly that origin. Any other value changes
    nothing else.
*/
namespace WebUiOrigin
{
    inline constexpr const char* variableName = "LOOMWAVE_WEBUI_URL";

    /** LOOMWAVE_WEBUI_URL when it is set and not empty (used unchanged), otherwise the
        vendor's web UI origin. Read anew at every call.
    */
    juce::String get();

    /** The origin of an http or https address on this machine, as "scheme://host:port"
        (WebAddress::getOrigin); nullopt for any other address and for whatever WebAddress
        refuses. With bareOriginOnly, the address may hold nothing after the port but one "/".
    */
    std::optional<juce::String> loopbackOriginOf (const juce::String& url, bool bareOriginOnly);

    /** The origin LOOMWAVE_WEBUI_URL names when it is one on this machine. */
    std::optional<juce::String> getLocalWebUi();
} // namespace WebUiOrigin
