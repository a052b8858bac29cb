/*
 * Gives a test run its own home and temp folders, starts further runs of the same program inside
 * them, inspects processes through /proc and drives the JUCE message loop. isolateUserFolders
 * picks the root that getHome, startInNewProcess and removeUserFolders rely on, so it has to run
 * before them. A child run learns the root from an environment variable, and that variable's
 * presence is also what isChildRun reports.
 */
#include "TestEnvironment.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <map>
#include <unistd.h>

namespace TestEnvironment
{
    namespace
    {
        // Empty until isolateUserFolders has run.
        juce::File root;
        // False in a child run, so that its exit does not delete folders the parent still uses.
        bool ownsRoot = true;

        constexpr const char* sharedRootVariable = "LOOMWAVE_TEST_SHARED_ROOT";
    } // namespace

    void isolateUserFolders()
    {
        // A test run started by another one (runInNewProcess) works in that run's folders.
        if (const auto* shared = std::getenv (sharedRootVariable))
        {
            root = juce::File (shared);
            ownsRoot = false;
        }
        else
        {
            // Process 4321 gets /tmp/loomwave-tests-4321. Process ids are reused, so a folder left
            // by an earlier run under the same id is emptied first.
            root = juce::File ("/tmp").getChildFile ("loomwave-tests-" + juce::String (::getpid()));
            root.deleteRecursively();
        }

        const auto base = root;

        const auto home = base.getChildFile ("home");
        const auto tmp = base.getChildFile ("tmp");
        // Creates the missing parents as well, so home itself comes into being here.
        home.getChildFile (".config").createDirectory();
        tmp.createDirectory();

        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
        ::unsetenv ("XDG_CONFIG_HOME");
        ::unsetenv ("LOOMWAVE_WEBUI_URL");

        // Set to an unusable address and not just unset, because D-Bus libraries look for a
        // session bus by other means when the variable is missing.
        if (std::getenv ("LOOMWAVE_TEST_SECRET_SERVICE") == nullptr)
            ::setenv ("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }

    void internWindowManagerAtoms()
    {
        if (std::getenv ("DISPLAY") == nullptr)
            return;

        // JUCE loads the X and web view libraries itself and unloads them at shutdown; kept
        // loaded here, whatever they hold for the process's life can still be named by a
        // leak checker.
        for (const auto* library : { "libXext.so.6", "libXcursor.so.1", "libXinerama.so.1", "libXrandr.so.2",
                                     "libXrender.so.1", "libXcomposite.so.1", "libXss.so.1",
                                     "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so",
                                     "libgtk-3.so", "libglib-2.0.so" })
            ::dlopen (library, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);

        auto* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);

        if (x11 == nullptr)
            return;

        using OpenDisplay = void* (*) (const char*);
        using InternAtom = unsigned long (*) (void*, const char*, int);

        // The functions are looked up at run time, with the display passed as a plain void*, so
        // this code needs no X11 headers or linking.
        auto openDisplay = reinterpret_cast<OpenDisplay> (::dlsym (x11, "XOpenDisplay"));
        auto internAtom = reinterpret_cast<InternAtom> (::dlsym (x11, "XInternAtom"));

        if (openDisplay == nullptr || internAtom == nullptr)
            return;

        // Kept open for the whole run: atoms live as long as some client is connected.
        static void* display = openDisplay (nullptr);

        if (display == nullptr)
            return;

        // The final 0 is XInternAtom's only_if_exists, so atoms that are missing get created.
        for (const auto* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE",
                                  "WM_CHANGE_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                                  "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR",
                                  "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_NET_SUPPORTED",
                                  "_NET_WM_ICON", "_NET_WM_NAME", "_MOTIF_WM_HINTS" })
            internAtom (display, name, 0);
    }

    void removeUserFolders()
    {
        // Without an isolated root there is nothing to delete, and a borrowed one is left to the
        // run that made it.
        if (root != juce::File() && ownsRoot)
            root.deleteRecursively();
    }

    std::vector<ProcessInfo> listProcesses()
    {
        std::vector<ProcessInfo> processes;

        for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
        {
            // Process folders are named by their number; others, such as /proc/sys, are passed
            // over.
            if (! entry.getFileName().containsOnly ("0123456789"))
                continue;

            // "pid (name) state parent ...": the name may hold spaces and brackets.
            const auto stat = entry.getChildFile ("stat").loadFileAsString();
            // Cutting after the last bracket keeps odd names out of the fields: "12 (a) b) S 7
            // ..." leaves "S 7 ...", so field 0 is the state and field 1 the parent. A process
            // that ended since the folder was listed yields no text and is skipped.
            const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");

            if (fields.size() > 1)
                processes.push_back ({ entry.getFileName().getIntValue(), fields[1].getIntValue(), fields[0],
                                       stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false) });
        }

        return processes;
    }

    std::vector<int> findDescendantsWithArgument (const juce::String& argument)
    {
        std::vector<int> found;

        for (const auto& process : listDescendants())
        {
            // /proc files have no size, so they are read to their end.
            std::ifstream in ("/proc/" + std::to_string (process.pid) + "/cmdline", std::ios::binary);
            const std::string arguments ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

            // Each argument ends in a zero byte. For "app\0--x\0" the ranges are 0 to 3 and 4 to
            // 7, then start reaches the size, 8, and the loop ends. A last argument without its
            // zero byte ends at the size instead. Only a whole argument matches, not part of one.
            for (size_t start = 0; start < arguments.size();)
            {
                const auto end = std::min (arguments.find ('\0', start), arguments.size());

                if (arguments.compare (start, end - start, argument.toStdString()) == 0)
                {
                    found.push_back (process.pid);
                    break;
                }

                start = end + 1;
            }
        }

        return found;
    }

    std::vector<ProcessInfo> listDescendants()
    {
        const auto processes = listProcesses();
        std::map<int, int> parents;

        for (const auto& p : processes)
            parents[p.pid] = p.parent;

        std::vector<ProcessInfo> descendants;

        for (const auto& p : processes)
        {
            // A zombie has ended and only waits for its parent to collect it.
            if (p.state.startsWith ("Z"))
                continue;

            // Climbs from parent to parent within the one snapshot. If this process is 50, with
            // child 60 and grandchild 70, then 70 climbs to 60 and 50 and is listed. Process 50
            // itself is not, as its climb starts above it. A process whose parent died and which
            // was handed to process 1 is no longer found.
            for (auto up = p.parent; up > 1 && parents.count (up) != 0; up = parents[up])
            {
                if (up == (int) ::getpid())
                {
                    descendants.push_back (p);
                    break;
                }
            }
        }

        return descendants;
    }

    bool isChildRun()
    {
        return std::getenv (sharedRootVariable) != nullptr;
    }

    std::unique_ptr<juce::ChildProcess> startInNewProcess (const juce::String& testFilter)
    {
        // The child copies the environment when it starts. The variable goes away again on return,
        // so isChildRun stays false in the parent.
        const ScopedEnvironmentVariable shared (sharedRootVariable, root.getFullPathName().toRawUTF8());

        auto child = std::make_unique<juce::ChildProcess>();

        if (! child->start (juce::StringArray { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                                "--gtest_filter=" + testFilter, "--gtest_brief=1" }))
            return nullptr;

        return child;
    }

    juce::String runInNewProcess (const juce::String& testFilter, int timeoutMs)
    {
        const auto child = startInNewProcess (testFilter);

        if (child == nullptr)
            return "could not start the test program";

        // The brief output fits the pipe, so the child never waits for it to be read.
        const auto finished = child->waitForProcessToFinish (timeoutMs);

        // Killed before the read below, which goes on until the child's end of the pipe closes and
        // would otherwise hang with it.
        if (! finished)
            child->kill();

        return child->readAllProcessOutput() + (finished ? "" : "\n(timed out)");
    }

    juce::File getHome()
    {
        return root.getChildFile ("home");
    }

    bool pumpUntil (std::function<bool()> predicate, int timeoutMs)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        auto* mm = juce::MessageManager::getInstance();

        while (! predicate())
        {
            // The last check catches a predicate that came true during the final 5 ms round. With
            // a timeout of 0 no messages are run at all.
            if (juce::Time::getMillisecondCounter() >= deadline)
                return predicate();

            mm->runDispatchLoopUntil (5);
        }

        return true;
    }

    void pump (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    void drainMessageQueue()
    {
        // A fixed time, not a test for an empty queue: work that takes longer to arrive is not
        // waited for.
        pump (50);
    }
} // namespace TestEnvironment
