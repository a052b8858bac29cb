#pragma once

#include "ResultDownload.h"
#include "ServiceClient.h"
#include "common/FileDownload.h"
#include "common/WorkerGroup.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

/** Follows a generation task that a restored project was following when it was saved.

    A task is followed only when resumed from a saved state that is at most five
    minutes old. A timer on the message thread then starts one status request at a
    time on a worker, every pollIntervalMs, at most maxPollTicks times. The task ends
    complete (its results go to the owner, its audio is downloaded into the
    temporary folder, the credit balance is refreshed), failed, or not found (the
    pending task is forgotten); any other answer polls again.

    Threads: resume() and pendingToSave() run on the host's thread, the timer and
    the posted timer updates on the message thread, polls on the owner's workers.
    The pending task's strings are guarded by the follower's own mutex, which is
    never held while the network is waited for. Posted updates hold a weak reference
    and do nothing once the owner is shutting down.
*/
class TaskFollower final : private juce::Timer
{
public:
    static constexpr int pollIntervalMs = 3000;
    static constexpr int maxPollTicks = 200;
    static constexpr juce::int64 pendingTaskMaxAgeMs = 300000;
    static constexpr int maxPendingTaskIdChars = 256;
    static constexpr int maxPollTypeChars = 64;

    /** Seams for tests; defaults are what the plug-in uses. */
    struct Options
    {
        int pollIntervalMs = TaskFollower::pollIntervalMs;
        std::function<juce::int64()> wallClockMs; // milliseconds since 1970
        juce::int64 resultDownloadLimit = ResultDownload::maxBytes;
        juce::File resultFolder; // default: the temporary folder

        /** Runs on the poll thread when following has just ended, before the message
            thread is asked to update the timer.
        */
        std::function<void()> afterFollowingEnds;
    };

    /** What the follower uses of its owner. */
    struct Owner
    {
        ServiceClient& client;
        WorkerGroup& workers;
        const std::atomic<bool>& shuttingDown;
        std::function<juce::String()> getInstanceId;

        /** Stores a completed task's results (called on the poll thread). */
        std::function<void (const juce::String& taskId, const TaskStatus&)> storeResults;

        /** Replaces the 13 stem links (called on the poll thread). */
        std::function<void (const juce::StringArray& stemUrls)> storeStems;

        /** Starts one refresh of the credit balance. */
        std::function<void()> refreshCredits;

        /** What a project saved now would carry changed: a task started or stopped
            being followed (called on whatever thread that happened).
        */
        std::function<void()> stateChanged;
    };

    /** The three keys a project saved now carries while a task is followed. */
    struct Pending
    {
        juce::String taskId, pollType;
        juce::int64 savedAt = 0;
    };

    TaskFollower (Owner owner, Options options);
    ~TaskFollower() override;

    /** Starts following a task from a restored state, when the rules allow it: a task
        id of 1 to 256 characters, saved 0 to 300000 ms ago, and nothing followed or
        busy yet. A poll type longer than 64 characters is dropped.
    */
    void resume (const juce::String& taskId, const juce::String& pollType, std::optional<juce::int64> savedAt);

    /** The pending keys for a project saved now; nothing unless a task is followed. */
    std::optional<Pending> pendingToSave() const;

    /** One status request for the task and its consequences (on a poll thread). */
    void pollTask (const juce::String& taskId, const juce::String& pollType);

    /** The owner is closing: stops the timer (message thread) and cuts short a running
        result download.
    */
    void shutDown();

    /** Clears the busy flag (a sign-in or credit job failed with an exception). */
    void clearBusy() noexcept { busy = false; }

    bool isFollowing() const noexcept { return pollingActive.load(); }
    bool isBusy() const noexcept { return busy.load(); }
    bool isPollInFlight() const noexcept { return pollInFlight.load(); }
    int getPollCount() const noexcept { return pollCount.load(); }
    bool isTimerRunning() const noexcept { return juce::Timer::isTimerRunning(); }
    int getTimerInterval() const noexcept { return juce::Timer::getTimerInterval(); }
    juce::String getPendingTaskId() const;
    juce::String getPendingPollType() const;

    /** The file a completed task's audio at this URL is downloaded to. */
    juce::File getResultFile (const juce::String& url) const;

private:
    void timerCallback() override;
    void stopFollowing (const juce::String& taskId, bool forgetTask);
    void postTimerUpdate();
    juce::int64 nowMs() const;

    Owner owner;
    Options options;

    mutable std::mutex mutex;
    juce::String pendingTaskId, pendingPollType; // mutex
    std::atomic<bool> pollingActive { false };
    std::atomic<bool> pollInFlight { false };
    std::atomic<bool> busy { false };
    std::atomic<int> pollCount { 0 };
    TransferCanceller resultDownload;

    JUCE_DECLARE_WEAK_REFERENCEABLE (TaskFollower)

    // Made once, on the constructing thread; copies are safe on any thread.
    juce::WeakReference<TaskFollower> selfReference { this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TaskFollower)
};
