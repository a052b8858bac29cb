#include "TestEnvironment.h"

#include <cstdlib>
#include <unistd.h>

namespace TestEnvironment
{
    namespace
    {
        juce::File root;
    }

    void isolateUserFolders()
    {
        const auto base = juce::File ("/tmp").getChildFile ("loomwave-tests-" + juce::String (::getpid()));
        base.deleteRecursively();
        root = base;

        const auto home = base.getChildFile ("home");
        const auto tmp = base.getChildFile ("tmp");
        home.getChildFile (".config").createDirectory();
        tmp.createDirectory();

        ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
        ::unsetenv ("XDG_CONFIG_HOME");
        ::unsetenv ("LOOMWAVE_WEBUI_URL");

        if (std::getenv ("LOOMWAVE_TEST_SECRET_SERVICE") == nullptr)
            ::setenv ("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }

    void removeUserFolders()
    {
        if (root != juce::File())
            root.deleteRecursively();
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
        pump (50);
    }
} // namespace TestEnvironment
