#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/** Decides which refused navigations are opened in the system browser.

    Only a link the user clicked in the top document may leave the plug-in: the
    page's document-start script reports every trusted click on a link, and a
    refused navigation to the same address within matchWindowMs (in either order,
    since the two reports travel separately) opens it, once, and no more than one
    address opens per minOpenIntervalMs. Navigations started by scripts, redirects and
    frames never open anything.

    What is opened is the address in a clean form (makeSafeUrl): https only, a plain
    host name, and everything but a short list of characters percent-encoded, so
    nothing in it can mean anything to a shell or to the opener's own parsing, while
    a query's "&" stays as it is.
*/
class ExternalLinks
{
public:
    static constexpr juce::uint32 matchWindowMs = 1500;

    /** At most one address is opened in this time, however fast the clicks come. */
    static constexpr juce::uint32 minOpenIntervalMs = 2000;
    static constexpr int maxUrlChars = 8192;

    /** The https URL in a form that is safe to hand to the system's URL opener, or
        nullopt: whatever WebAddress refuses, another scheme, an IPv6 literal, a host
        that a backslash ends, or more than maxUrlChars characters. The host is written
        in lower case and the port only when the URL names one. Path, query and fragment
        keep only RFC 3986's unreserved characters and / : @ ! * + , = ? & # and valid
        %XX escapes; every other byte is percent-encoded (so $ ` " ' \ ; | < > ( ) never
        appear raw).
    */
    static std::optional<juce::String> makeSafeUrl (const juce::String& url);

    /** A trusted click on a link of the top document. Returns the address to open now
        when a navigation to it was refused a moment ago.
    */
    std::optional<juce::String> linkClicked (const juce::String& href, juce::uint32 nowMs);

    /** A navigation the view refused. Returns the address to open now when the user
        clicked a link to it a moment ago.
    */
    std::optional<juce::String> navigationRefused (const juce::String& url, juce::uint32 nowMs);

private:
    struct Sighting
    {
        juce::String url; // in its safe form
        juce::uint32 atMs = 0;
    };

    /** A click or a refusal: the address to open when the other kind was seen a moment ago. */
    std::optional<juce::String> sighted (const juce::String& url, juce::uint32 nowMs,
                                         std::vector<Sighting>& sameKind, std::vector<Sighting>& otherKind);
    static std::optional<juce::String> takeMatch (std::vector<Sighting>& list, const juce::String& url, juce::uint32 nowMs);
    static void remember (std::vector<Sighting>& list, const juce::String& url, juce::uint32 nowMs);

    std::vector<Sighting> clicks, refusals;
    std::optional<juce::uint32> lastOpenMs;
};
