#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** The processor's own worker threads (polls, sign-in, credit refreshes).

    Threads are started only while the owner is not shutting down and are joined
    by joinAll(), which the owner's destructor calls. Jobs catch their own
    exceptions; nothing crosses the thread boundary.
*/
class WorkerThreads
{
public:
    WorkerThreads() = default;
    ~WorkerThreads() { joinAll(); }

    /** Starts the job on a new thread unless shuttingDown is set (tested under the
        table's mutex, so joinAll never misses a thread). Returns false when nothing
        was started, including when the system cannot create a thread.
    */
    bool start (std::function<void()> job, const std::atomic<bool>& shuttingDown);

    /** Joins and removes the threads whose jobs have ended. */
    void pruneFinished();

    /** Joins every thread, repeating until none is left. A thread never joins itself:
        if called from one of the workers, that worker is detached instead.
    */
    void joinAll();

    /** Number of threads in the table (finished or not). */
    size_t size() const;

private:
    struct Entry
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    mutable std::mutex mutex;
    std::vector<Entry> threads;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WorkerThreads)
};
