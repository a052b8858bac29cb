/*
 * Picks the web UI address from one environment variable or the configured default, and separately
 * reduces that variable to a loopback origin, so get() may return a value that getLocalWebUi()
 * turns down.
 */
#include "WebUiOrigin.h"

#include "common/WebAddress.h"
#include "platform/Platform.h"

#include <LoomwaveConfig.h>

namespace WebUiOrigin
{
    juce::String get()
    {
        const auto value = loomwave::platform::getEnvironmentVariable (variableName);

        if (value.has_value() && value->isNotEmpty())
            return *value;

        return loomwave::config::defaultWebUiOrigin;
    }

    std::optional<juce::String> loopbackOriginOf (const juce::String& url, bool bareOriginOnly)
    {
        const auto address = WebAddress::parse (url);

        if (! address.has_value() || ! address->isLoopback())
            return std::nullopt;

        if (bareOriginOnly && address->getRest().isNotEmpty() && address->getRest() != "/")
            return std::nullopt;

        return address->getOrigin();
    }

    std::optional<juce::String> getLocalWebUi()
    {
        const auto value = loomwave::platform::getEnvironmentVariable (variableName);

        if (! value.has_value() || value->isEmpty())
            return std::nullopt;

        return loopbackOriginOf (*value, true);
    }
} // namespace WebUiOrigin
