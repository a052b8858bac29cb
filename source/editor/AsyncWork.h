#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

/** Book-keeping for the editor side's background work, shared by every editor in
    the process.

    runningWorkerCount counts the detached worker threads the editor side starts
    (health probes, file jobs); each decrements it as its last step.
    pendingWebViewJobs counts the WebViewAsyncCounter tokens alive: a worker
    creates one just before it posts its job to the message thread, and the job
    owns it until the job object is destroyed. The editor's destructor waits,
    bounded, for both.
*/
namespace AsyncWork
{
    std::atomic<int>& runningWorkerCount();
    std::atomic<int>& pendingWebViewJobs();

    /** A token counted in pendingWebViewJobs while it exists. */
    struct WebViewAsyncCounter
    {
        WebViewAsyncCounter()   { ++pendingWebViewJobs(); }
        ~WebViewAsyncCounter()  { --pendingWebViewJobs(); }

        WebViewAsyncCounter (const WebViewAsyncCounter&) = delete;
        WebViewAsyncCounter& operator= (const WebViewAsyncCounter&) = delete;
    };

    using Liveness = std::shared_ptr<std::atomic<bool>>;

    /** Posts a job to the message thread holding a fresh counter token. The job runs
        only while the liveness flag is true; otherwise it is dropped unrun.
    */
    void postIfAlive (Liveness alive, std::function<void()> job);

    /** Runs work on a new detached thread counted in runningWorkerCount. Returns false
        (and leaves the count unchanged) if no thread could be started.
    */
    bool startDetachedWorker (std::function<void()> work);
} // namespace AsyncWork
