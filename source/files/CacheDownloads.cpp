#include "CacheDownloads.h"

#include "DownloadJob.h"
#include "common/AsyncWork.h"
#include "common/WebAddress.h"
#include "common/WebUiOrigin.h"

#include <LoomwaveConfig.h>

#include <map>
#include <mutex>
#include <set>

namespace CacheDownloads
{
    namespace
    {
        struct Poll;

        std::mutex downloadsLock;
        std::map<juce::String, std::vector<Completion>> pendingDownloads; // downloadsLock
        std::set<std::shared_ptr<Poll>> activePolls;                      // downloadsLock

        void deliver (std::vector<Completion> completions, const juce::var& result)
        {
            if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            {
                for (auto& completion : completions)
                    completion (result);

                return;
            }

            auto token = std::make_shared<AsyncWork::WebViewAsyncCounter>();

            juce::MessageManager::callAsync ([completions = std::move (completions), result, token] {
                for (auto& completion : completions)
                    completion (result);
            });
        }

        std::vector<Completion> takeCompletions (const juce::String& name)
        {
            std::vector<Completion> completions;

            if (const auto it = pendingDownloads.find (name); it != pendingDownloads.end())
            {
                completions = std::move (it->second);
                pendingDownloads.erase (it);
            }

            return completions;
        }

        /** The threads of the transfers; a transfer is never waited for on the message thread. */
        WorkerGroup& transferThreads()
        {
            static WorkerGroup workers;
            return workers;
        }

        /** Transfers that were given up while still running, by cache name (downloadsLock).
            A new download of the same name starts only once its predecessor is done with
            the file.
        */
        std::map<juce::String, std::shared_ptr<DownloadJob>> windingDown;

        /** The unfinished transfer of an earlier download of this name, if any (downloadsLock). */
        std::shared_ptr<DownloadJob> findPredecessor (const juce::String& name)
        {
            const auto it = windingDown.find (name);

            if (it == windingDown.end())
                return nullptr;

            if (it->second->isFinished())
            {
                windingDown.erase (it);
                return nullptr;
            }

            return it->second;
        }

        /** Watches one running download from the message thread. */
        struct Poll final : public juce::Timer,
                            public std::enable_shared_from_this<Poll>
        {
            Poll (juce::URL urlToFetch, juce::File targetFile, juce::String nameToUse, juce::String urlText)
                : source (std::move (urlToFetch)),
                  target (std::move (targetFile)),
                  name (std::move (nameToUse)),
                  url (std::move (urlText)),
                  startTime ((juce::int64) juce::Time::getMillisecondCounter())
            {
            }

            ~Poll() override
            {
                stopTimer();
            }

            /** Starts the transfer unless an earlier one of the same name is still winding
                down; then the timer starts it once that one is done. False when no transfer
                can be started at all.
            */
            bool begin()
            {
                {
                    const std::lock_guard lock (downloadsLock);
                    waitingForPredecessor = findPredecessor (name) != nullptr;
                }

                // The transfer's end is looked at at once, not at the next tick.
                const auto lookNow = [weak = weak_from_this()] {
                    juce::MessageManager::callAsync ([weak] {
                        if (auto poll = weak.lock())
                            poll->timerCallback();
                    });
                };

                if (! waitingForPredecessor)
                    std::atomic_store (&task, DownloadJob::start (source, target, maxBytes, transferThreads(), lookNow));

                return waitingForPredecessor || task != nullptr;
            }

            void timerCallback() override
            {
                auto self = shared_from_this();

                if ((juce::uint32) (juce::Time::getMillisecondCounter() - (juce::uint32) startTime) > overallLimitMs)
                    return finish (false);

                if (waitingForPredecessor)
                {
                    if (! begin())
                        return finish (false);

                    return;
                }

                if (task == nullptr)
                    return finish (false);

                if (task->getDownloadedSize() > maxBytes || task->getTotalLength() > maxBytes)
                    return finish (false);

                if (! task->isFinished())
                    return;

                if (task->hadError())
                    return finish (false);

                finish (target.existsAsFile() && target.getSize() > 0);
            }

            /** Aborts the transfer without waiting for it. */
            void cancelTransfer()
            {
                if (auto t = std::atomic_load (&task))
                    t->cancel();
            }

            /** Ends the download once: its callers are answered, a failed download's file is
                deleted, and the transfer is left to wind down on its own thread. Safe on any
                thread; the transfer outlives this call as long as anything still looks at it.
            */
            void finish (bool success)
            {
                if (finished.exchange (true))
                    return;

                auto self = shared_from_this();
                stopTimer();

                auto transfer = std::atomic_load (&task);

                if (transfer != nullptr)
                    transfer->cancel();

                if (! success && target.getFullPathName().isNotEmpty() && target.existsAsFile())
                    target.deleteFile();

                std::vector<Completion> completions;

                {
                    const std::lock_guard lock (downloadsLock);
                    activePolls.erase (self);
                    completions = takeCompletions (name);

                    if (transfer != nullptr && ! transfer->isFinished())
                        windingDown[name] = transfer;
                }

                deliver (std::move (completions), success ? juce::var (target.getFullPathName()) : juce::var());
            }

            const juce::URL source;
            std::shared_ptr<DownloadJob> task;  // set on the message thread, read anywhere through atomic_load
            bool waitingForPredecessor = false; // message thread
            const juce::File target;
            const juce::String name;
            const juce::String url;
            const juce::int64 startTime;
            std::atomic<bool> finished { false };
        };

        /** The host as WebAddress reads it: a lower-case name with well-formed labels. */
        bool hostIsAllowed (const juce::String& host)
        {
            for (const auto* vendorHost : loomwave::config::vendorHosts)
                if (host == vendorHost)
                    return true;

            for (const auto* domain : loomwave::config::serviceDomains)
                if (host == domain || host.endsWith (juce::String (".") + domain))
                    return true;

            return false;
        }
    } // namespace

    bool isAllowedUrl (const juce::String& url)
    {
        const auto address = WebAddress::parse (url);

        // A browser ends the host at a backslash; libcurl, which makes the transfer, reads
        // the authority on to the next "/", "?" or "#", so "https://cdn.example\@elsewhere/"
        // would be a request to "elsewhere" with "cdn.example\" as user information.
        if (! address.has_value() || address->getRest().startsWithChar ('\\'))
            return false;

        // A workbench's web UI on this machine may offer its own files, over http too.
        if (const auto local = WebUiOrigin::getLocalWebUi(); local.has_value() && address->getOrigin() == *local)
            return true;

        return url.startsWith ("https://") && hostIsAllowed (address->getHost());
    }

    void downloadAndCache (const Args& args, Completion done, const UrlCheck& check)
    {
        if (args.size() < 2 || ! args.getReference (0).isString() || ! args.getReference (1).isString())
            return done ({});

        const auto url = args.getReference (0).toString();
        const auto name = args.getReference (1).toString();
        const auto folder = AudioCache::getAudioCacheFolder();

        // The name (and with it the target inside the folder) is refused before the URL.
        const auto target = AudioCache::resolveCacheName (folder, name, true);

        if (! target.has_value() || ! check (url))
            return done ({});

        enum class Action
        {
            start,
            answerCached,
            joined,
            refuse
        };
        auto action = Action::refuse;

        {
            const std::lock_guard lock (downloadsLock);

            const auto cached = target->existsAsFile() && target->getSize() > 0;
            const auto inFlight = pendingDownloads.count (name) != 0;

            if (inFlight)
            {
                const auto running = std::find_if (activePolls.begin(), activePolls.end(),
                                                   [&] (const auto& poll) { return poll->name == name; });

                if (running != activePolls.end() && (*running)->url == url)
                {
                    pendingDownloads[name].push_back (done);
                    action = Action::joined;
                }
            }
            else if (cached)
            {
                action = Action::answerCached;
            }
            else
            {
                pendingDownloads[name].push_back (done);
                action = Action::start;
            }
        }

        switch (action)
        {
            case Action::refuse: return done ({});
            case Action::answerCached: return done (target->getFullPathName());
            case Action::joined: return;
            case Action::start: break;
        }

        auto poll = std::make_shared<Poll> (juce::URL (url), *target, name, url);

        {
            const std::lock_guard lock (downloadsLock);
            activePolls.insert (poll);
        }

        if (! poll->begin())
            return poll->finish (false);

        poll->startTimer (pollIntervalMs);
    }

    void cancelAllDownloads()
    {
        std::vector<std::shared_ptr<Poll>> polls;

        {
            const std::lock_guard lock (downloadsLock);
            polls.assign (activePolls.begin(), activePolls.end());
        }

        // Abort every transfer first, so their threads wind down together.
        for (auto& poll : polls)
            poll->cancelTransfer();

        for (auto& poll : polls)
            poll->finish (false);
    }

    bool isDownloading (const juce::String& name)
    {
        const std::lock_guard lock (downloadsLock);
        return pendingDownloads.count (name) != 0;
    }

    int getNumActiveDownloads()
    {
        const std::lock_guard lock (downloadsLock);
        return (int) activePolls.size();
    }
} // namespace CacheDownloads
