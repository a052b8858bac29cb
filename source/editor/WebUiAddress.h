#pragma once

#include <juce_core/juce_core.h>

/** The editor's page address and browser profile (the origin is WebUiOrigin's). */
namespace WebUiAddress
{
    /** origin + ("?" or "&") + "loomwaveHost=juce", then "&projectId=" and the escaped
        project id when it is not empty.
    */
    juce::String buildWebUiUrl (const juce::String& origin, const juce::String& projectId);

    /** "Loomwave/WebView2/<instance id or default>" in the roaming application-data folder,
        created if missing. An empty File when the application-data folder is unknown.
    */
    juce::File getWebViewUserDataFolder (const juce::String& instanceId);
} // namespace WebUiAddress
