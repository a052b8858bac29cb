/*
 * Runs each job on a thread of its own and keeps the thread in a table until it is dealt with.
 * start() adds an entry, the thread sets the entry's flag once its job has ended, and
 * pruneFinished() and joinAll() take entries out under the mutex but join them after releasing it.
 */
#include "WorkerThreads.h"

bool WorkerThreads::start (std::function<void()> job, const std::atomic<bool>& shuttingDown)
{
    const std::lock_guard lock (mutex);

    if (shuttingDown.load())
        return false;

    // Shared by the entry and the thread, so the flag outlives the entry of a thread that
    // joinAll() detaches.
    auto finished = std::make_shared<std::atomic<bool>> (false);

    try
    {
        std::thread thread ([job = std::move (job), finished]
                            {
                                try
                                {
                                    job();
                                }
                                catch (...)
                                {
                                }

                                finished->store (true);
                            });

        threads.push_back ({ std::move (thread), std::move (finished) });
        return true;
    }
    catch (...)
    {
        return false;
    }
}

void WorkerThreads::pruneFinished()
{
    std::vector<Entry> done;

    {
        const std::lock_guard lock (mutex);

        for (auto it = threads.begin(); it != threads.end();)
        {
            if (it->finished->load() || ! it->thread.joinable())
            {
                done.push_back (std::move (*it));
                it = threads.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    for (auto& entry : done)
        if (entry.thread.joinable())
            entry.thread.join();
}

void WorkerThreads::joinAll()
{
    for (;;)
    {
        // A job being joined may itself call start() or size(), so the table is emptied first and
        // the mutex is free during the joins; the next round collects a thread added meanwhile.
        std::vector<Entry> batch;

        {
            const std::lock_guard lock (mutex);
            batch.swap (threads);
        }

        if (batch.empty())
            return;

        for (auto& entry : batch)
        {
            if (! entry.thread.joinable())
                continue;

            if (entry.thread.get_id() == std::this_thread::get_id())
                entry.thread.detach();
            else
                entry.thread.join();
        }
    }
}

size_t WorkerThreads::size() const
{
    const std::lock_guard lock (mutex);
    return threads.size();
}
