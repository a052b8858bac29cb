#pragma once

#include <juce_core/juce_core.h>

/** Where the editor's page comes from. */
namespace WebUiAddress
{
    inline constexpr const char* originVariable = "LOOMWAVE_WEBUI_URL";

    /** LOOMWAVE_WEBUI_URL when it is set and not empty (used unchanged), otherwise the
        vendor's web UI origin. Read anew at every call.
    */
    juce::String getWebUiOrigin();

    /** origin + ("?" or "&") + "loomwaveHost=juce", then "&projectId=" and the escaped
        project id when it is not empty.
    */
    juce::String buildWebUiUrl (const juce::String& origin, const juce::String& projectId);

    /** "Loomwave/WebView2/<instance id or default>" in the roaming application-data folder,
        created if missing. An empty File when the application-data folder is unknown.
    */
    juce::File getWebViewUserDataFolder (const juce::String& instanceId);
} // namespace WebUiAddress
