// The real editor with the real web engine (WebKitGTK, under Xvfb), showing the
// reference page from a server on 127.0.0.1 in place of the web UI. A second
// server is another origin, which the view must never show or answer.

#include "editor/BuildInfo.h"
#include "editor/VelmoGeneratorEditor.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "support/TestEnvironment.h"
#include "support/TestWebUiServer.h"

#include <gtest/gtest.h>

namespace
{
    constexpr int pageTimeoutMs = 20000;

    /** A processor and its editor in a window on the desktop, as a host shows it. */
    struct OpenEditor
    {
        /** The basic page is served from the bare origin; the other scenarios need their
            parameters in the origin's query.
        */
        explicit OpenEditor (const juce::String& mode)
            : originVariable ("LOOMWAVE_WEBUI_URL",
                              (mode == "basic" ? page.getOrigin()
                                               : page.getOrigin() + "/?mode=" + mode + "&other=" + other.getOrigin()).toRawUTF8())
        {
            window = std::make_unique<juce::DocumentWindow> ("Loomwave test host", juce::Colours::black, 0);
            editor = dynamic_cast<VelmoGeneratorEditor*> (processor.createEditorIfNeeded());
            window->setContentOwned (editor, true);
            window->setVisible (true);

            editor->getWebView().setExternalOpener ([this] (const juce::String& url) { openedExternally.add (url); });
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

        juce::var waitForReport (const juce::String& kind, size_t index = 0, int timeoutMs = pageTimeoutMs)
        {
            TestEnvironment::pumpUntil ([&] { return page.getReports (kind).size() > index; }, timeoutMs);
            const auto reports = page.getReports (kind);
            return reports.size() > index ? reports[index] : juce::var();
        }

        TestWebUiServer page, other;
        ScopedEnvironmentVariable originVariable;
        VelmoGeneratorProcessor processor;
        std::unique_ptr<juce::DocumentWindow> window;
        VelmoGeneratorEditor* editor = nullptr;
        juce::StringArray openedExternally;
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

    // The first health probe runs about a second after opening; success reloads the page once.
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open.editor->isWebUiReachable(); }, pageTimeoutMs));
    EXPECT_GE (open.page.getRequestsTo ("/health").size(), 1u);
    EXPECT_TRUE (open.waitForReport ("loaded", 1).isObject());
}

TEST (WebViewEndToEnd, PageFollowsInstanceIdChanges)
{
    OpenEditor open ("basic");
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open.editor->isWebUiReachable(); }, pageTimeoutMs));
    ASSERT_TRUE (open.waitForReport ("loaded", 1).isObject());

    // A state restored from a project whose instance is gone brings its id back.
    juce::MemoryBlock saved;
    juce::String restoredId;

    {
        VelmoGeneratorProcessor elsewhere;
        restoredId = elsewhere.getInstanceId();
        elsewhere.getStateInformation (saved);
    }

    const auto requestsBefore = open.page.getRequestsTo ("/").size();
    const auto changedAt = juce::Time::getMillisecondCounter();
    open.processor.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_EQ (open.processor.getInstanceId(), restoredId);

    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return open.page.getRequestsTo ("/").size() > requestsBefore; }, 5000));
    const auto reloadMs = juce::Time::getMillisecondCounter() - changedAt;
    EXPECT_LT (reloadMs, 2500u) << "the watcher runs every 750 ms";

    const auto request = open.page.getRequestsTo ("/").back();
    EXPECT_EQ (queryValue (request.query, "projectId"), restoredId);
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

    EXPECT_EQ (answers.getProperty ("downloadAndCache", 1), juce::var());     // refused: null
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
    for (const auto* mode : { "link", "redirect", "top", "iframe" })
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
        EXPECT_TRUE (open.openedExternally.isEmpty()) << "only https links go to the system browser";
    }
}
