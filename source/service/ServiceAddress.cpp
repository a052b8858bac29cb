/*
 * Decides whether a project's base address is used or replaced by the default. Both functions
 * apply the same trimmed(), so the text isTrusted() checks is the text choose() returns.
 */
#include "ServiceAddress.h"

#include "ServiceClient.h"
#include "common/WebAddress.h"
#include "common/WebUiOrigin.h"

#include <LoomwaveConfig.h>

namespace ServiceAddress
{
    namespace
    {
        juce::String trimmed (const juce::String& url)
        {
            auto text = url.trim();

            while (text.endsWithChar ('/'))
                text = text.dropLastCharacters (1).trim();

            return text;
        }
    } // namespace

    bool isTrusted (const juce::String& baseUrl)
    {
        const auto address = WebAddress::parse (trimmed (baseUrl));

        if (! address.has_value() || address->getRest().containsAnyOf ("?#\\"))
            return false;

        // The workbench's own stand-in on this machine, exactly.
        if (const auto local = WebUiOrigin::getLocalWebUi())
            if (address->getOrigin() == *local && address->getRest().isEmpty())
                return true;

        if (address->getScheme() != "https" || address->getPort() != 443)
            return false;

        // Only the host is compared from here on, so a path after a vendor host is accepted,
        // unlike after the local origin.
        const auto webUi = WebAddress::parse (loomwave::config::defaultWebUiOrigin);
        return (webUi.has_value() && address->getHost() == webUi->getHost())
            || address->getHost() == juce::String (loomwave::config::apiHost);
    }

    juce::String choose (const juce::String& baseUrl)
    {
        // Exactly what was checked goes on.
        return isTrusted (baseUrl) ? trimmed (baseUrl) : ServiceClient::defaultServerUrl();
    }
} // namespace ServiceAddress
