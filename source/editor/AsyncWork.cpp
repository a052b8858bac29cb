/*
 * Counts background work process-wide and carries its results to the message thread, with each
 * count raised before the work it stands for can begin.
 */
#include "AsyncWork.h"

#include <thread>

namespace AsyncWork
{
    std::atomic<int>& runningWorkerCount()
    {
        static std::atomic<int> count { 0 };
        return count;
    }

    std::atomic<int>& pendingWebViewJobs()
    {
        static std::atomic<int> count { 0 };
        return count;
    }

    void postIfAlive (Liveness alive, std::function<void()> job)
    {
        // Held by shared_ptr because std::function needs a copyable callable and the counter
        // itself cannot be copied.
        auto token = std::make_shared<WebViewAsyncCounter>();

        juce::MessageManager::callAsync ([alive = std::move (alive), job = std::move (job), token = std::move (token)]
        {
            if (alive != nullptr && alive->load())
                job();
        });
    }

    bool startDetachedWorker (std::function<void()> work)
    {
        // Counted before the thread exists: a quick worker could otherwise decrement first, and a
        // waiter could read zero while work is starting.
        ++runningWorkerCount();

        try
        {
            std::thread ([work = std::move (work)]
            {
                try
                {
                    work();
                }
                catch (...)
                {
                }

                --runningWorkerCount();
            }).detach();

            return true;
        }
        catch (...)
        {
            --runningWorkerCount();
            return false;
        }
    }
} // namespace AsyncWork
