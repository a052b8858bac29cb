#pragma once

#include "LoomwaveWebView.h"
#include "NativeFunctionTable.h"
#include "PageRecovery.h"
#include "WebViewNotice.h"
#include "common/AsyncWork.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

class VelmoGeneratorProcessor;

/** The plug-in's window: a frame for the web UI.

    The web view covers the whole editor. Two timers keep the page loaded and
    pointed at the right project: the health probe reloads the page once its
    origin answers, the watcher follows the processor's instance id. Every load of
    the page goes through loadWebUi, and what went wrong with the page (an error page,
    a web process or helper that ended) is decided on in one place, PageRecovery:
    the probe's success takes the view off an error page, a third timer loads the page
    again after its web process ended, and a message replaces the page when it cannot
    be shown at all. Asynchronous native work carries a copy of editorAlive and ends
    quietly once it is false.
*/
class VelmoGeneratorEditor final : public juce::AudioProcessorEditor,
                                   public juce::DragAndDropContainer
{
public:
    static constexpr int minWidth = 640, minHeight = 560, maxWidth = 2400, maxHeight = 1800;

    /** How long a closing editor waits for background work, and for posted jobs. */
    static constexpr int closingWaitMs = 1500;

    explicit VelmoGeneratorEditor (VelmoGeneratorProcessor& processor);
    ~VelmoGeneratorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** The initial size for the main display's user area, or 992 x 840 without one. */
    static juce::Point<int> computeInitialEditorSize (std::optional<juce::Rectangle<int>> mainDisplayUserArea);

    /** The initial size for the current desktop. */
    static juce::Point<int> computeInitialEditorSize();

    //==============================================================================
    /** Starts the "/health" probe of the web UI origin; one probe runs per process at a time. */
    struct WebViewRetryProbe final : public juce::Timer
    {
        explicit WebViewRetryProbe (VelmoGeneratorEditor& e)
            : editor (e)
        {
        }
        void timerCallback() override;

        VelmoGeneratorEditor& editor;
    };

    /** Reloads the page when the processor's instance id changes. */
    struct InstanceIdWatcher final : public juce::Timer
    {
        explicit InstanceIdWatcher (VelmoGeneratorEditor& e)
            : editor (e)
        {
        }
        void timerCallback() override;

        VelmoGeneratorEditor& editor;
    };

    /** Loads the web UI's page again when a recovery is due (every second). */
    struct RecoveryTimer final : public juce::Timer
    {
        explicit RecoveryTimer (VelmoGeneratorEditor& e)
            : editor (e)
        {
        }
        void timerCallback() override;

        VelmoGeneratorEditor& editor;
    };

    /** The health job: the probe's result for the origin it used (message thread). */
    void handleHealthResult (const juce::String& origin, bool success);

    /** What the view reports about the page (message thread). */
    void handlePageEvent (LoomwaveWebView::PageEvent event);

    static constexpr int firstProbeMs = 1000, busyProbeMs = 2000, healthyProbeMs = 10000, failedProbeMs = 2000;
    static constexpr int failuresBeforeUnreachable = 3, maxFailedProbes = 1800, watcherMs = 750, probeTimeoutMs = 3000;
    static constexpr int recoveryTickMs = 1000;

    /** Folders older builds' web views left behind are removed once untouched this long. */
    static constexpr juce::int64 staleWebViewFolderAgeMs = 60 * 60 * 1000;
    static constexpr juce::uint32 staleWebViewSweepBudgetMs = 2000;

    /** True while a health probe thread runs anywhere in the process. */
    static std::atomic<bool>& healthProbeInFlight();

    //==============================================================================
    LoomwaveWebView& getWebView() noexcept { return *webView; }

    /** The message shown in place of the page, or nothing while the page is shown. */
    std::optional<juce::String> getNotice() const;

    /** Shows a message in place of the page (the page cannot be shown at all). */
    void showNotice (const juce::String& text);
    NativeBridge& getBridge() noexcept { return *bridge; }
    bool isWebUiReachable() const noexcept { return webUiReachable; }
    int getFailedProbeCount() const noexcept { return failedProbeCount; }
    int getConsecutiveProbeFailures() const noexcept { return consecutiveProbeFailures; }
    juce::String getLoadedProjectId() const { return loadedProjectId; }
    WebViewRetryProbe& getRetryProbe() noexcept { return retryProbe; }
    InstanceIdWatcher& getInstanceIdWatcher() noexcept { return instanceIdWatcher; }
    const PageRecovery& getRecovery() const noexcept { return recovery; }

    /** The text shown when the view's helper has ended. */
    static inline const juce::String viewEndedText { "The web view has stopped.\n\nClose this window and open it again." };

private:
    static void runProbe (VelmoGeneratorEditor* editor, AsyncWork::Liveness alive, juce::String origin);

    /** Sends the view to the web UI's page for the current instance id. */
    void loadWebUi (const juce::String& origin);
    void updateNotice();

    // The liveness flag comes first: the web view's functions hold copies of it.
    AsyncWork::Liveness editorAlive = std::make_shared<std::atomic<bool>> (true);
    std::shared_ptr<NativeBridge> bridge;
    std::unique_ptr<LoomwaveWebView> webView; // handed to DeferredDeletion when the editor closes
    WebViewRetryProbe retryProbe { *this };
    bool webUiReachable = false;
    int failedProbeCount = 0;
    int consecutiveProbeFailures = 0;
    juce::String loadedProjectId;
    InstanceIdWatcher instanceIdWatcher { *this };
    VelmoGeneratorProcessor& processorRef;
    PageRecovery recovery;
    RecoveryTimer recoveryTimer { *this };
    WebViewNotice notice;
    bool runtimeMissing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VelmoGeneratorEditor)
};
