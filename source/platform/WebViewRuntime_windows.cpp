#include "WebViewRuntime.h"

namespace loomwave::platform
{
    std::optional<juce::String> findMissingWebViewRuntime (const LibraryProbe&)
    {
        // The WebView2 runtime is found through its loader, which the framework asks
        // (WebBrowserComponent::areOptionsSupported); there are no libraries to look for here.
        return std::nullopt;
    }

    juce::String describeBrokenWebView()
    {
        return "The web view could not start: the Microsoft Edge WebView2 Runtime may be damaged.\n\n"
               "Repair or reinstall it (Settings, Apps), then close this window and open it again.";
    }

    std::optional<juce::String> findMissingWebViewRuntime()
    {
        return std::nullopt;
    }
} // namespace loomwave::platform
