#pragma once

#include "ExternalLinks.h"
#include "NativeBridge.h"
#include "NavigationPolicy.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <optional>

/** The embedded browser that shows the web UI.

    It only ever shows documents of the web UI origin it was last sent to (see
    NavigationPolicy), or its own plain-text error page. A refused navigation, or a
    link that asks for a new window, opens in the system browser only when it follows
    the user's own click on a link of the top document (ExternalLinks). The page's
    native calls reach the NativeBridge through the framework's event listener, sealed
    by the PageChannel, and every new top-level document starts a new bridge generation.

    What happens to the page (a document of the web UI started, the error page replaced
    it, its web process or the browser's helper ended) is reported through onPageEvent
    (a document counts when its document-start script runs: WebKit also reports a load
    that failed as finished); the editor decides what to
    do about it (PageRecovery).
*/
class LoomwaveWebView final : public juce::WebBrowserComponent
{
public:
    enum class PageEvent
    {
        shown,        // a document of the web UI started (its scripts run)
        errorShown,   // a load failed and the error page replaced the page
        contentEnded, // the page's web content process ended
        viewEnded     // the browser's helper process ended: nothing more can be shown
    };

    LoomwaveWebView (const juce::String& instanceId, std::shared_ptr<NativeBridge> bridge);
    ~LoomwaveWebView() override;

    /** Navigates to a page of the given origin, which becomes the only origin allowed. */
    void goToWebUi (const juce::String& url, const juce::String& origin);

    /** Loads the page last sent to again. */
    void reloadWebUi();

    std::function<void (PageEvent)> onPageEvent;

    bool pageAboutToLoad (const juce::String& newURL) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;
    bool pageLoadFailed (const juce::String& errorInfo, const juce::String& errorDomain, int errorCode) override;
    void webContentProcessTerminated (const juce::String& reason) override;
    void newWindowAttemptingToLoad (const juce::String& newURL) override;

    /** What the system lacks for the web view to show anything, as a text for the user;
        nullopt when the view can start.
    */
    static std::optional<juce::String> findMissingRuntime();

    /** True when the browser's native view was created (on Linux: its helper process
        started and its window is embedded).
    */
    bool hasNativeView() const;

    /** Cuts the native view loose before the component is deleted: on Linux the XEmbed
        host stops taking events from the browser's window, so no resize callback can
        be queued for it any more (see DeferredDeletion).
    */
    void detachNativeView();

    /** Whether a failed load deserves the error page. A load that was only cancelled or
        interrupted (by a newer navigation, say) does not: it is recognised by WebKit's
        error domain and code where the framework passes them, and otherwise by the
        error texts ("Error code: 9", WebView2's aborted connection, and WebKit's and
        GIO's English texts) as a fallback.
    */
    static bool shouldShowErrorPage (const juce::String& errorInfo, const juce::String& errorDomain = {}, int errorCode = 0);

    /** The address of the plain-text error page for an error text. */
    static juce::String makeErrorPageUrl (const juce::String& errorInfo);

    NativeBridge& getBridge() noexcept { return *bridge; }
    NavigationPolicy& getPolicy() noexcept { return policy; }

    /** The number of times the view was sent to a page of the web UI. */
    int getNumWebUiLoads() const noexcept { return numWebUiLoads; }

    /** The last error text the view showed its error page for (empty when none). */
    const juce::String& getShownError() const noexcept { return shownError; }

    /** A failed load as the browser reported it, and whether the error page showed it. */
    struct LoadFailure
    {
        juce::String text, domain;
        int code = 0;
        bool shown = false;
    };

    /** The latest failed loads (at most maxLoadFailures), oldest first. */
    const std::vector<LoadFailure>& getLoadFailures() const noexcept { return loadFailures; }
    static constexpr size_t maxLoadFailures = 16;

private:
    class PageEvents;

    LoomwaveWebView (const juce::String& instanceId, std::shared_ptr<NativeBridge> bridge, std::shared_ptr<PageEvents> events);

    static Options makeWebViewOptions (const juce::String& instanceId,
                                       const std::shared_ptr<NativeBridge>& bridge,
                                       const std::shared_ptr<PageEvents>& events);

    void linkClicked (const juce::String& href);
    void openIfClicked (std::optional<juce::String> address);
    void report (PageEvent event);

    std::shared_ptr<NativeBridge> bridge;
    std::shared_ptr<PageEvents> events;
    NavigationPolicy policy;
    ExternalLinks externalLinks;
    juce::String currentPageUrl;
    juce::String shownError;
    std::vector<LoadFailure> loadFailures;
    int numWebUiLoads = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoomwaveWebView)
};
