#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

/** Shared helpers of the test runner. */
namespace TestEnvironment
{
    /** Points HOME and TMPDIR at fresh folders of this run, so tests never touch the
        user's real application-data folder, and keeps credential tests away from the
        session's Secret Service unless LOOMWAVE_TEST_SECRET_SERVICE is set.
    */
    void isolateUserFolders();
    void removeUserFolders();

    /** On a bare X server (Xvfb without a window manager) creates the standard window
        manager atoms, as every desktop's window manager does, and keeps them alive for
        the run. JUCE only looks some of them up and would otherwise set properties
        with atom 0.
    */
    void internWindowManagerAtoms();

    /** The isolated home folder of this run. */
    juce::File getHome();

    /** Runs tests of this program in a new process working in this run's folders (as a
        restarted host would find them) and returns what it printed. The tests there see
        isChildRun() true; those meant only for that print a line saying they ran.
    */
    juce::String runInNewProcess (const juce::String& testFilter, int timeoutMs);

    /** Starts tests of this program in a new process as runInNewProcess does, without
        waiting for it: the caller watches what it does and may kill it (SIGKILL) midway.
        nullptr when it could not be started.
    */
    std::unique_ptr<juce::ChildProcess> startInNewProcess (const juce::String& testFilter);

    bool isChildRun();

    /** A process as /proc/<pid>/stat describes it. */
    struct ProcessInfo
    {
        int pid = 0, parent = 0;
        juce::String state, name; // name: the kernel's, at most 15 characters
    };

    /** The processes now running (zombies included), read from /proc. */
    std::vector<ProcessInfo> listProcesses();

    /** The living processes descended from this one (children, their children, ...). */
    std::vector<ProcessInfo> listDescendants();

    /** The pids of the living descendants whose command line holds this argument. */
    std::vector<int> findDescendantsWithArgument (const juce::String& argument);

    /** Runs the message loop until the predicate holds or the time is up; returns the predicate. */
    bool pumpUntil (std::function<bool()> predicate, int timeoutMs);

    /** Runs the message loop for a while. */
    void pump (int milliseconds);

    /** Lets queued messages run. */
    void drainMessageQueue();
} // namespace TestEnvironment

/** Sets (or, given nullptr, unsets) an environment variable for the life of a scope. */
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* variableName, const char* value)
        : name (variableName)
    {
        if (const auto* old = std::getenv (name))
            previous = old;

        if (value != nullptr)
            ::setenv (name, value, 1);
        else
            ::unsetenv (name);
    }

    ~ScopedEnvironmentVariable()
    {
        if (previous.has_value())
            ::setenv (name, previous->c_str(), 1);
        else
            ::unsetenv (name);
    }

    ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

private:
    const char* name;
    std::optional<std::string> previous;
};

/** Stands in for a full disk: caps the size of files this process may write for the
    life of a scope, with SIGXFSZ ignored so a write past the cap fails instead of
    ending the process.
*/
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit (rlim_t maxBytes)
        : previousHandler (std::signal (SIGXFSZ, SIG_IGN))
    {
        ::getrlimit (RLIMIT_FSIZE, &previous);
        auto limited = previous;
        limited.rlim_cur = maxBytes;
        ::setrlimit (RLIMIT_FSIZE, &limited);
    }

    ~ScopedFileSizeLimit()
    {
        ::setrlimit (RLIMIT_FSIZE, &previous);
        std::signal (SIGXFSZ, previousHandler);
    }

    ScopedFileSizeLimit (const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator= (const ScopedFileSizeLimit&) = delete;

private:
    void (*previousHandler) (int);
    rlimit previous {};
};

/** A completion that records every call, the value, and whether it came on the message thread. */
class RecordingCompletion
{
public:
    RecordingCompletion()
        : state (std::make_shared<State>())
    {
    }

    std::function<void (juce::var)> get() const
    {
        return [s = state] (juce::var value) {
            s->onMessageThread = s->onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
            s->value = value;
            ++s->calls;
        };
    }

    int calls() const { return state->calls.load(); }
    const juce::var& value() const { return state->value; }
    bool onMessageThread() const { return state->onMessageThread; }

    /** Pumps the message loop until the completion has been called. */
    bool waitFor (int timeoutMs = 5000) const
    {
        return TestEnvironment::pumpUntil ([s = state] { return s->calls.load() > 0; }, timeoutMs);
    }

private:
    struct State
    {
        std::atomic<int> calls { 0 };
        juce::var value;
        bool onMessageThread = true;
    };

    std::shared_ptr<State> state;
};
