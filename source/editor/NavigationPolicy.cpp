#include "NavigationPolicy.h"

std::optional<NavigationPolicy::Origin> NavigationPolicy::parseOrigin (const juce::String& url)
{
    const auto schemeEnd = url.indexOf ("://");

    if (schemeEnd <= 0)
        return std::nullopt;

    Origin origin;
    origin.scheme = url.substring (0, schemeEnd).toLowerCase();

    if (origin.scheme != "http" && origin.scheme != "https")
        return std::nullopt;

    const auto rest = url.substring (schemeEnd + 3);
    auto authorityEnd = rest.length();

    for (const auto terminator : { '/', '?', '#', '\\' })
    {
        const auto index = rest.indexOfChar (terminator);

        if (index >= 0)
            authorityEnd = juce::jmin (authorityEnd, index);
    }

    const auto authority = rest.substring (0, authorityEnd);

    if (authority.isEmpty() || authority.containsChar ('@'))
        return std::nullopt;

    juce::String host, port;

    if (authority.startsWithChar ('['))
    {
        const auto close = authority.indexOfChar (']');

        if (close < 0)
            return std::nullopt;

        host = authority.substring (0, close + 1);
        const auto after = authority.substring (close + 1);

        if (after.isNotEmpty())
        {
            if (! after.startsWithChar (':'))
                return std::nullopt;

            port = after.substring (1);
        }
    }
    else
    {
        const auto colon = authority.indexOfChar (':');
        host = colon >= 0 ? authority.substring (0, colon) : authority;
        port = colon >= 0 ? authority.substring (colon + 1) : juce::String();
    }

    if (host.isEmpty())
        return std::nullopt;

    origin.host = host.toLowerCase();

    if (port.isEmpty())
    {
        origin.port = origin.scheme == "https" ? 443 : 80;
    }
    else
    {
        if (! port.containsOnly ("0123456789") || port.length() > 5)
            return std::nullopt;

        origin.port = port.getIntValue();

        if (origin.port < 1 || origin.port > 65535)
            return std::nullopt;
    }

    return origin;
}

void NavigationPolicy::setAllowedOrigin (const juce::String& originUrl)
{
    allowed = parseOrigin (originUrl);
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
    const auto origin = parseOrigin (url);
    return origin.has_value() && allowed.has_value() && *origin == *allowed;
}
