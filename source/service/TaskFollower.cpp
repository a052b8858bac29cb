/*
 * Follows one pending task by asking for its status on a timer until a final answer arrives.
 * resume() records the task and raises the flags, a posted update starts the timer, and each tick
 * hands pollTask() to a worker. A final answer goes through stopFollowing(), which lowers the
 * flags, tells the owner and posts the update that stops the timer. Posted updates act on
 * pollingActive, so that flag has to change before one is posted.
 */
#include "TaskFollower.h"

#include "ResultDownload.h"
#include "platform/Platform.h"

TaskFollower::TaskFollower (Owner ownerToUse, Options optionsToUse)
    : owner (std::move (ownerToUse)),
      options (std::move (optionsToUse))
{
}

TaskFollower::~TaskFollower()
{
    // Clears the weak references, so an update still queued for the message thread gets null from
    // weak.get() instead of a destroyed follower.
    masterReference.clear();
}

juce::int64 TaskFollower::nowMs() const
{
    return options.wallClockMs != nullptr ? options.wallClockMs() : juce::Time::currentTimeMillis();
}

void TaskFollower::resume (const juce::String& taskId, const juce::String& pollType, std::optional<juce::int64> savedAt)
{
    // The age is taken in unsigned arithmetic: a time in the future wraps to a huge
    // age, and a stored value far from now cannot overflow the subtraction.
    const auto fresh = savedAt.has_value()
                    && (juce::uint64) nowMs() - (juce::uint64) *savedAt <= (juce::uint64) pendingTaskMaxAgeMs;

    if (taskId.isEmpty() || taskId.length() > maxPendingTaskIdChars || ! fresh
        || owner.shuttingDown.load() || pollingActive.load() || busy.load())
        return;

    {
        const std::lock_guard lock (mutex);
        pendingTaskId = taskId;
        pendingPollType = pollType.length() <= maxPollTypeChars ? pollType : juce::String();
    }

    pollingActive = true;
    pollCount = 0;
    busy = true;

    postTimerUpdate();
}

std::optional<TaskFollower::Pending> TaskFollower::pendingToSave() const
{
    const std::lock_guard lock (mutex);

    // The id of a completed or failed task stays stored, so the flag decides whether there is
    // anything to save.
    if (! pollingActive.load() || pendingTaskId.isEmpty())
        return std::nullopt;

    return Pending { pendingTaskId, pendingPollType, nowMs() };
}

juce::String TaskFollower::getPendingTaskId() const
{
    const std::lock_guard lock (mutex);
    return pendingTaskId;
}

juce::String TaskFollower::getPendingPollType() const
{
    const std::lock_guard lock (mutex);
    return pendingPollType;
}

void TaskFollower::shutDown()
{
    pollingActive = false;
    stopTimer();
    resultDownload.cancel();
}

void TaskFollower::postTimerUpdate()
{
    // The timer follows the flag as it is when the message thread gets here, so a task
    // that ends and another that resumes at the same moment cannot leave the timer
    // stopped while a task is followed, whatever the order of their requests.
    juce::MessageManager::callAsync ([weak = selfReference, interval = options.pollIntervalMs] {
        auto* follower = weak.get();

        if (follower == nullptr || follower->owner.shuttingDown.load())
            return;

        // startTimer() on a running timer would restart its interval, so it is called only when
        // the timer is stopped.
        if (! follower->pollingActive.load())
            follower->stopTimer();
        else if (! follower->juce::Timer::isTimerRunning())
            follower->startTimer (interval);
    });
}

void TaskFollower::stopFollowing (const juce::String& taskId, bool forgetTask)
{
    {
        const std::lock_guard lock (mutex);

        // A task resumed since is not this one's to forget.
        if (forgetTask && pendingTaskId == taskId)
        {
            pendingTaskId.clear();
            pendingPollType.clear();
        }

        pollingActive = false;
        busy = false;
    }

    // The callbacks run after the mutex is released; one that calls pendingToSave() would
    // otherwise lock the same non-recursive mutex twice.
    if (owner.stateChanged != nullptr)
        owner.stateChanged();

    if (options.afterFollowingEnds != nullptr)
        options.afterFollowingEnds();

    if (! owner.shuttingDown.load())
        postTimerUpdate();
}

void TaskFollower::timerCallback()
{
    if (owner.shuttingDown.load() || ! pollingActive.load() || pollInFlight.load())
        return;

    const auto previous = pollCount.fetch_add (1);

    // Ticks that returned above are not counted. The ticks that see 0 to 199 go on, and the one
    // that sees 200 ends the following.
    if (previous >= maxPollTicks)
    {
        pollingActive = false;
        busy = false;
        stopTimer();
        return;
    }

    // Raised before the job starts, since a worker could finish and lower it before start()
    // returns; raised afterwards, it could block later ticks for good.
    pollInFlight = true;

    juce::String taskId, pollType;

    {
        const std::lock_guard lock (mutex);
        taskId = pendingTaskId;
        pollType = pendingPollType;
    }

    if (taskId.isEmpty())
    {
        pollInFlight = false;
        return;
    }

    const auto started = owner.workers.start ([this, taskId, pollType] {
        try
        {
            if (! owner.shuttingDown.load())
                pollTask (taskId, pollType);
        }
        catch (...)
        {
        }

        pollInFlight = false;
    });

    if (! started)
        pollInFlight = false;
}

void TaskFollower::pollTask (const juce::String& taskId, const juce::String& pollType)
{
    const auto status = owner.client.fetchTaskStatus (taskId, pollType);

    if (owner.shuttingDown.load())
        return;

    {
        // The request ran without the lock, so another task may have been resumed meanwhile; an
        // answer for the old id must not end the new one.
        const std::lock_guard lock (mutex);

        if (taskId != pendingTaskId)
            return;
    }

    if (status.isComplete)
    {
        stopFollowing (taskId, false);
        owner.storeResults (taskId, status);

        // The task's own link comes first, then the first track's. Stem links are stored only when
        // both are empty and a vocal or drum link exists.
        auto url = status.audioUrl;

        if (url.isEmpty() && ! status.tracks.empty())
            url = status.tracks.front().audioUrl;

        if (url.isNotEmpty())
        {
            ResultDownload::download (url, getResultFile (url), resultDownload, options.resultDownloadLimit);

            if (! owner.shuttingDown.load())
                owner.refreshCredits();
        }
        else if (status.vocalUrl.isNotEmpty() || status.drumsUrl.isNotEmpty())
        {
            owner.storeStems (status.getStemUrls());
        }

        return;
    }

    // A failure takes precedence over not found and keeps the stored id; other answers change
    // nothing, so the next tick asks again.
    if (status.hasFailed)
        stopFollowing (taskId, false);
    else if (status.taskNotFound)
        stopFollowing (taskId, true);
}

juce::File TaskFollower::getResultFile (const juce::String& url) const
{
    const auto folder = options.resultFolder != juce::File() ? options.resultFolder
                                                             : loomwave::platform::getTempFolder();
    return ResultDownload::targetFile (folder, owner.getInstanceId(), url);
}
