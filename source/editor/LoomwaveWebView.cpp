/*
 * Builds the browser's options, filters its navigations and turns load failures and process ends
 * into page events. The options are made before the browser exists, so the bridge and the click
 * listener are shared objects that get their link to the view afterwards. Clicks come in through
 * the sealed channel and refusals through the navigation callbacks; both end in ExternalLinks,
 * whose answer goes to the system browser. The address last sent to is kept apart from what is on
 * screen, so a reload also works from the error page.
 */
#include "LoomwaveWebView.h"

#include "WebUiAddress.h"
#include "common/WebUiOrigin.h"
#include "platform/Platform.h"
#include "platform/WebViewRuntime.h"

/** The page's link clicks (sent by the PageChannel's script alone) and where they go:
    the view, which may already be gone.
*/
class LoomwaveWebView::PageEvents final : public ::OptionsBuilder<Options>,
                                          public std::enable_shared_from_this<PageEvents>
{
public:
    explicit PageEvents (std::shared_ptr<const PageChannel> channelToUse)
        : channel (std::move (channelToUse))
    {
    }

    Options buildOptions (const Options& initialOptions) override
    {
        // Requires ownership by a shared_ptr. The listener is stored with the options and does not
        // keep this object alive: an event arriving after its release does nothing.
        std::weak_ptr<PageEvents> weakEvents = shared_from_this();

        // A message that does not unseal, a view that is gone or an href that is not a string each
        // end the chain without effect.
        return initialOptions.withEventListener (PageChannel::linkClickEventId, [weakEvents] (juce::var sealed) {
            if (auto e = weakEvents.lock())
                if (const auto payload = e->channel->unseal (sealed))
                    if (auto* v = e->view.getComponent())
                        if (const auto& href = payload->getProperty ("href", {}); href.isString())
                            v->linkClicked (href.toString());
        });
    }

    // The same channel as the bridge's, so clicks are unsealed with what the page's script sealed
    // them for.
    const std::shared_ptr<const PageChannel> channel;
    // Empty while the options are built; the view's constructor sets it, and it becomes null by
    // itself when the view is deleted.
    juce::Component::SafePointer<LoomwaveWebView> view;
};

// PageEvents is made here because both the base class's options and the member need the same
// object. The bridge is copied, not moved, since arguments are evaluated in no fixed order and
// getSharedChannel() needs the pointer intact.
LoomwaveWebView::LoomwaveWebView (const juce::String& instanceId, std::shared_ptr<NativeBridge> bridgeToUse)
    : LoomwaveWebView (instanceId, bridgeToUse, std::make_shared<PageEvents> (bridgeToUse->getSharedChannel()))
{
}

// The base class is initialised before the members, so the options read both pointers before the
// members move them away.
LoomwaveWebView::LoomwaveWebView (const juce::String& instanceId,
                                  std::shared_ptr<NativeBridge> bridgeToUse,
                                  std::shared_ptr<PageEvents> eventsToUse)
    : juce::WebBrowserComponent (makeWebViewOptions (instanceId, bridgeToUse, eventsToUse)),
      bridge (std::move (bridgeToUse)),
      events (std::move (eventsToUse))
{
    events->view = this;

    // The handler holds a plain pointer to the view, so the destructor has to clear it.
    bridge->onDocumentStarted = [this] (const juce::String& address) {
        if (policy.isWebUiDocument (address))
            report (PageEvent::shown);
    };
}

LoomwaveWebView::~LoomwaveWebView()
{
    // The bridge is shared and may outlive the view: the handler must not be called on a deleted
    // view, and answers still under way must not be sent to it.
    bridge->onDocumentStarted = nullptr;
    bridge->detach();
}

void LoomwaveWebView::goToWebUi (const juce::String& url, const juce::String& origin)
{
    // The origin is set before navigating, because pageAboutToLoad asks the policy and would judge
    // the new page by the previous origin.
    policy.setAllowedOrigin (origin);
    currentPageUrl = url;
    shownError.clear();
    ++numWebUiLoads;
    goToURL (url);
}

void LoomwaveWebView::reloadWebUi()
{
    // Nothing to load before the first goToWebUi.
    if (currentPageUrl.isEmpty())
        return;

    shownError.clear();
    ++numWebUiLoads;
    goToURL (currentPageUrl);
}

void LoomwaveWebView::report (PageEvent event)
{
    if (onPageEvent != nullptr)
        onPageEvent (event);
}

bool LoomwaveWebView::pageAboutToLoad (const juce::String& newURL)
{
    // Returning true lets the load go on; false cancels it.
    if (policy.isAllowed (newURL))
        return true;

    openIfClicked (externalLinks.navigationRefused (newURL, juce::Time::getMillisecondCounter()));
    return false;
}

void LoomwaveWebView::newWindowAttemptingToLoad (const juce::String& newURL)
{
    // A link with target="_blank": the view opens no windows, but the system browser
    // may take a link the user clicked.
    openIfClicked (externalLinks.navigationRefused (newURL, juce::Time::getMillisecondCounter()));
}

void LoomwaveWebView::linkClicked (const juce::String& href)
{
    // The refusal may have been reported before the click; in that case the address is opened from
    // here.
    openIfClicked (externalLinks.linkClicked (href, juce::Time::getMillisecondCounter()));
}

void LoomwaveWebView::openIfClicked (std::optional<juce::String> address)
{
    if (address.has_value())
        loomwave::platform::openInSystemBrowser (*address);
}

bool LoomwaveWebView::pageLoadHadNetworkError (const juce::String& errorInfo)
{
    // This callback brings no domain or code, so the decision rests on the error text alone.
    return pageLoadFailed (errorInfo, {}, 0);
}

bool LoomwaveWebView::pageLoadFailed (const juce::String& errorInfo, const juce::String& errorDomain, int errorCode)
{
    const auto show = shouldShowErrorPage (errorInfo, errorDomain, errorCode);

    if (loadFailures.size() >= maxLoadFailures)
        loadFailures.erase (loadFailures.begin());

    // Interrupted loads are recorded too, with shown set to false.
    loadFailures.push_back ({ errorInfo, errorDomain, errorCode, show });

    if (! show)
        return false;

    // The view's own error page rather than the framework's: the text is escaped, so a
    // "#" or "%" in it cannot cut it short, and any language shows as written.
    shownError = errorInfo;
    // currentPageUrl stays untouched, so reloadWebUi returns to the web UI page and not to this
    // one.
    goToURL (makeErrorPageUrl (errorInfo));
    report (PageEvent::errorShown);
    return false;
}

void LoomwaveWebView::webContentProcessTerminated (const juce::String& reason)
{
    // Any reason other than the helper's exit counts as the end of the page's content process.
    report (reason == "helper-exited" ? PageEvent::viewEnded : PageEvent::contentEnded);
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
    // The helper's window is held by an XEmbedComponent child, so having no such child means there
    // is no native view.
    for (auto* child : getChildren())
        if (dynamic_cast<juce::XEmbedComponent*> (child) != nullptr)
            return true;

    return false;
#else
    // No check is made on other platforms.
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

bool LoomwaveWebView::shouldShowErrorPage (const juce::String& errorInfo, const juce::String& errorDomain, int errorCode)
{
    struct Interruption
    {
        const char* domain;
        int code;
    };

    // WebKit's and GIO's codes for a load that stopped because another took its place.
    static constexpr Interruption interruptions[] {
        { "WebKitNetworkError", 302 }, // WEBKIT_NETWORK_ERROR_CANCELLED
        { "WebKitPolicyError", 102 },  // WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE
        { "g-io-error-quark", 19 },    // G_IO_ERROR_CANCELLED
    };

    // A domain settles the matter without a look at the text: "WebKitNetworkError" with 302 gives
    // false, with any other code true, even if the text speaks of a cancelled load.
    if (errorDomain.isNotEmpty())
    {
        // Domain and code must both match, as a code has a meaning only within its domain.
        for (const auto& interruption : interruptions)
            if (errorDomain == interruption.domain && errorCode == interruption.code)
                return false;

        return true;
    }

    // No domain: WebView2's status text, or a framework that passes WebKit's message alone.
    if (errorInfo.contains ("Error code: 9"))
        return false;

    for (const auto* interrupted : { "Load request cancelled", "Frame load was interrupted",
                                     "Frame load interrupted", "Operation was cancelled" })
        if (errorInfo.containsIgnoreCase (interrupted))
            return false;

    return true;
}

juce::String LoomwaveWebView::makeErrorPageUrl (const juce::String& errorInfo)
{
    // Escaped as a parameter, so "#" becomes "%23" and "%" becomes "%25".
    return NavigationPolicy::errorPagePrefix + juce::URL::addEscapeChars (errorInfo, true, false);
}

// Static because it runs while the base class is still to be constructed: no member of the view
// may be used here.
juce::WebBrowserComponent::Options LoomwaveWebView::makeWebViewOptions (const juce::String& instanceId,
                                                                        const std::shared_ptr<NativeBridge>& bridge,
                                                                        const std::shared_ptr<PageEvents>& events)
{
    // Done before the browser is constructed, so it is in force from the browser's first write.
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

    // The bridge first: its channel script wraps what every later script sends.
    return options.withOptionsFrom (*bridge)
        .withOptionsFrom (*events)
        .withResourceProvider ([] (const juce::String&) -> std::optional<Resource> { return std::nullopt; },
                               juce::URL (WebUiOrigin::get()).getOrigin());
}
