/*
 * Hosts the web UI inside the plug-in editor and keeps it loaded. Page events, health probes, the
 * instance id watcher and the recovery timer can each lead to loadWebUi, while PageRecovery spaces
 * out the repeats after trouble. Probes run on a worker and hand their result back through a
 * posted job, guarded by editorAlive, which the destructor clears before anything else. When the
 * page cannot be shown, a notice takes the view's place.
 */
#include "VelmoGeneratorEditor.h"

#include "DeferredDeletion.h"
#include "WebUiAddress.h"
#include "common/WebUiOrigin.h"
#include "files/CacheDownloads.h"
#include "platform/Platform.h"
#include "platform/WebViewRuntime.h"
#include "processor/VelmoGeneratorProcessor.h"

//==============================================================================
// Defined with the editor, so that the processor's own code does not depend on it.
juce::AudioProcessorEditor* VelmoGeneratorProcessor::createEditor()
{
    return new VelmoGeneratorEditor (*this);
}

//==============================================================================
juce::Point<int> VelmoGeneratorEditor::computeInitialEditorSize (std::optional<juce::Rectangle<int>> area)
{
    if (! area.has_value())
        return { 992, 840 };

    // Takes a share of the screen, cuts off the fraction and then applies the limits. Example:
    // 1024 by 768 gives 942 by 675, and 1920 by 1080 is capped at 992 by 840. An area 600 wide
    // gives 552, raised to 640, so the editor can be larger than a very small screen.
    const auto width = juce::jlimit (640, 992, (int) ((double) area->getWidth() * 0.92));
    const auto height = juce::jlimit (560, 840, (int) ((double) area->getHeight() * 0.88));
    return { width, height };
}

juce::Point<int> VelmoGeneratorEditor::computeInitialEditorSize()
{
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays)
        if (display.isMain)
            return computeInitialEditorSize (display.userArea);

    // With no main display listed, the fixed default size applies.
    return computeInitialEditorSize (std::nullopt);
}

// One flag for all editors in the process, so that several open editors do not probe the server at
// the same time.
std::atomic<bool>& VelmoGeneratorEditor::healthProbeInFlight()
{
    static std::atomic<bool> inFlight { false };
    return inFlight;
}

//==============================================================================
VelmoGeneratorEditor::VelmoGeneratorEditor (VelmoGeneratorProcessor& p)
    : AudioProcessorEditor (p),
      bridge (std::make_shared<NativeBridge> (NativeFunctionTable::make ({ p, this, editorAlive }))),
      webView (std::make_unique<LoomwaveWebView> (p.getInstanceId(), bridge)),
      processorRef (p)
{
    // Holds the view weakly, because the bridge is shared and may outlive it; an answer that
    // arrives after the view is deleted is dropped.
    bridge->setEmitter ([view = juce::Component::SafePointer<juce::WebBrowserComponent> (webView.get())] (const juce::var& payload) {
        if (auto* v = view.getComponent())
            v->emitEventIfBrowserIsVisible (NativeBridge::completeEventId, payload);
    });

    const auto size = computeInitialEditorSize();
    setSize (size.x, size.y);
    setResizable (true, true);
    setResizeLimits (minWidth, minHeight, maxWidth, maxHeight);

    addAndMakeVisible (*webView);
    webView->setInterceptsMouseClicks (true, true);
    webView->setWantsKeyboardFocus (true);
    addChildComponent (notice);

    // Without its runtime the view would stay blank and say nothing.
    if (const auto missing = LoomwaveWebView::findMissingRuntime())
    {
        // updateNotice returns early while this is set, so no later page event can take the
        // message away.
        runtimeMissing = true;
        showNotice (*missing);
    }
    else if (! webView->hasNativeView())
    {
        runtimeMissing = true;
        showNotice (loomwave::platform::describeBrokenWebView());
    }

    // What the web views of earlier builds left in the user's folders goes, once per process.
    static std::atomic<bool> staleFoldersSwept { false };

    // exchange returns the earlier value, so only the first editor to get here starts the sweep.
    if (! staleFoldersSwept.exchange (true))
        AsyncWork::startWorker ([] { loomwave::platform::removeStaleWebViewFolders (staleWebViewFolderAgeMs, staleWebViewSweepBudgetMs); });

    // Connected before the first load, so that none of its events are missed.
    webView->onPageEvent = [this] (LoomwaveWebView::PageEvent event) { handlePageEvent (event); };
    loadWebUi (WebUiOrigin::get());

    retryProbe.startTimer (firstProbeMs);
    instanceIdWatcher.startTimer (watcherMs);
    recoveryTimer.startTimer (recoveryTickMs);
}

VelmoGeneratorEditor::~VelmoGeneratorEditor()
{
    // Comes first because timers and queued jobs still run during the waits below, and they test
    // this flag before they act.
    editorAlive->store (false);
    bridge->detach();
    webView->onPageEvent = nullptr; // the view outlives the editor for a moment

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    const auto onMessageThread = mm != nullptr && mm->isThisTheMessageThread();

    // Jobs already queued run now, while every member still exists; they find the
    // liveness flag false and leave the editor alone.
    if (onMessageThread)
        mm->runDispatchLoopUntil (120);

    retryProbe.stopTimer();
    instanceIdWatcher.stopTimer();
    recoveryTimer.stopTimer();

    // Cancelled before the wait, so that workers busy with downloads can finish within
    // closingWaitMs.
    CacheDownloads::cancelAllDownloads();

    AsyncWork::waitForRunningWorkers (closingWaitMs);

    // Off the message thread the dispatch loop above was not run, so the queued jobs are waited
    // for instead.
    if (! onMessageThread)
        AsyncWork::waitForPendingJobs (closingWaitMs);

    // The view goes later, cut loose from its native window twice: now (on the message
    // thread), and again just before it is deleted (see DeferredDeletion).
    if (onMessageThread)
        webView->detachNativeView();

    DeferredDeletion::deleteSoon (std::move (webView), [] (juce::Component& view) {
        if (auto* web = dynamic_cast<LoomwaveWebView*> (&view))
            web->detachNativeView();
    });
}

// Nothing to draw: the view and the notice are each given the editor's whole area.
void VelmoGeneratorEditor::paint (juce::Graphics&)
{
}

void VelmoGeneratorEditor::resized()
{
    // The pointer is null once the destructor has moved the view out.
    if (webView != nullptr)
        webView->setBounds (0, 0, getWidth(), getHeight());

    notice.setBounds (getLocalBounds());
}

std::optional<juce::String> VelmoGeneratorEditor::getNotice() const
{
    if (notice.isVisible())
        return notice.getText();

    return std::nullopt;
}

// Remembers the id the page is loaded for, which InstanceIdWatcher compares with later ones. The
// recovery state is set before the view is sent off, so events from this load find it already at
// loading.
void VelmoGeneratorEditor::loadWebUi (const juce::String& origin)
{
    loadedProjectId = processorRef.getInstanceId();
    recovery.loadStarted();
    webView->goToWebUi (WebUiAddress::buildWebUiUrl (origin, loadedProjectId), origin);
}

void VelmoGeneratorEditor::handlePageEvent (LoomwaveWebView::PageEvent event)
{
    // A single clock reading, so that reporting the end of the content process and asking for its
    // recovery use the same moment.
    const auto now = juce::Time::getMillisecondCounter();

    switch (event)
    {
        case LoomwaveWebView::PageEvent::shown:
            recovery.pageShown (now);
            break;

        case LoomwaveWebView::PageEvent::errorShown:
            recovery.errorPageShown (now);

            // The next probe, which may take the view off the error page, comes soon.
            if (retryProbe.getTimerInterval() > failedProbeMs)
                retryProbe.startTimer (failedProbeMs);
            break;

        case LoomwaveWebView::PageEvent::contentEnded:
            recovery.contentProcessEnded (now);

            // The first recovery passes at once. If the back-off refuses, the state stays
            // contentGone and RecoveryTimer asks again on its later ticks.
            if (recovery.isRecoveryDue (now))
                loadWebUi (WebUiOrigin::get());
            break;

        case LoomwaveWebView::PageEvent::viewEnded:
            recovery.viewEnded();
            break;
    }

    // Runs after every event, since a page that is shown resets the count behind hasGivenUp and so
    // removes the notice.
    updateNotice();
}

void VelmoGeneratorEditor::updateNotice()
{
    if (runtimeMissing)
        return;

    if (recovery.hasGivenUp())
    {
        showNotice (recovery.getState() == PageRecovery::State::viewGone ? viewEndedText
                                                                         : loomwave::platform::describeBrokenWebView());
    }
    else if (notice.isVisible())
    {
        notice.setVisible (false);
        webView->setVisible (true);
    }
}

void VelmoGeneratorEditor::showNotice (const juce::String& text)
{
    // The view's native window would cover anything drawn over it.
    webView->setVisible (false);
    notice.setText (text);
    notice.setVisible (true);
    notice.toFront (false);
}

//==============================================================================
void VelmoGeneratorEditor::WebViewRetryProbe::timerCallback()
{
    // The editor is closing (its timers still tick while queued jobs run out).
    if (! editor.editorAlive->load())
        return;

    auto expected = false;

    // Tests and claims the flag in one step. If another probe holds it, this editor tries again
    // after busyProbeMs.
    if (! healthProbeInFlight().compare_exchange_strong (expected, true))
    {
        startTimer (busyProbeMs);
        return;
    }

    // The worker gets copies and a bare pointer. It must not use the pointer itself; only the
    // posted job does, once the liveness check has passed.
    auto* e = &editor;
    auto alive = editor.editorAlive;
    auto origin = WebUiOrigin::get();

    // If no worker started, the guard in runProbe never runs, so the flag is released here; the
    // timer keeps repeating and tries again.
    if (! AsyncWork::startWorker ([e, alive, origin] { runProbe (e, alive, origin); }))
        healthProbeInFlight() = false;
}

void VelmoGeneratorEditor::runProbe (VelmoGeneratorEditor* editor, AsyncWork::Liveness alive, juce::String origin)
{
    // Whatever happens below, the next probe in the process must be able to start.
    const juce::ScopeGuard clearInFlight { [] { healthProbeInFlight() = false; } };

    int status = 0;
    auto stream = juce::URL (origin + "/health")
                      .createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                              .withConnectionTimeoutMs (probeTimeoutMs)
                                              .withStatusCode (&status));

    // Both no stream and any status other than 200 count as a failure.
    const auto success = stream != nullptr && status == 200;

    AsyncWork::postIfAlive (alive, [editor, origin, success] {
        editor->handleHealthResult (origin, success);
    });

    // Closed only after the result is posted, so a slow close does not hold up the answer, yet
    // before the guard lets the next probe start.
    stream.reset();
}

void VelmoGeneratorEditor::handleHealthResult (const juce::String& origin, bool success)
{
    if (! editorAlive->load())
        return;

    if (success)
    {
        consecutiveProbeFailures = 0;

        // Reachable again, or answering while the view shows the error page: the page is
        // loaded again (the latter as often as the recovery's back-off allows).
        const auto becameReachable = ! std::exchange (webUiReachable, true);

        // originAnswered is asked first because it records the recovery itself; behind a true
        // becameReachable it would be skipped. If both are true the page is still loaded once.
        if (recovery.originAnswered (juce::Time::getMillisecondCounter()) || becameReachable)
            loadWebUi (origin);

        // After a load the state is no longer errorPage, so probing slows down. It stays quick
        // only while the back-off keeps the error page up.
        retryProbe.startTimer (recovery.getState() == PageRecovery::State::errorPage ? failedProbeMs : healthyProbeMs);
        return;
    }

    // One failed probe does not make the origin unreachable; it takes failuresBeforeUnreachable in
    // a row. Once it is unreachable, the short circuit stops this count.
    if (webUiReachable && ++consecutiveProbeFailures >= failuresBeforeUnreachable)
        webUiReachable = false;

    if (++failedProbeCount > maxFailedProbes)
    {
        retryProbe.stopTimer();
        return;
    }

    retryProbe.startTimer (failedProbeMs);
}

void VelmoGeneratorEditor::InstanceIdWatcher::timerCallback()
{
    const auto id = editor.processorRef.getInstanceId();

    // An empty id is ignored. loadWebUi stores the new id, so a change leads to one reload and not
    // one on each tick.
    if (! editor.editorAlive->load() || id.isEmpty() || id == editor.loadedProjectId)
        return;

    editor.loadWebUi (WebUiOrigin::get());
}

void VelmoGeneratorEditor::RecoveryTimer::timerCallback()
{
    // Picks up the recoveries that the back-off refused when the content process ended. A true
    // answer already counts as a recovery, so a load has to follow it.
    if (editor.editorAlive->load() && editor.recovery.isRecoveryDue (juce::Time::getMillisecondCounter()))
    {
        editor.loadWebUi (WebUiOrigin::get());
        editor.updateNotice();
    }
}
