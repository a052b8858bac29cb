/*
 * Keeps one worker group and one mutex-guarded count of posted jobs for the whole process. Each
 * posted job carries a token that raises the count when made and lowers it when destroyed, which
 * is what the bounded waits watch.
 */
#include "AsyncWork.h"

namespace AsyncWork
{
    namespace
    {
        struct PendingJobs
        {
            std::mutex mutex;
            std::condition_variable changed;
            int count = 0;
        };

        PendingJobs& pendingJobs()
        {
            static PendingJobs jobs;
            return jobs;
        }
    } // namespace

    WorkerGroup& workers()
    {
        static WorkerGroup group;
        return group;
    }

    int runningWorkerCount()
    {
        return workers().numRunning();
    }

    int pendingWebViewJobs()
    {
        auto& jobs = pendingJobs();
        const std::lock_guard lock (jobs.mutex);
        return jobs.count;
    }

    bool waitForRunningWorkers (int timeoutMs)
    {
        return workers().waitUntilIdle (timeoutMs);
    }

    bool waitForPendingJobs (int timeoutMs)
    {
        auto& jobs = pendingJobs();
        std::unique_lock lock (jobs.mutex);
        // The predicate is tested before sleeping, so a count already at zero returns true at
        // once; the lock is released during the wait so that tokens can end.
        return jobs.changed.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return jobs.count == 0; });
    }

    WebViewAsyncCounter::WebViewAsyncCounter()
    {
        auto& jobs = pendingJobs();
        const std::lock_guard lock (jobs.mutex);
        ++jobs.count;
    }

    WebViewAsyncCounter::~WebViewAsyncCounter()
    {
        auto& jobs = pendingJobs();
        const std::lock_guard lock (jobs.mutex);

        // With two tokens alive, the first to go (2 to 1) wakes nobody; the second (1 to 0) does.
        if (--jobs.count == 0)
            jobs.changed.notify_all();
    }

    void postIfAlive (Liveness alive, std::function<void()> job)
    {
        // Counted before posting, so a waiter also sees jobs still queued. Shared because
        // std::function needs a copyable callable and the counter cannot be copied.
        auto token = std::make_shared<WebViewAsyncCounter>();

        juce::MessageManager::callAsync ([alive = std::move (alive), job = std::move (job), token = std::move (token)] {
            if (alive != nullptr && alive->load())
                job();
        });
    }

    bool startWorker (std::function<void()> work)
    {
        return workers().start (std::move (work));
    }

    void joinWorkers()
    {
        auto& group = workers();
        group.joinAll();
        // The static group outlives this call, so a later startWorker uses the same one.
        group.reopen();
    }
} // namespace AsyncWork
