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
    allowed = WebAddress::parse (originUrl);
}

bool NavigationPolicy::isAllowed (const juce::String& url) const
{
    if (url == "about:blank" || url == "about:srcdoc")
        return true;

    // The framework's own error page: plain text, no script.
    if (url.startsWith ("data:text/plain,"))
        return true;

    const auto address = WebAddress::parse (url);
    return address.has_value() && allowed.has_value() && address->isSameOriginAs (*allowed);
}
