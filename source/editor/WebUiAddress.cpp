/*
 * Builds the page address that carries the project id, and a browser profile folder kept
 * separately for each instance id.
 */
#include "WebUiAddress.h"

#include "platform/Platform.h"

namespace WebUiAddress
{
    juce::String buildWebUiUrl (const juce::String& origin, const juce::String& projectId)
    {
        // An origin that already has a query is extended with "&", so the address never gets a
        // second "?".
        auto url = origin + (origin.containsChar ('?') ? "&" : "?") + "loomwaveHost=juce";

        if (projectId.isNotEmpty())
            url << "&projectId=" << juce::URL::addEscapeChars (projectId, false);

        return url;
    }

    juce::File getWebViewUserDataFolder (const juce::String& instanceId)
    {
        const auto base = loomwave::platform::getLoomwaveFolder();

        if (base == juce::File())
            return {};

        const auto folder = base.getChildFile ("WebView2")
                                .getChildFile (instanceId.isNotEmpty() ? instanceId : juce::String ("default"));
        folder.createDirectory();
        return folder;
    }
} // namespace WebUiAddress
