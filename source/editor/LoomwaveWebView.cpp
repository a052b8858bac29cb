#include "LoomwaveWebView.h"

#include "WebUiAddress.h"
#include "common/WebUiOrigin.h"
#include "platform/Platform.h"
#include "platform/WebViewRuntime.h"

/** The page's private events (link clicks, beats, leaving) and the script that sends
    them; routes them to the view, which may already be gone.
*/
class LoomwaveWebView::PageEvents final : public ::OptionsBuilder<Options>,
                                          public std::enable_shared_from_this<PageEvents>
{
public:
    Options buildOptions (const Options& initialOptions) override
    {
        std::weak_ptr<PageEvents> weakEvents = shared_from_this();

        const auto toView = [weakEvents] (auto handler) {
            return [weakEvents, handler] (juce::var payload) {
                if (auto e = weakEvents.lock())
                    if (auto* v = e->view.getComponent())
                        handler (*v, payload);
            };
        };

        return initialOptions.withEventListener (linkClickEventId, toView ([] (LoomwaveWebView& v, const juce::var& payload) {
                                                     if (const auto& href = payload.getProperty ("href", {}); href.isString())
                                                         v.linkClicked (href.toString());
                                                 }))
            .withEventListener (beatEventId, toView ([] (LoomwaveWebView& v, const juce::var&) {
                                    v.watchdog.beat (juce::Time::getMillisecondCounter());
                                }))
            .withEventListener (leavingEventId, toView ([] (LoomwaveWebView& v, const juce::var&) {
                                    v.watchdog.loadStarted (juce::Time::getMillisecondCounter());
                                }))
            .withUserScript (getDocumentStartScript());
    }

    juce::Component::SafePointer<LoomwaveWebView> view;
};

LoomwaveWebView::LoomwaveWebView (const juce::String& instanceId, std::shared_ptr<NativeBridge> bridgeToUse)
    : LoomwaveWebView (instanceId, std::move (bridgeToUse), std::make_shared<PageEvents>())
{
}

LoomwaveWebView::LoomwaveWebView (const juce::String& instanceId,
                                  std::shared_ptr<NativeBridge> bridgeToUse,
                                  std::shared_ptr<PageEvents> eventsToUse)
    : juce::WebBrowserComponent (makeWebViewOptions (instanceId, bridgeToUse, eventsToUse)),
      bridge (std::move (bridgeToUse)),
      events (std::move (eventsToUse))
{
    events->view = this;
    startTimer (PageWatchdog::beatIntervalMs);
}

LoomwaveWebView::~LoomwaveWebView()
{
    bridge->detach();
}

void LoomwaveWebView::goToWebUi (const juce::String& url, const juce::String& origin)
{
    policy.setAllowedOrigin (origin);
    currentPageUrl = url;
    shownError.clear();
    ++numWebUiLoads;
    watchdog.loadStarted (juce::Time::getMillisecondCounter());
    goToURL (url);
}

bool LoomwaveWebView::pageAboutToLoad (const juce::String& newURL)
{
    if (policy.isAllowed (newURL))
        return true;

    if (const auto address = externalLinks.navigationRefused (newURL, juce::Time::getMillisecondCounter()))
        loomwave::platform::openInSystemBrowser (*address);

    return false;
}

void LoomwaveWebView::linkClicked (const juce::String& href)
{
    if (const auto address = externalLinks.linkClicked (href, juce::Time::getMillisecondCounter()))
        loomwave::platform::openInSystemBrowser (*address);
}

void LoomwaveWebView::timerCallback()
{
    if (currentPageUrl.isNotEmpty() && watchdog.pageIsGone (juce::Time::getMillisecondCounter(), isShowing()))
    {
        ++numRecoveries;
        goToURL (currentPageUrl);
    }
}

std::optional<juce::String> LoomwaveWebView::findMissingRuntime()
{
#if JUCE_WINDOWS
    if (! areOptionsSupported (Options {}.withBackend (Options::Backend::webview2)))
        return juce::String ("The web view cannot start: the Microsoft Edge WebView2 Runtime is missing.\n\n"
                             "Install it from Microsoft, then close this window and open it again.");
#endif

    return loomwave::platform::findMissingWebViewRuntime();
}

bool LoomwaveWebView::hasNativeView() const
{
#if JUCE_LINUX || JUCE_BSD
    for (auto* child : getChildren())
        if (dynamic_cast<juce::XEmbedComponent*> (child) != nullptr)
            return true;

    return false;
#else
    return true;
#endif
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
    if (errorInfo.contains ("Error code: 9"))
        return false;

    // The framework passes WebKit's error message only, not its domain and code, so a
    // cancelled or interrupted load is recognised by WebKit's and GIO's texts for it.
    for (const auto* interrupted : { "Load request cancelled", "Frame load was interrupted",
                                     "Frame load interrupted", "Operation was cancelled" })
        if (errorInfo.containsIgnoreCase (interrupted))
            return false;

    return true;
}

bool LoomwaveWebView::pageLoadHadNetworkError (const juce::String& errorInfo)
{
    const auto show = shouldShowErrorPage (errorInfo);

    if (show)
        shownError = errorInfo;

    return show;
}

juce::String LoomwaveWebView::getDocumentStartScript()
{
    // Runs in every top-level document before the page's own scripts. Only trusted
    // clicks (made by the user, not by a script) on links are reported.
    return "if (window.top === window && window.__JUCE__ && window.__JUCE__.backend) (function () {\n"
           "  const backend = window.__JUCE__.backend;\n"
           "  window.addEventListener (\"click\", function (event) {\n"
           "    if (! event.isTrusted || ! event.target || ! event.target.closest) return;\n"
           "    const link = event.target.closest (\"a[href]\");\n"
           "    if (link && typeof link.href === \"string\")\n"
           "      backend.emitEvent (\""
         + linkClickEventId.toString() + "\", { href: link.href });\n"
                                         "  }, true);\n"
                                         "  window.addEventListener (\"pagehide\", function () { backend.emitEvent (\""
         + leavingEventId.toString() + "\", {}); });\n"
                                       "  const beat = function () { backend.emitEvent (\""
         + beatEventId.toString() + "\", {}); };\n"
                                    "  beat ();\n"
                                    "  setInterval (beat, "
         + juce::String (PageWatchdog::beatIntervalMs) + ");\n"
                                                         "}) ();\n";
}

juce::WebBrowserComponent::Options LoomwaveWebView::makeWebViewOptions (const juce::String& instanceId,
                                                                        const std::shared_ptr<NativeBridge>& bridge,
                                                                        const std::shared_ptr<PageEvents>& events)
{
    loomwave::platform::ignoreBrokenPipes();
    const auto profileFolder = WebUiAddress::getWebViewUserDataFolder (instanceId);

    auto options = Options {}
                       .withNativeIntegrationEnabled (true)
                       .withKeepPageLoadedWhenBrowserIsHidden();

#if JUCE_WINDOWS
    options = options.withBackend (Options::Backend::webview2);
#endif

    // The browser's profile: on Linux, WebKit's data and cache folders (see patches/).
    options = options.withWinWebView2Options (Options::WinWebView2 {}.withUserDataFolder (profileFolder));

    return options.withOptionsFrom (*bridge)
        .withOptionsFrom (*events)
        .withResourceProvider ([] (const juce::String&) -> std::optional<Resource> { return std::nullopt; },
                               juce::URL (WebUiOrigin::get()).getOrigin());
}
