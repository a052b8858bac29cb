#include "WorkerGroup.h"

#include <chrono>

WorkerGroup::~WorkerGroup()
{
    joinAll();
}

bool WorkerGroup::start (std::function<void()> job)
{
    std::unique_lock lock (mutex);

    if (closed)
        return false;

    joinEnded (lock);

    // The lock was let go while joining: joinAll() may have closed the group and
    // returned meanwhile, and a thread started now would outlive it.
    if (closed)
        return false;

    auto& entry = entries.emplace_back();

    try
    {
        entry.thread = std::thread ([this, &entry, job = std::move (job)] {
            try
            {
                job();
            }
            catch (...)
            {
            }

            const std::lock_guard ended (mutex);
            entry.ended = true;
            --running;
            jobEnded.notify_all();
        });
    }
    catch (...)
    {
        entries.pop_back();
        return false;
    }

    ++running;
    return true;
}

void WorkerGroup::joinEnded (std::unique_lock<std::mutex>& lock)
{
    std::list<Entry> ended;

    for (auto it = entries.begin(); it != entries.end();)
    {
        const auto next = std::next (it);

        if (it->ended)
            ended.splice (ended.end(), entries, it);

        it = next;
    }

    if (ended.empty())
        return;

    // An ended job's thread has only its last few instructions left.
    lock.unlock();

    if (whileJoiningEnded != nullptr)
        whileJoiningEnded();

    for (auto& entry : ended)
        entry.thread.join();

    lock.lock();
}

int WorkerGroup::numRunning() const
{
    const std::lock_guard lock (mutex);
    return running;
}

bool WorkerGroup::waitUntilIdle (int timeoutMs) const
{
    std::unique_lock lock (mutex);
    const auto idle = [this] { return running == 0; };

    if (timeoutMs < 0)
    {
        jobEnded.wait (lock, idle);
        return true;
    }

    return jobEnded.wait_for (lock, std::chrono::milliseconds (timeoutMs), idle);
}

void WorkerGroup::joinAll()
{
    std::list<Entry> all;

    {
        const std::lock_guard lock (mutex);
        closed = true;

        // A job closing its own group stays in the list: its thread still writes to its entry.
        for (auto it = entries.begin(); it != entries.end();)
        {
            const auto next = std::next (it);

            if (it->thread.get_id() != std::this_thread::get_id())
                all.splice (all.end(), entries, it);

            it = next;
        }
    }

    for (auto& entry : all)
        if (entry.thread.joinable())
            entry.thread.join();
}

bool WorkerGroup::isClosed() const
{
    const std::lock_guard lock (mutex);
    return closed;
}

void WorkerGroup::reopen()
{
    const std::lock_guard lock (mutex);
    closed = false;
}
