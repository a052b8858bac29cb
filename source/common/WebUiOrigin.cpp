#include "WebUiOrigin.h"

#include "platform/Platform.h"

#include <LoomwaveConfig.h>

namespace WebUiOrigin
{
    namespace
    {
        bool isLoopbackHost (const juce::String& host)
        {
            if (host == "localhost" || host == "[::1]")
                return true;

            const auto octets = juce::StringArray::fromTokens (host, ".", "");

            if (octets.size() != 4 || octets[0] != "127")
                return false;

            for (const auto& octet : octets)
                if (octet.isEmpty() || octet.length() > 3 || ! octet.containsOnly ("0123456789") || octet.getIntValue() > 255)
                    return false;

            return true;
        }
    } // namespace

    juce::String get()
    {
        const auto value = loomwave::platform::getEnvironmentVariable (variableName);

        if (value.has_value() && value->isNotEmpty())
            return *value;

        return loomwave::config::defaultWebUiOrigin;
    }

    std::optional<juce::String> loopbackOriginOf (const juce::String& url, bool bareOriginOnly)
    {
        const auto schemeEnd = url.indexOf ("://");
        const auto scheme = url.substring (0, juce::jmax (0, schemeEnd)).toLowerCase();

        if (scheme != "http" && scheme != "https")
            return std::nullopt;

        const auto rest = url.substring (schemeEnd + 3);
        const auto authorityEnd = rest.indexOfAnyOf ("/?#\\");
        const auto authority = authorityEnd < 0 ? rest : rest.substring (0, authorityEnd);
        const auto after = authorityEnd < 0 ? juce::String() : rest.substring (authorityEnd);

        if (bareOriginOnly && after.isNotEmpty() && after != "/")
            return std::nullopt;

        // "[::1]:8080", "localhost:8080", "127.0.0.1": the port follows the last colon after any bracket.
        const auto portColon = authority.lastIndexOfChar (':');
        const auto hasPort = portColon > authority.lastIndexOfChar (']');
        const auto host = (hasPort ? authority.substring (0, portColon) : authority).toLowerCase();
        const auto port = hasPort ? authority.substring (portColon + 1) : juce::String (scheme == "https" ? "443" : "80");

        if (! isLoopbackHost (host) || port.isEmpty() || port.length() > 5 || ! port.containsOnly ("0123456789")
            || port.getIntValue() < 1 || port.getIntValue() > 65535)
            return std::nullopt;

        return scheme + "://" + host + ":" + juce::String (port.getIntValue());
    }

    std::optional<juce::String> getLocalWebUi()
    {
        const auto value = loomwave::platform::getEnvironmentVariable (variableName);

        if (! value.has_value() || value->isEmpty())
            return std::nullopt;

        return loopbackOriginOf (*value, true);
    }
} // namespace WebUiOrigin
