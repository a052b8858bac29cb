#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

/** Background jobs, each on a thread of its own, that the group owns and joins.

    A thread whose job has ended is joined the next time a job starts (or when the
    group is closed), so nothing is ever detached and nothing waits for a running
    job except waitUntilIdle(), which is bounded by its caller, and joinAll(). Jobs
    catch their own exceptions; nothing crosses the thread boundary.
*/
class WorkerGroup
{
public:
    WorkerGroup() = default;

    /** Closes the group and joins every thread. */
    ~WorkerGroup();

    /** Runs the job on a new thread. False when nothing was started: the group is
        closed, or the system could not create a thread.
    */
    bool start (std::function<void()> job);

    /** Number of jobs that have not ended yet. */
    int numRunning() const;

    /** Waits until no job is running, at most timeoutMs (no limit when negative).
        True when none is running.
    */
    bool waitUntilIdle (int timeoutMs) const;

    /** Refuses every later start(), then joins every thread. A job that calls this
        on its own group is left to end by itself (a thread cannot join itself); the
        group must then outlive it.
    */
    void joinAll();

    /** True once joinAll() has run. */
    bool isClosed() const;

    /** Opens a closed group again, for a group that outlives the users it was closed
        for (the editor side's workers, joined whenever the last plug-in instance goes).
    */
    void reopen();

    /** Seam for tests: runs inside start() while the lock is released to join the
        threads of ended jobs, so a test can close the group at that very moment.
    */
    std::function<void()> whileJoiningEnded;

private:
    struct Entry
    {
        std::thread thread;
        bool ended = false;
    };

    void joinEnded (std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex;
    mutable std::condition_variable jobEnded;
    std::list<Entry> entries; // guarded by mutex
    int running = 0;          // guarded by mutex
    bool closed = false;      // guarded by mutex

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WorkerGroup)
};
