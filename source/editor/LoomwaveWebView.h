#pragma once

#include "NativeBridge.h"
#include "NavigationPolicy.h"

#include <juce_gui_extra/juce_gui_extra.h>

/** The embedded browser that shows the web UI.

    It only ever shows documents of the web UI origin it was last sent to (see
    NavigationPolicy); other https links are opened in the system browser. The
    page's native calls reach the NativeBridge through the framework's event
    listener, and every new top-level document starts a new bridge generation.
*/
class LoomwaveWebView final : public juce::WebBrowserComponent
{
public:
    /** Opens a refused https link outside the plug-in; replaceable for tests. */
    using ExternalOpener = std::function<void (const juce::String& url)>;

    LoomwaveWebView (const Options& options, std::shared_ptr<NativeBridge> bridge);
    ~LoomwaveWebView() override;

    /** Navigates to a page of the given origin, which becomes the only origin allowed. */
    void goToWebUi (const juce::String& url, const juce::String& origin);

    bool pageAboutToLoad (const juce::String& newURL) override;
    bool pageLoadHadNetworkError (const juce::String& errorInfo) override;

    /** Cuts the native view loose before the component is deleted: on Linux the XEmbed
        host stops taking events from the browser's window, so no resize callback can
        be queued for it any more (see DeferredDeletion).
    */
    void detachNativeView();

    /** The framework shows its plain-text error page unless the error is an aborted
        connection ("Error code: 9").
    */
    static bool shouldShowErrorPage (const juce::String& errorInfo);

    NativeBridge& getBridge() noexcept          { return *bridge; }
    NavigationPolicy& getPolicy() noexcept      { return policy; }

    void setExternalOpener (ExternalOpener opener) { externalOpener = std::move (opener); }

    /** Builds the options the view is created with: a profile folder per instance id,
        the bridge's functions and listeners, and a resource provider that serves nothing.
    */
    static Options makeWebViewOptions (const juce::String& instanceId, const std::shared_ptr<NativeBridge>& bridge);

private:
    std::shared_ptr<NativeBridge> bridge;
    NavigationPolicy policy;
    ExternalOpener externalOpener;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoomwaveWebView)
};
