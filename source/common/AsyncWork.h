#pragma once

#include "WorkerGroup.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

/** The page's native calls and the background work behind their answers, shared by
    every editor in the process.

    A native function gets the call's arguments and a completion it calls exactly
    once with the answer. Work that takes time runs on the process's editor-side
    workers (health probes, file jobs); its result comes back in a job posted to the
    message thread, which holds a WebViewAsyncCounter token until the job object is
    destroyed and runs only while the editor's liveness flag is true. A closing
    editor waits, bounded, for both: runningWorkerCount() jobs and
    pendingWebViewJobs() tokens.
*/
namespace AsyncWork
{
    using Args = juce::Array<juce::var>;
    using Completion = std::function<void (juce::var)>;
    using Liveness = std::shared_ptr<std::atomic<bool>>;

    /** The editor side's worker threads. */
    WorkerGroup& workers();

    /** Editor-side jobs that have not ended yet. */
    int runningWorkerCount();

    /** WebViewAsyncCounter tokens alive: posted jobs not yet destroyed. */
    int pendingWebViewJobs();

    /** Waits until no editor-side job runs, at most timeoutMs; true when none does. */
    bool waitForRunningWorkers (int timeoutMs);

    /** Waits until no token is alive, at most timeoutMs; true when none is. */
    bool waitForPendingJobs (int timeoutMs);

    /** A token counted in pendingWebViewJobs while it exists. */
    struct WebViewAsyncCounter
    {
        WebViewAsyncCounter();
        ~WebViewAsyncCounter();

        WebViewAsyncCounter (const WebViewAsyncCounter&) = delete;
        WebViewAsyncCounter& operator= (const WebViewAsyncCounter&) = delete;
    };

    /** Posts a job to the message thread holding a fresh counter token. The job runs
        only while the liveness flag is true; otherwise it is dropped unrun.
    */
    void postIfAlive (Liveness alive, std::function<void()> job);

    /** Runs work on an editor-side worker thread. False when no thread could be started. */
    bool startWorker (std::function<void()> work);

    /** Joins every editor-side worker, then takes work again. Called when the last plug-in
        instance of the process goes: no thread is then left for the group's static
        destructor, which runs while the host unloads the module (on Windows under the
        loader lock, where joining a thread deadlocks).
    */
    void joinWorkers();
} // namespace AsyncWork
