#include "LoomwaveWebView.h"

#include "WebUiAddress.h"
#include "platform/Platform.h"

LoomwaveWebView::LoomwaveWebView (const Options& options, std::shared_ptr<NativeBridge> bridgeToUse)
    : juce::WebBrowserComponent (options),
      bridge (std::move (bridgeToUse)),
      externalOpener ([] (const juce::String& url) { juce::URL (url).launchInDefaultBrowser(); })
{
}

LoomwaveWebView::~LoomwaveWebView()
{
    bridge->detach();
}

void LoomwaveWebView::goToWebUi (const juce::String& url, const juce::String& origin)
{
    policy.setAllowedOrigin (origin);
    goToURL (url);
}

bool LoomwaveWebView::pageAboutToLoad (const juce::String& newURL)
{
    if (policy.isAllowed (newURL))
        return true;

    if (externalOpener != nullptr && policy.shouldOpenExternally (newURL, juce::Time::getMillisecondCounter()))
        externalOpener (newURL);

    return false;
}

void LoomwaveWebView::detachNativeView()
{
   #if JUCE_LINUX || JUCE_BSD
    for (auto* child : getChildren())
        if (auto* embedded = dynamic_cast<juce::XEmbedComponent*> (child))
            embedded->removeClient();
   #endif
}

bool LoomwaveWebView::shouldShowErrorPage (const juce::String& errorInfo)
{
    return ! errorInfo.contains ("Error code: 9");
}

bool LoomwaveWebView::pageLoadHadNetworkError (const juce::String& errorInfo)
{
    return shouldShowErrorPage (errorInfo);
}

juce::WebBrowserComponent::Options LoomwaveWebView::makeWebViewOptions (const juce::String& instanceId,
                                                                        const std::shared_ptr<NativeBridge>& bridge)
{
    loomwave::platform::ignoreBrokenPipes();
    const auto profileFolder = WebUiAddress::getWebViewUserDataFolder (instanceId);

    auto options = Options {}
                       .withNativeIntegrationEnabled (true)
                       .withKeepPageLoadedWhenBrowserIsHidden();

   #if JUCE_WINDOWS
    options = options.withBackend (Options::Backend::webview2)
                     .withWinWebView2Options (Options::WinWebView2 {}.withUserDataFolder (profileFolder));
   #else
    juce::ignoreUnused (profileFolder);
   #endif

    for (const auto& name : bridge->getFunctionNames())
        options = options.withInitialisationData ("__juce__functions", name);

    std::weak_ptr<NativeBridge> weakBridge = bridge;

    options = options.withEventListener (NativeBridge::invokeEventId, [weakBridge] (juce::var payload)
                                         {
                                             if (auto b = weakBridge.lock())
                                                 b->handleInvoke (payload);
                                         })
                     .withEventListener (NativeBridge::documentEventId, [weakBridge] (juce::var)
                                         {
                                             if (auto b = weakBridge.lock())
                                                 b->beginNewDocument();
                                         })
                     .withUserScript (NativeBridge::getDocumentStartScript())
                     .withResourceProvider ([] (const juce::String&) -> std::optional<Resource> { return std::nullopt; },
                                            juce::URL (WebUiAddress::getWebUiOrigin()).getOrigin());

    return options;
}
