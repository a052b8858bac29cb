#pragma once

#include "ExternalLinks.h"
#include "NativeBridge.h"
#include "NavigationPolicy.h"
#include "PageWatchdog.h"

#include <juce_gui_extra/juce_gui_extra.h>

/** The embedded browser that shows the web UI.

    It only ever shows documents of the web UI origin it was last sent to (see
    NavigationPolicy). A refused navigation opens in the system browser only when
    it follows the user's own click on a link of the top document (ExternalLinks).
    The page's native calls reach the NativeBridge through the framework's event
    listener, and every new top-level document starts a new bridge generation.
    The view loads its page again when the page stops beating (PageWatchdog).
*/
class LoomwaveWebView final : public juce::WebBrowserComponent,
                              private juce::Timer
{
public:
    // The private events of the document-start script.
    static inline const juce::Identifier linkClickEventId { "__loomwave__link" };
    static inline const juce::Identifier beatEventId { "__loomwave__beat" };
    static inline const juce::Identifier leavingEventId { "__loomwave__leaving" };

    LoomwaveWebView (const juce::String& instanceId, std::shared_ptr<NativeBridge> bridge);
    ~LoomwaveWebView() override;

    /** Navigates to a page of the given origin, which becomes the only origin allowed. */
    void goToWebUi (const juce::String& url, const juce::String& origin);

    bool pageAboutToLoad (const juce::String& newURL) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;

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

    /** The framework shows its plain-text error page for a failed load, except for an
        aborted connection ("Error code: 9") and a load that was only cancelled or
        interrupted (by a newer navigation, say): those leave the view as it is.
    */
    static bool shouldShowErrorPage (const juce::String& errorInfo);

    /** The script every top-level document runs after the bridge's: it reports the
        user's clicks on links, the document leaving, and beats.
    */
    static juce::String getDocumentStartScript();

    NativeBridge& getBridge() noexcept { return *bridge; }
    NavigationPolicy& getPolicy() noexcept { return policy; }

    /** The number of times the view was sent to a page of the web UI. */
    int getNumWebUiLoads() const noexcept { return numWebUiLoads; }

    /** The last error text the view showed its error page for (empty when none). */
    const juce::String& getShownError() const noexcept { return shownError; }

    /** Number of times the page was loaded again because it had stopped beating. */
    int getNumRecoveries() const noexcept { return numRecoveries; }

private:
    class PageEvents;

    LoomwaveWebView (const juce::String& instanceId, std::shared_ptr<NativeBridge> bridge, std::shared_ptr<PageEvents> events);

    static Options makeWebViewOptions (const juce::String& instanceId,
                                       const std::shared_ptr<NativeBridge>& bridge,
                                       const std::shared_ptr<PageEvents>& events);

    void linkClicked (const juce::String& href);
    void timerCallback() override;

    std::shared_ptr<NativeBridge> bridge;
    std::shared_ptr<PageEvents> events;
    NavigationPolicy policy;
    ExternalLinks externalLinks;
    PageWatchdog watchdog;
    juce::String currentPageUrl;
    juce::String shownError;
    int numRecoveries = 0, numWebUiLoads = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoomwaveWebView)
};
