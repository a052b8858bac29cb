// The real editor with the real web engine (WebKitGTK, under Xvfb), showing the
// reference page from a server on 127.0.0.1 in place of the web UI. A second
// server is another origin, which the view must never show or answer. The
// system's URL opener is the real lookup of "xdg-open" on PATH, which finds a
// recording script of the test's own.

#include "editor/BuildInfo.h"
#include "editor/VelmoGeneratorEditor.h"
#include "files/AudioCache.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "support/TestEnvironment.h"
#include "support/TestWebUiServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace
{
    constexpr int pageTimeoutMs = 20000;

    /** An "xdg-open" first on PATH that writes down how it was called: one line per call,
        the number of arguments, then each argument after a tab.
    */
    struct RecordingOpener
    {
        RecordingOpener()
            : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("opener-" + juce::Uuid().toDashedString())),
              log (folder.getChildFile ("calls.log")),
              path ("PATH", (folder.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin")).toRawUTF8())
        {
            folder.createDirectory();
            const auto script = folder.getChildFile ("xdg-open");
            script.replaceWithText ("#!/bin/sh\n"
                                    "{ printf '%s' \"$#\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> '"
                                        + log.getFullPathName() + "'\n",
                                    false, false, "\n");
            script.setExecutePermission (true);
        }

        ~RecordingOpener() { folder.deleteRecursively(); }

        juce::StringArray calls() const
        {
            juce::StringArray lines;
            lines.addLines (log.loadFileAsString());
            lines.removeEmptyStrings();
            return lines;
        }

        const juce::File folder, log;
        const ScopedEnvironmentVariable path;
    };

    /** Files a shell would have created had any of the page's addresses reached one. */
    juce::Array<juce::File> findMarkers (const juce::File& marker)
    {
        juce::Array<juce::File> found;

        for (const auto& f : marker.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false))
            if (f.getFileName().startsWith (marker.getFileName()))
                found.add (f);

        return found;
    }

    /** Pids of WebKit's web content processes started for this test process. */
    juce::Array<int> findWebContentProcesses()
    {
        juce::Array<int> found;

        for (const auto& process : TestEnvironment::listDescendants())
            if (process.name.startsWith ("WebKitWebProces"))
                found.add (process.pid);

        return found;
    }

    /** A real click of the pointer at a point of the screen, through the X server. */
    bool clickAt (juce::Point<int> screenPosition)
    {
        juce::ChildProcess xdotool;

        // Moved next to the point first: "--sync" waits for the pointer to move, and it
        // would wait for ever if the pointer were already there (from an earlier click).
        if (! xdotool.start (juce::StringArray { "xdotool", "mousemove", "--sync", juce::String (screenPosition.x - 1),
                                                 juce::String (screenPosition.y), "mousemove", "--sync",
                                                 juce::String (screenPosition.x), juce::String (screenPosition.y), "click", "1" }))
            return false;

        xdotool.waitForProcessToFinish (10000);
        return xdotool.getExitCode() == 0;
    }

    /** A processor and its editor in a window on the desktop, as a host shows it. */
    struct OpenEditor
    {
        /** The basic page is served from the bare origin; the other scenarios need their
            parameters in the origin's query.
        */
        explicit OpenEditor (const juce::String& mode, const juce::String& originOverride = {}, const juce::String& extraQuery = {})
            : originVariable ("LOOMWAVE_WEBUI_URL",
                              (originOverride.isNotEmpty() ? originOverride
                               : mode == "basic"           ? page.getOrigin()
                                                           : page.getOrigin() + "/?mode=" + mode + "&other=" + other.getOrigin()
                                                       + "&marker=" + juce::URL::addEscapeChars (marker.getFullPathName(), true) + extraQuery)
                                  .toRawUTF8())
        {
            window = std::make_unique<juce::DocumentWindow> ("Loomwave test host", juce::Colours::black, 0);
            editor = dynamic_cast<VelmoGeneratorEditor*> (processor.createEditorIfNeeded());
            window->setContentOwned (editor, true);
            window->setVisible (true);
        }

        ~OpenEditor()
        {
            window = nullptr;
            TestEnvironment::pump (50);

            // What both servers saw, to diagnose a failure.
            if (::testing::Test::HasFailure())
            {
                for (auto* server : { &page, &other })
                    for (const auto& r : server->getServer().getRequests())
                        std::cerr << (server == &page ? "page  " : "other ") << r.method << " " << r.target
                                  << (r.method == "POST" ? " " + r.bodyText().substring (0, 300) : juce::String()) << "\n";
            }
        }

        /** Waits until the document requested last has sent a report of this kind (an
            earlier load may have been taken over by a later one before it reported).
        */
        bool waitForShowingPage (const juce::String& kind, int timeoutMs = pageTimeoutMs)
        {
            const auto reported = [&] {
                bool seen = false;

                for (const auto& request : page.getServer().getRequests())
                {
                    if (request.path == "/" && request.query.contains ("loomwaveHost=juce"))
                        seen = false;
                    else if (request.path == "/report" && request.bodyText().contains ("\"kind\":\"" + kind + "\""))
                        seen = true;
                }

                return seen;
            };

            return TestEnvironment::pumpUntil (reported, timeoutMs);
        }

        juce::var waitForReport (const juce::String& kind, size_t index = 0, int timeoutMs = pageTimeoutMs)
        {
            TestEnvironment::pumpUntil ([&] { return page.getReports (kind).size() > index; }, timeoutMs);
            const auto reports = page.getReports (kind);
            return reports.size() > index ? reports[index] : juce::var();
        }

        RecordingOpener opener;
        const juce::File marker { juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("shell-ran-" + juce::Uuid().toDashedString()) };
        TestWebUiServer page, other;
        ScopedEnvironmentVariable originVariable;
        VelmoGeneratorProcessor processor;
        std::unique_ptr<juce::DocumentWindow> window;
        VelmoGeneratorEditor* editor = nullptr;
    };

    juce::String queryValue (const juce::String& query, const juce::String& key)
    {
        for (const auto& pair : juce::StringArray::fromTokens (query, "&", ""))
            if (pair.upToFirstOccurrenceOf ("=", false, false) == key)
                return juce::URL::removeEscapeChars (pair.fromFirstOccurrenceOf ("=", false, false));

        return {};
    }
} // namespace

TEST (WebViewEndToEnd, PageLoadsWithHostMarkerAndProjectIdAndNativeFunctionsAnswer)
{
    OpenEditor open ("basic");

    const auto loaded = open.waitForReport ("loaded");
    ASSERT_TRUE (loaded.isObject()) << "the page never reported";

    const auto data = loaded.getProperty ("data", {});
    EXPECT_EQ (data.getProperty ("loomwaveHost", {}).toString(), "juce");
    EXPECT_EQ (data.getProperty ("projectId", {}).toString(), open.processor.getInstanceId());
    EXPECT_EQ (juce::JSON::toString (data.getProperty ("functions", {}), true),
               juce::JSON::toString (juce::var (open.editor->getBridge().getFunctionNames()), true));

    const auto answers = open.waitForReport ("answers").getProperty ("data", {});
    EXPECT_EQ (answers.getProperty ("buildVersion", {}).toString(), BuildInfo::getBuildVersion());
    EXPECT_EQ (juce::JSON::toString (answers.getProperty ("capabilities", {}), true),
               R"(["manageLocalFiles", "trash", "diskFree"])");

    // The first health probe runs about a second after opening; success loads the page once more.
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open.editor->isWebUiReachable(); }, pageTimeoutMs));
    EXPECT_GE (open.page.getRequestsTo ("/health").size(), 1u);
    EXPECT_EQ (open.editor->getWebView().getNumWebUiLoads(), 2);
    EXPECT_TRUE (open.waitForShowingPage ("loaded"));
}

TEST (WebViewEndToEnd, PageFollowsInstanceIdChanges)
{
    OpenEditor open ("basic");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open.editor->isWebUiReachable(); }, pageTimeoutMs));
    ASSERT_TRUE (open.waitForShowingPage ("loaded"));

    // A state restored from a project whose instance is gone brings its id back.
    juce::MemoryBlock saved;
    juce::String restoredId;

    {
        VelmoGeneratorProcessor elsewhere;
        restoredId = elsewhere.getInstanceId();
        elsewhere.getStateInformation (saved);
    }

    const auto changedAt = juce::Time::getMillisecondCounter();
    open.processor.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_EQ (open.processor.getInstanceId(), restoredId);

    const auto requestedWithRestoredId = [&] {
        for (const auto& request : open.page.getRequestsTo ("/"))
            if (queryValue (request.query, "projectId") == restoredId)
                return true;

        return false;
    };

    ASSERT_TRUE (TestEnvironment::pumpUntil (requestedWithRestoredId, 5000));
    const auto reloadMs = juce::Time::getMillisecondCounter() - changedAt;
    EXPECT_LT (reloadMs, 2500u) << "the watcher runs every 750 ms";
    EXPECT_EQ (open.editor->getLoadedProjectId(), restoredId);
}

TEST (WebViewEndToEnd, EveryNativeFunctionAnswersTheReferencePage)
{
    OpenEditor open ("everything");

    const auto answers = open.waitForReport ("answers", 0, 60000).getProperty ("data", {});
    ASSERT_TRUE (answers.isObject());

    const auto names = open.editor->getBridge().getFunctionNames();
    EXPECT_EQ (names.size(), 25);

    for (const auto& name : names)
    {
        ASSERT_TRUE (answers.hasProperty (name)) << name;
        EXPECT_NE (answers.getProperty (name, {}).toString(), "__timeout__") << name;
    }

    EXPECT_EQ (answers.getProperty ("downloadAndCache", 1), juce::var()); // refused: null
    EXPECT_FALSE ((bool) answers.getProperty ("dragFile", true));
    EXPECT_TRUE ((bool) answers.getProperty ("setDragResults", false));
    EXPECT_TRUE ((bool) answers.getProperty ("saveWorkspaceState", false));
    EXPECT_EQ (answers.getProperty ("getWorkspaceState", {}).toString(), "{\"from\":\"reference page\"}");
    EXPECT_EQ (open.processor.getWorkspaceState(), "{\"from\":\"reference page\"}");
    EXPECT_EQ (answers.getProperty ("loginWithSavedCredentials", {}).getProperty ("error", {}).toString(), "No saved credentials");
    EXPECT_TRUE (answers.getProperty ("listCacheFiles", {}).isArray());
}

TEST (WebViewEndToEnd, AnswersKeepWorkingAfterThePageReloadsItself)
{
    OpenEditor open ("reload");

    const auto answers = open.waitForReport ("answers").getProperty ("data", {});
    EXPECT_TRUE ((bool) answers.getProperty ("afterReload", false));
    EXPECT_EQ (answers.getProperty ("buildVersion", {}).toString(), BuildInfo::getBuildVersion());
}

TEST (WebViewEndToEnd, ThePageCannotLeaveItsOriginOrEmbedAnother)
{
    for (const auto* mode : { "named-iframe", "link", "redirect", "top", "iframe" })
    {
        SCOPED_TRACE (mode);
        OpenEditor open (mode);
        open.processor.setWorkspaceState ("untouched");

        // A page that follows a redirect has already left its document; the others report
        // that they are still there a while after their attempt.
        if (juce::String (mode) == "redirect")
            ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return ! open.page.getRequestsTo ("/redirect").empty(); }, pageTimeoutMs));
        else
            ASSERT_TRUE (open.waitForReport ("stayed").isObject()) << "the page did not stay on its origin";

        TestEnvironment::pump (1000);

        EXPECT_TRUE (open.other.getReports ("evil-loaded").empty());
        EXPECT_TRUE (open.other.getRequestsTo ("/evil.html").empty());
        EXPECT_EQ (open.processor.getWorkspaceState(), "untouched");
        EXPECT_TRUE (open.opener.calls().isEmpty()) << "nobody clicked a link to another site";
    }
}

TEST (WebViewEndToEnd, NoAddressThePageProducesReachesAShellAndFramesOpenNothing)
{
    for (const auto* mode : { "shell", "frame-https" })
    {
        SCOPED_TRACE (mode);
        OpenEditor open (mode);

        ASSERT_TRUE (open.waitForReport ("stayed").isObject()) << "the page did not stay";
        TestEnvironment::pump (1500);

        EXPECT_TRUE (findMarkers (open.marker).isEmpty()) << "a shell ran a command from an address";
        EXPECT_TRUE (open.opener.calls().isEmpty()) << open.opener.calls().joinIntoString ("\n");
        EXPECT_TRUE (open.editor->getWebView().getShownError().isEmpty()) << open.editor->getWebView().getShownError();
    }
}

TEST (WebViewEndToEnd, TheUsersClickOnALinkToAnotherSiteReachesTheOpenerOnceAsOneCleanArgument)
{
    for (const auto* target : { "", "_blank" }) // a link in the page, and one that asks for a new window
    {
        SCOPED_TRACE (target);
        OpenEditor open ("click", {}, juce::String ("&target=") + target);

        // Once the first probe has loaded the page again, the page showing is ready.
        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open.editor->isWebUiReachable(); }, pageTimeoutMs));
        ASSERT_TRUE (open.waitForShowingPage ("ready"));
        TestEnvironment::pump (1000);
        ASSERT_TRUE (open.waitForShowingPage ("ready", 0));

        ASSERT_TRUE (clickAt (open.editor->getScreenBounds().getCentre())) << "xdotool could not click";
        ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return ! open.opener.calls().isEmpty(); }, 10000)) << "nothing was opened";
        TestEnvironment::pump (1500);

        const auto calls = open.opener.calls();
        ASSERT_EQ (calls.size(), 1) << calls.joinIntoString ("\n");
        EXPECT_EQ (calls[0], "1\thttps://example.invalid/a%20b/%24%28touch%24IFS" + open.marker.getFullPathName()
                                 + "-click%29?x=1&y=%272%27");
        EXPECT_TRUE (findMarkers (open.marker).isEmpty());
    }
}

TEST (WebViewEndToEnd, ASlowFirstPageLoadSurvivesTheFirstProbeAndARefusedOriginShowsTheErrorPage)
{
    {
        OpenEditor open ("basic");
        open.page.setPageDelayMs (2500); // longer than the first probe takes to answer

        const auto answers = open.waitForReport ("answers", 0, 30000).getProperty ("data", {});
        EXPECT_EQ (answers.getProperty ("buildVersion", {}).toString(), BuildInfo::getBuildVersion());
        EXPECT_TRUE (open.editor->isWebUiReachable());
        EXPECT_TRUE (open.editor->getWebView().getShownError().isEmpty()) << open.editor->getWebView().getShownError();
    }

    {
        juce::StreamingSocket closed;
        ASSERT_TRUE (closed.createListener (0, "127.0.0.1"));
        const auto refusedOrigin = "http://127.0.0.1:" + juce::String (closed.getBoundPort());
        closed.close();

        OpenEditor open ("basic", refusedOrigin);
        EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return open.editor->getWebView().getShownError().isNotEmpty(); }, pageTimeoutMs));
    }
}

TEST (WebViewEndToEnd, APageWhoseWebProcessDiedIsLoadedAgainAndAnswers)
{
    OpenEditor open ("basic");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open.editor->isWebUiReachable(); }, pageTimeoutMs));
    ASSERT_TRUE (open.waitForShowingPage ("answers")) << "the page did not load after the first probe";
    TestEnvironment::pump (2000);

    const auto answered = open.page.getReports ("answers").size();
    const auto processes = findWebContentProcesses();
    ASSERT_FALSE (processes.isEmpty()) << "no web content process found";

    for (const auto pid : processes)
        ::kill (pid, SIGKILL);

    EXPECT_TRUE (open.waitForReport ("answers", answered, pageTimeoutMs).isObject())
        << "the page was not loaded again";
    EXPECT_GE (open.editor->getRecovery().getNumRecoveries(), 1);
}

TEST (WebViewEndToEnd, AHelperThatEndsLeavesAMessageAndTheEditorClosesSafely)
{
    auto open = std::make_unique<OpenEditor> ("basic");
    ASSERT_TRUE (open->waitForReport ("answers").isObject());

    const auto helpers = TestEnvironment::findDescendantsWithArgument ("--juce-gtkwebkitfork-child");
    ASSERT_FALSE (helpers.empty()) << "no helper process found";

    for (const auto pid : helpers)
        ::kill (pid, SIGKILL);

    // The view cannot come back: the editor says so instead of showing a dead page.
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open->editor->getNotice().has_value(); }, pageTimeoutMs));
    EXPECT_EQ (*open->editor->getNotice(), VelmoGeneratorEditor::viewEndedText);
    EXPECT_EQ (open->editor->getRecovery().getState(), PageRecovery::State::viewGone);

    // Closing the window asks nothing of the helper's dead window (an X error here would
    // end this process, as it would end a host).
    open = nullptr;
    TestEnvironment::pump (500);
    SUCCEED();
}

TEST (WebViewEndToEnd, TextThatIsNotAsciiCrossesTheBridgeExactlyBothWays)
{
    const auto text = juce::String::fromUTF8 ("Café – Grüße, 日本語, 🎵 ok");
    const auto cacheName = juce::String::fromUTF8 ("Müller – 日本 🎵.wav");
    const auto user = juce::String::fromUTF8 ("Zoë 日本 🎵");

    const auto cached = AudioCache::getAudioCacheFolder().getChildFile (cacheName);
    ASSERT_TRUE (cached.replaceWithText ("RIFF"));

    OpenEditor open ("unicode", {}, "&text=" + juce::URL::addEscapeChars (text, true) + "&cacheName=" + juce::URL::addEscapeChars (cacheName, true));
    open.processor.getAccount().saveCredentials (user, "secret");

    const auto answers = open.waitForReport ("answers").getProperty ("data", {});
    ASSERT_TRUE (answers.isObject()) << "the page never answered";

    // Page to native and back.
    EXPECT_EQ (answers.getProperty ("saved", {}), juce::var (true));
    EXPECT_EQ (answers.getProperty ("readBack", {}).toString(), text);

    // Native to page: a file name and a user name.
    bool listed = false;

    if (const auto* files = answers.getProperty ("files", {}).getArray())
        for (const auto& entry : *files)
            listed = listed || entry.getProperty ("name", {}).toString() == cacheName;

    EXPECT_TRUE (listed) << juce::JSON::toString (answers.getProperty ("files", {}), true);
    EXPECT_EQ (answers.getProperty ("credentials", {}).getProperty ("username", {}).toString(), user);

    // Page to native again: the file named with that name is the one deleted.
    EXPECT_EQ (answers.getProperty ("deleted", {}), juce::var (true)) << juce::JSON::toString (answers, true);
    EXPECT_FALSE (cached.exists());

    // Half of a surrogate pair (a string cut in the middle of an emoji) has no UTF-8 form:
    // it arrives as U+FFFD, as any browser sends it, and the call is answered.
    EXPECT_EQ (answers.getProperty ("loneSurrogate", {}), juce::var (true));
    EXPECT_EQ (answers.getProperty ("afterLoneSurrogate", {}).toString(), juce::String::fromUTF8 ("cut \xef\xbf\xbd"));
    EXPECT_EQ (open.processor.getWorkspaceState(), juce::String::fromUTF8 ("cut \xef\xbf\xbd"));

    // A lone surrogate that reached the native side another way is refused: kept, it
    // would make the whole saved project unreadable.
    EXPECT_FALSE (open.processor.setWorkspaceState ("x" + juce::String::charToString ((juce::juce_wchar) 0xd83c) + "y"));
    EXPECT_TRUE (open.processor.setWorkspaceState (text));

    // And it is in the project, byte for byte, after the host saves and reopens it.
    juce::MemoryBlock saved;
    open.processor.getStateInformation (saved);
    VelmoGeneratorProcessor reopened;
    reopened.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_EQ (reopened.getWorkspaceState(), text);
}

TEST (WebViewEndToEnd, OnAGermanDesktopASlowFirstLoadEndsOnThePage)
{
    // WebKit writes its error texts in the user's language.
    const ScopedEnvironmentVariable lang ("LANG", "de_DE.UTF-8"), language ("LANGUAGE", "de"), all ("LC_ALL", "de_DE.UTF-8");

    OpenEditor open ("basic");
    open.page.setPageDelayMs (2500); // longer than the first probe takes: its reload cuts the first load short

    const auto answers = open.waitForReport ("answers", 0, 30000).getProperty ("data", {});
    EXPECT_EQ (answers.getProperty ("buildVersion", {}).toString(), BuildInfo::getBuildVersion());
    EXPECT_TRUE (open.editor->getWebView().getShownError().isEmpty()) << open.editor->getWebView().getShownError();

    // The interrupted load was reported in German and recognised by its code.
    bool germanInterruption = false;

    for (const auto& failure : open.editor->getWebView().getLoadFailures())
        germanInterruption = germanInterruption || (! failure.shown && failure.domain == "WebKitNetworkError" && failure.text.contains ("abgebrochen"));

    EXPECT_TRUE (germanInterruption) << "no interrupted load in German was seen (is the de_DE.UTF-8 locale generated?)";
}

TEST (WebViewEndToEnd, ALoadFailureWhileTheOriginAnswersComesBack)
{
    OpenEditor open ("basic");
    open.page.dropNextPageRequests (2); // the page fails twice, "/health" answers throughout

    const auto answers = open.waitForReport ("answers", 0, 30000).getProperty ("data", {});
    EXPECT_EQ (answers.getProperty ("buildVersion", {}).toString(), BuildInfo::getBuildVersion());
    EXPECT_TRUE (open.editor->getWebView().getShownError().isEmpty()) << "still on the error page";
    EXPECT_GE (open.page.getRequestsTo ("/").size(), 3u);
    EXPECT_GE (open.editor->getRecovery().getNumRecoveries(), 1);

    bool errorPageShown = false;

    for (const auto& failure : open.editor->getWebView().getLoadFailures())
        errorPageShown = errorPageShown || failure.shown;

    EXPECT_TRUE (errorPageShown);
}

TEST (WebViewEndToEnd, FramesAndPageScriptsReachNeitherTheNativeFunctionsNorThePrivateEvents)
{
    OpenEditor open ("frames");

    const auto answers = open.waitForReport ("answers").getProperty ("data", {});
    ASSERT_TRUE (answers.isObject()) << "the page never answered";
    EXPECT_EQ (answers.getProperty ("text", {}).toString(), "kept");
    EXPECT_EQ (open.processor.getWorkspaceState(), "kept");
    EXPECT_TRUE (answers.getProperty ("answered", {}).toString().startsWith ("174.0.0+")) << "the page's own calls still work";
    EXPECT_EQ (answers.getProperty ("keySeen", {}), juce::var (false)) << "replaced built-ins saw the key";
    EXPECT_TRUE (open.opener.calls().isEmpty()) << open.opener.calls().joinIntoString ("\n");
}

TEST (WebViewEndToEnd, AMessageNestedSixtyThousandLevelsDeepIsDroppedAndTheHostAnswers)
{
    OpenEditor open ("deep");

    const auto answers = open.waitForReport ("answers").getProperty ("data", {});
    EXPECT_EQ (answers.getProperty ("buildVersion", {}).toString(), BuildInfo::getBuildVersion());
    EXPECT_EQ (open.editor->getRecovery().getNumRecoveries(), 0);
}

TEST (WebViewEndToEnd, APageAskingTheUserForTwentySecondsIsNotReloaded)
{
    OpenEditor open ("confirm");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open.editor->isWebUiReachable(); }, pageTimeoutMs));
    ASSERT_TRUE (open.waitForShowingPage ("asking")) << "the page did not ask";

    // The page's own loads (the health probe's requests go to "/" too here: the origin
    // carries the scenario in its query).
    const auto pageLoads = [&] {
        size_t n = 0;

        for (const auto& request : open.page.getRequestsTo ("/"))
            n += request.query.contains ("loomwaveHost=juce") ? 1u : 0u;

        return n;
    };

    const auto loadsBefore = pageLoads();
    const auto viewLoads = open.editor->getWebView().getNumWebUiLoads();

    TestEnvironment::pump (20000);

    EXPECT_EQ (pageLoads(), loadsBefore);
    EXPECT_EQ (open.editor->getWebView().getNumWebUiLoads(), viewLoads);
    EXPECT_EQ (open.editor->getRecovery().getNumRecoveries(), 0);
    EXPECT_TRUE (open.page.getReports ("answered").empty()) << "the question was not open all the time";
}
