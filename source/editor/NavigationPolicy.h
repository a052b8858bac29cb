#pragma once

#include "common/WebAddress.h"

#include <juce_core/juce_core.h>

#include <optional>

/** Keeps the web view on the web UI's own origin.

    The native functions are reachable from whatever document the view shows, so
    the view may only show documents of the web UI origin (scheme, host and port, as
    WebAddress reads them), plus about:blank, about:srcdoc and plain-text error pages
    (the view's own and the framework's). (Which refused navigations the system
    browser opens is
    ExternalLinks' decision.)
*/
class NavigationPolicy
{
public:
    struct Origin
    {
        juce::String scheme, host;
        int port = 0;

        bool operator== (const Origin& other) const
        {
            return scheme == other.scheme && host == other.host && port == other.port;
        }
    };

    /** Scheme, lower-case host and port (the scheme's default when absent) of an http or
        https URL; nullopt for anything else and for whatever WebAddress refuses.
    */
    static std::optional<Origin> parseOrigin (const juce::String& url);

    /** Sets the origin the page is loaded from. */
    void setAllowedOrigin (const juce::String& originUrl);

    /** True if the view may navigate to the URL. */
    bool isAllowed (const juce::String& url) const;

    /** True if the URL is a document of the allowed origin (not a blank or error page). */
    bool isWebUiDocument (const juce::String& url) const;

    /** How the view's own plain-text error page starts; the escaped text follows. */
    static inline const juce::String errorPagePrefix { "data:text/plain;charset=utf-8," };

private:
    std::optional<WebAddress> allowed;
};
