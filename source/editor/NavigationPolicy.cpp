/*
 * Decides on addresses only after WebAddress has parsed them, and refuses a web document whenever
 * parsing yields nothing. setAllowedOrigin has to come first: until then only the blank and
 * plain-text pages pass.
 */
#include "NavigationPolicy.h"

std::optional<NavigationPolicy::Origin> NavigationPolicy::parseOrigin (const juce::String& url)
{
    const auto address = WebAddress::parse (url);

    if (! address.has_value())
        return std::nullopt;

    return Origin { address->getScheme(), address->getHost(), address->getPort() };
}

void NavigationPolicy::setAllowedOrigin (const juce::String& originUrl)
{
    // An address that does not parse clears the earlier origin, and no web document is allowed
    // afterwards.
    allowed = WebAddress::parse (originUrl);
}

bool NavigationPolicy::isAllowed (const juce::String& url) const
{
    if (url == "about:blank" || url == "about:srcdoc")
        return true;

    // The view's and the framework's error pages: plain text, no script.
    if (url.startsWith (errorPagePrefix) || url.startsWith ("data:text/plain,"))
        return true;

    return isWebUiDocument (url);
}

bool NavigationPolicy::isWebUiDocument (const juce::String& url) const
{
    const auto address = WebAddress::parse (url);
    return address.has_value() && allowed.has_value() && address->isSameOriginAs (*allowed);
}
