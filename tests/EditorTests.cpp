// The editor shell, the web UI address, the navigation policy and the health
// probe's state machine. The probe is driven through its job handler.

#include "common/AsyncWork.h"
#include "common/WebUiOrigin.h"
#include "editor/ExternalLinks.h"
#include "editor/LoomwaveWebView.h"
#include "editor/NavigationPolicy.h"
#include "editor/PageChannel.h"
#include "editor/PageRecovery.h"
#include "editor/VelmoGeneratorEditor.h"
#include "editor/WebUiAddress.h"
#include "platform/Platform.h"
#include "processor/VelmoGeneratorProcessor.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

#include <LoomwaveConfig.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
    /** An editor whose timers are stopped, pointed at a local origin that answers. */
    struct QuietEditor
    {
        QuietEditor()
            : origin ("LOOMWAVE_WEBUI_URL", server.getBaseUrl().toRawUTF8()),
              editor (std::make_unique<VelmoGeneratorEditor> (processor))
        {
            editor->getRetryProbe().stopTimer();
            editor->getInstanceIdWatcher().stopTimer();
        }

        TestHttpServer server { [] (const TestHttpServer::Request&) { return TestHttpServer::Response::html ("<p>page</p>"); } };
        ScopedEnvironmentVariable origin;
        VelmoGeneratorProcessor processor;
        std::unique_ptr<VelmoGeneratorEditor> editor;
    };
} // namespace

TEST (EditorSize, InitialSizeFollowsTheMainDisplay)
{
    struct Row
    {
        std::optional<juce::Rectangle<int>> area;
        int width, height;
    };

    const Row rows[] = {
        { juce::Rectangle<int> (0, 0, 1000, 700), 920, 616 },
        { juce::Rectangle<int> (0, 0, 1366, 728), 992, 640 },
        { juce::Rectangle<int> (0, 0, 800, 560), 736, 560 },
        { juce::Rectangle<int> (0, 0, 640, 480), 640, 560 },
        { juce::Rectangle<int> (0, 0, 1920, 1040), 992, 840 },
        { std::nullopt, 992, 840 },
    };

    for (const auto& row : rows)
    {
        const auto size = VelmoGeneratorEditor::computeInitialEditorSize (row.area);
        EXPECT_EQ (size.x, row.width) << (row.area ? row.area->toString() : "no main display");
        EXPECT_EQ (size.y, row.height) << (row.area ? row.area->toString() : "no main display");
    }
}

TEST (WebUiAddress, PageUrlCarriesTheHostMarkerAndTheEscapedProjectId)
{
    struct Row
    {
        const char* origin;
        const char* projectId;
        const char* expected;
    };

    const Row rows[] = {
        { "https://app.example", "", "https://app.example?loomwaveHost=juce" },
        { "https://app.example", "abc-123", "https://app.example?loomwaveHost=juce&projectId=abc-123" },
        { "https://app.example/?x=1", "id", "https://app.example/?x=1&loomwaveHost=juce&projectId=id" },
        { "http://127.0.0.1:9", "a b", "http://127.0.0.1:9?loomwaveHost=juce&projectId=a%20b" },
        { "http://127.0.0.1:9", "a/b", "http://127.0.0.1:9?loomwaveHost=juce&projectId=a%2Fb" },
        { "http://h", "x,$_-.*!'()", "http://h?loomwaveHost=juce&projectId=x,$_-.*!'()" },
        { "http://h", "\xc3\xa9&=?", "http://h?loomwaveHost=juce&projectId=%C3%A9%26%3D%3F" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (WebUiAddress::buildWebUiUrl (juce::String::fromUTF8 (row.origin), juce::String::fromUTF8 (row.projectId)),
                   juce::String::fromUTF8 (row.expected));
}

TEST (WebUiAddress, OriginComesFromTheEnvironmentWhenSetAndNotEmpty)
{
    const juce::String fallback (loomwave::config::defaultWebUiOrigin);
    EXPECT_TRUE (fallback.startsWith ("https://"));
    EXPECT_FALSE (fallback.endsWithChar ('/'));

    {
        const ScopedEnvironmentVariable unset ("LOOMWAVE_WEBUI_URL", nullptr);
        EXPECT_EQ (WebUiOrigin::get(), fallback);
    }

    {
        const ScopedEnvironmentVariable empty ("LOOMWAVE_WEBUI_URL", "");
        EXPECT_EQ (WebUiOrigin::get(), fallback);
    }

    {
        const ScopedEnvironmentVariable set ("LOOMWAVE_WEBUI_URL", " http://127.0.0.1:5173/ ");
        EXPECT_EQ (WebUiOrigin::get(), " http://127.0.0.1:5173/ "); // used unchanged
    }
}

TEST (WebUiAddress, EachInstanceGetsItsOwnProfileFolder)
{
    const auto base = TestEnvironment::getHome().getChildFile (".config/Loomwave/WebView2");

    const auto forId = WebUiAddress::getWebViewUserDataFolder ("0a1b2c3d-0000-4000-8000-000000000001");
    EXPECT_EQ (forId, base.getChildFile ("0a1b2c3d-0000-4000-8000-000000000001"));
    EXPECT_TRUE (forId.isDirectory());

    const auto forNone = WebUiAddress::getWebViewUserDataFolder ({});
    EXPECT_EQ (forNone, base.getChildFile ("default"));
    EXPECT_TRUE (forNone.isDirectory());
}

TEST (WebUiAddress, FoldersEarlierBuildsLeftPerHelperStartAreRemovedAndNothingElse)
{
    const auto home = TestEnvironment::getHome();
    const auto dayAgo = juce::Time::getCurrentTime() - juce::RelativeTime::days (1);

    struct Row
    {
        const char* path;
        bool old, removed;
    };

    const Row rows[] = {
        { ".cache/temp_1a2b3c4d_juce_linux_subprocess", true, true },
        { ".local/share/temp_deadbeef_juce_linux_subprocess", true, true },
        { ".cache/temp_0badf00d_juce_linux_subprocess", false, false }, // a helper of an older build may still use it
        { ".cache/temp_xyz_juce_linux_subprocess", true, false },
        { ".cache/temp_1234_juce_linux_subprocess_backup", true, false },
        { ".cache/temp_1234", true, false },
        { ".local/share/Loomwave Beta", true, false },
    };

    for (const auto& row : rows)
    {
        const auto folder = home.getChildFile (row.path);
        ASSERT_TRUE (folder.getChildFile ("WebKitCache").createDirectory());
        ASSERT_TRUE (folder.getChildFile ("WebKitCache/data").replaceWithText ("x"));

        if (row.old)
        {
            ASSERT_TRUE (folder.setLastModificationTime (dayAgo));
        }
    }

    EXPECT_EQ (loomwave::platform::removeStaleWebViewFolders (VelmoGeneratorEditor::staleWebViewFolderAgeMs, 0), 0) << "no time at all: nothing";
    EXPECT_EQ (loomwave::platform::removeStaleWebViewFolders (VelmoGeneratorEditor::staleWebViewFolderAgeMs,
                                                              VelmoGeneratorEditor::staleWebViewSweepBudgetMs),
               2);

    for (const auto& row : rows)
    {
        EXPECT_EQ (home.getChildFile (row.path).exists(), ! row.removed) << row.path;
        home.getChildFile (row.path).deleteRecursively();
    }
}

TEST (WebViewErrors, OnlyRealNetworkErrorsShowTheErrorPage)
{
    struct Row
    {
        const char* error;
        bool shown;
    };

    const Row rows[] = {
        { "Error code: 9", false },          // aborted connection
        { "Load request cancelled", false }, // a newer navigation took over
        { "Frame load was interrupted", false },
        { "Frame load interrupted by policy change", false },
        { "Operation was cancelled", false },
        { "Error code: 12", true },
        { "Could not connect: Connection refused", true },
        { "Error resolving \"app.example\": Name or service not known", true },
        { "", true },
    };

    for (const auto& row : rows)
        EXPECT_EQ (LoomwaveWebView::shouldShowErrorPage (row.error), row.shown) << row.error;

    // Where WebKit's error domain and code come with the text, they decide, in any language.
    struct DomainRow
    {
        const char* error;
        const char* domain;
        int code;
        bool shown;
    };

    const DomainRow domainRows[] = {
        { "Ladeanforderung abgebrochen", "WebKitNetworkError", 302, false },
        { "Laden des Rahmens wurde unterbrochen", "WebKitPolicyError", 102, false },
        { "Vorgang wurde abgebrochen", "g-io-error-quark", 19, false },
        { "Load request cancelled", "WebKitNetworkError", 399, true }, // the text no longer decides
        { "Verbindung zu 127.0.0.1 fehlgeschlagen: Verbindungsaufbau abgelehnt", "g-io-error-quark", 39, true },
        { "Seite kann nicht angezeigt werden", "WebKitPolicyError", 100, true },
    };

    for (const auto& row : domainRows)
        EXPECT_EQ (LoomwaveWebView::shouldShowErrorPage (row.error, row.domain, row.code), row.shown) << row.error;

    // The error page shows its text as written: escaped, so "#" or "%" cannot cut it short.
    const auto text = juce::String::fromUTF8 ("Fehler #3: 100% – Größe");
    const auto page = LoomwaveWebView::makeErrorPageUrl (text);
    EXPECT_TRUE (page.startsWith (NavigationPolicy::errorPagePrefix));
    EXPECT_FALSE (page.fromFirstOccurrenceOf (",", false, false).containsAnyOf ("# "));
    EXPECT_EQ (juce::URL::removeEscapeChars (page.fromFirstOccurrenceOf (",", false, false)), text);
    NavigationPolicy policy;
    policy.setAllowedOrigin ("https://app.example");
    EXPECT_TRUE (policy.isAllowed (page));
    EXPECT_FALSE (policy.isWebUiDocument (page));
}

TEST (PageChannel, OnlyMessagesSealedWithThisViewsKeyAreOpened)
{
    const PageChannel channel, other;
    EXPECT_EQ (channel.getKey().length(), 64);
    EXPECT_NE (channel.getKey(), other.getKey());

    const auto payload = juce::JSON::parse (R"({"name":"getBuildVersion","params":[],"resultId":1})");
    const auto opened = channel.unseal (PageChannel::seal (channel.getKey(), payload));
    ASSERT_TRUE (opened.has_value());
    EXPECT_EQ (juce::JSON::toString (*opened), juce::JSON::toString (payload));

    const juce::var refused[] = {
        payload, // posted to the handler directly, unsealed
        PageChannel::seal (other.getKey(), payload),
        PageChannel::seal ("", payload),
        PageChannel::seal (channel.getKey().substring (1), payload),
        PageChannel::seal (channel.getKey() + "0", payload),
        PageChannel::seal (channel.getKey().toUpperCase(), payload),
        juce::JSON::parse (R"({"key":1,"payload":{}})"),
        juce::var (channel.getKey()),
        juce::var(),
    };

    for (const auto& sealed : refused)
        EXPECT_FALSE (channel.unseal (sealed).has_value()) << juce::JSON::toString (sealed, true);

    // The key sits in the top document's script only, and that script sends the private
    // events itself, never on a page script's behalf.
    const auto script = channel.getDocumentStartScript();
    EXPECT_TRUE (script.contains ("\"" + channel.getKey() + "\""));
    EXPECT_TRUE (script.contains ("window.top !== window"));
    EXPECT_TRUE (script.contains ("eventId === documentEvent || eventId === linkEvent"));
    EXPECT_TRUE (script.contains ("event.isTrusted"));
}

TEST (NavigationPolicy, OnlyTheWebUiOriginMayBeShown)
{
    NavigationPolicy policy;
    policy.setAllowedOrigin ("https://app.example:8443/?loomwaveHost=juce");

    struct Row
    {
        const char* url;
        bool allowed;
    };

    const Row rows[] = {
        { "https://app.example:8443/other/path?q=1#frag", true },
        { "HTTPS://APP.EXAMPLE:8443/", true },   // scheme and host are case-insensitive
        { "https://app.example:8444/", false },  // other port
        { "http://app.example:8443/", false },   // other scheme
        { "https://evil.example:8443/", false }, // other host
        { "https://app.example.evil.example:8443/", false },
        { "https://app.example:8443@evil.example/", false }, // user information trick
        { "https://user@app.example:8443/", false },
        { "https://app.example:8443\\@evil.example/", true }, // a backslash ends the host, as "/" does
        { "about:blank", true },
        { "about:srcdoc", true },
        { "data:text/plain,Error code: 12", true }, // the framework's own error page
        { "data:text/html,<script>1</script>", false },
        { "javascript:alert(1)", false },
        { "file:///etc/passwd", false },
        { "", false },
    };

    for (const auto& row : rows)
        EXPECT_EQ (policy.isAllowed (row.url), row.allowed) << row.url;

    NavigationPolicy defaultPorts;
    defaultPorts.setAllowedOrigin ("https://app.example");
    EXPECT_TRUE (defaultPorts.isAllowed ("https://app.example:443/x"));
    EXPECT_FALSE (defaultPorts.isAllowed ("https://app.example:80/x"));
}

TEST (ExternalLinks, OnlyCleanHttpsAddressesReachTheOpener)
{
    struct Row
    {
        const char* url;
        const char* opened;
    }; // nullptr: refused

    const Row rows[] = {
        { "https://help.example/page?q=1&r=2#top", "https://help.example/page?q=1&r=2#top" },
        { "https://help.example/a&b?q=%26&r=(2)#s&t", "https://help.example/a&b?q=%26&r=%282%29#s&t" },
        { "HTTPS://Help.Example:8443/A_b-c.d~e", "https://help.example:8443/A_b-c.d~e" },
        { "https://help.example", "https://help.example" },
        { "https://example.invalid/$(touch$IFS/tmp/x)", "https://example.invalid/%24%28touch%24IFS/tmp/x%29" },
        { "https://example.invalid/`id`;rm%20-rf%20~|cat<a>b", "https://example.invalid/%60id%60%3Brm%20-rf%20~%7Ccat%3Ca%3Eb" },
        { "https://example.invalid/\"'\\x", "https://example.invalid/%22%27%5Cx" },
        { "https://example.invalid/%41%zz%", "https://example.invalid/%41%25zz%25" }, // only valid escapes stay
        { "https://example.invalid/a#b#c", "https://example.invalid/a#b%23c" },
        { "https://example.invalid/a b", nullptr }, // whitespace and control characters
        { "https://example.invalid/\n\t\x7f", nullptr },
        { "https://example.invalid/caf\xc3\xa9", "https://example.invalid/caf%C3%A9" },
        { "https://a.b-c.example/:@!*+,=", "https://a.b-c.example/:@!*+,=" },
        { "http://help.example/", nullptr }, // only https
        { "file:///etc/passwd", nullptr },
        { "javascript:alert(1)", nullptr },
        { "https://user@help.example/", nullptr }, // user information
        { "https://help.example@evil.example/", nullptr },
        { "https://[::1]/", nullptr },
        { "https://help.example\\@evil.example/", nullptr }, // a backslash ends the host
        { "https://help.example./", nullptr },
        { "https://127.1/", nullptr },
        { "https://h$(id).example/", nullptr }, // only letters, digits, dots and hyphens
        { "https://-help.example/", nullptr },
        { "https://.example/", nullptr },
        { "https://a..example/", nullptr },
        { "https://help.example:0/", nullptr },
        { "https://help.example:65536/", nullptr },
        { "https://help.example:80x/", nullptr },
        { "https:///path", nullptr },
        { "", nullptr },
    };

    for (const auto& row : rows)
    {
        const auto safe = ExternalLinks::makeSafeUrl (juce::String::fromUTF8 (row.url));
        EXPECT_EQ (safe.has_value(), row.opened != nullptr) << row.url;

        if (safe.has_value() && row.opened != nullptr)
        {
            EXPECT_EQ (*safe, row.opened) << row.url;
            EXPECT_TRUE (loomwave::platform::isPlainHttpsAddress (*safe)) << *safe;
        }
    }

    EXPECT_FALSE (ExternalLinks::makeSafeUrl ("https://help.example/" + juce::String::repeatedString ("a", 9000)).has_value());
}

TEST (ExternalLinks, TheOpenersLastGuardTakesQueriesButNothingAShellReads)
{
    struct Row
    {
        const char* url;
        bool plain;
    };

    const Row rows[] = {
        { "https://help.example/page?q=1&r=2#top", true },
        { "https://help.example:8443/a%20b/~x_y-z.w?k=v,w*!+@:", true },
        { "http://help.example/", false },
        { "HTTPS://help.example/", false },
        { "https://help.example/a b", false },
        { "https://help.example/\"x\"", false },
        { "https://help.example/'x'", false },
        { "https://help.example/$x", false },
        { "https://help.example/`x`", false },
        { "https://help.example/a;b", false },
        { "https://help.example/a|b", false },
        { "https://help.example/<a>", false },
        { "https://help.example/(a)", false },
        { "https://help.example\\a", false },
        { "https://help.example/\n", false },
    };

    for (const auto& row : rows)
        EXPECT_EQ (loomwave::platform::isPlainHttpsAddress (row.url), row.plain) << row.url;
}

TEST (ExternalLinks, ARefusedNavigationOpensOnlyWhenTheUserClickedThatLinkAMomentAgo)
{
    ExternalLinks links;
    const juce::String target = "https://help.example/a(b)?x=1&y=2";
    const juce::String opened = "https://help.example/a%28b%29?x=1&y=2";

    // Script navigations, redirects and frames: nobody clicked.
    EXPECT_FALSE (links.navigationRefused (target, 1000).has_value());

    // Click first, then the refusal (the usual order), once only.
    EXPECT_FALSE (links.linkClicked (target, 5000).has_value());
    EXPECT_EQ (links.navigationRefused (target, 5100), std::optional<juce::String> (opened));
    EXPECT_FALSE (links.navigationRefused (target, 5200).has_value());

    // The two reports can arrive the other way round.
    EXPECT_FALSE (links.navigationRefused (target, 9000).has_value());
    EXPECT_EQ (links.linkClicked (target, 9050), std::optional<juce::String> (opened));

    // A click on another link, or a click too long ago, opens nothing.
    EXPECT_FALSE (links.linkClicked ("https://help.example/other", 20000).has_value());
    EXPECT_FALSE (links.navigationRefused (target, 20100).has_value());
    EXPECT_FALSE (links.linkClicked (target, 30000).has_value());
    EXPECT_FALSE (links.navigationRefused (target, 30000 + ExternalLinks::matchWindowMs + 1).has_value());

    // However fast the matches come, one address opens per interval.
    const auto second = "https://help.example/second";
    EXPECT_TRUE (links.linkClicked (target, 50000).has_value() || links.navigationRefused (target, 50001).has_value());
    EXPECT_FALSE (links.linkClicked (second, 50100).has_value());
    EXPECT_FALSE (links.navigationRefused (second, 50200).has_value()) << "opened too soon after the first";
    EXPECT_FALSE (links.linkClicked (second, 50000 + ExternalLinks::minOpenIntervalMs).has_value());
    EXPECT_TRUE (links.navigationRefused (second, 50010 + ExternalLinks::minOpenIntervalMs).has_value());

    // A click on a link that is not a clean https address never opens anything.
    EXPECT_FALSE (links.linkClicked ("http://help.example/", 40000).has_value());
    EXPECT_FALSE (links.navigationRefused ("http://help.example/", 40010).has_value());
}

TEST (PageRecovery, TheErrorPageLeavesWhenTheOriginAnswersAndCrashesReloadWithBackOff)
{
    PageRecovery recovery;
    recovery.loadStarted();
    EXPECT_FALSE (recovery.originAnswered (1000)) << "a page that is loading is left alone";
    recovery.pageShown (1500);
    EXPECT_FALSE (recovery.originAnswered (2000)) << "nor is a page that is shown";

    // A failed load: the first probe that finds the origin answering loads the page again,
    // then the back-off spaces out further attempts while each load fails again.
    recovery.errorPageShown (3000);
    EXPECT_TRUE (recovery.originAnswered (3000));
    recovery.errorPageShown (3100);
    EXPECT_FALSE (recovery.originAnswered (3100 + PageRecovery::recoveryDelaysMs[1] - 200));
    EXPECT_TRUE (recovery.originAnswered (3000 + PageRecovery::recoveryDelaysMs[1]));
    recovery.errorPageShown (6000);
    EXPECT_FALSE (recovery.originAnswered (5000 + PageRecovery::recoveryDelaysMs[2] - 1));
    EXPECT_TRUE (recovery.originAnswered (5000 + PageRecovery::recoveryDelaysMs[2]));
    EXPECT_EQ (recovery.getNumRecoveries(), 3);
    EXPECT_FALSE (recovery.hasGivenUp()) << "an origin that fails to load is no broken engine";

    // The page shows and stays up: the next trouble starts from no delay again.
    recovery.pageShown (20000);
    recovery.contentProcessEnded (20000 + PageRecovery::stableMs);
    EXPECT_TRUE (recovery.isRecoveryDue (20000 + PageRecovery::stableMs));
    EXPECT_FALSE (recovery.isRecoveryDue (20000 + PageRecovery::stableMs)) << "one reload per ending";
    EXPECT_FALSE (recovery.hasGivenUp());
}

TEST (PageRecovery, AnEngineThatNeverShowsThePageIsGivenUpOnAndAGoneViewForGood)
{
    PageRecovery recovery;
    juce::uint32 now = 0;
    recovery.loadStarted();

    for (int i = 0; i < PageRecovery::givingUpAfter; ++i)
    {
        EXPECT_FALSE (recovery.hasGivenUp()) << i;
        recovery.contentProcessEnded (now);
        now += 120000; // past the longest back-off
        EXPECT_TRUE (recovery.isRecoveryDue (now)) << i;
    }

    EXPECT_TRUE (recovery.hasGivenUp()) << "the message replaces the page";
    recovery.pageShown (now);
    EXPECT_FALSE (recovery.hasGivenUp()) << "and goes once a page shows";

    // Reloads after crashes never come faster than the back-off allows, however many.
    PageRecovery crashing;
    juce::uint32 t = 0, last = 0;
    int reloads = 0;

    for (; t < 600000; t += 250)
    {
        if (crashing.getState() != PageRecovery::State::contentGone)
            crashing.contentProcessEnded (t);

        if (crashing.isRecoveryDue (t))
        {
            if (reloads >= (int) std::size (PageRecovery::recoveryDelaysMs))
            {
                EXPECT_GE (t - last, PageRecovery::recoveryDelaysMs[std::size (PageRecovery::recoveryDelaysMs) - 1]);
            }
            last = t;
            ++reloads;
        }
    }

    EXPECT_LE (reloads, 16) << "ten minutes of crashes";
    EXPECT_GE (reloads, 8);

    recovery.viewEnded();
    EXPECT_TRUE (recovery.hasGivenUp());
    recovery.pageShown (now + 1);
    recovery.contentProcessEnded (now + 2);
    EXPECT_EQ (recovery.getState(), PageRecovery::State::viewGone) << "a view whose helper ended stays gone";
    EXPECT_FALSE (recovery.isRecoveryDue (now + 200000));
}

TEST (EditorShell, OpensAtItsInitialSizeWithinItsLimitsAndClosesWithinItsBoundedWaits)
{
    QuietEditor fixture;
    auto& editor = *fixture.editor;

    const auto expected = VelmoGeneratorEditor::computeInitialEditorSize();
    EXPECT_EQ (editor.getWidth(), expected.x);
    EXPECT_EQ (editor.getHeight(), expected.y);
    EXPECT_TRUE (editor.isResizable());

    auto* constrainer = editor.getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 640);
    EXPECT_EQ (constrainer->getMinimumHeight(), 560);
    EXPECT_EQ (constrainer->getMaximumWidth(), 2400);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1800);

    editor.setSize (2000, 1500);
    EXPECT_EQ (editor.getWebView().getBounds(), editor.getLocalBounds());
    EXPECT_TRUE (editor.getWebView().isVisible());

    // This machine has the web view's runtime: the page, not a notice.
    EXPECT_TRUE (editor.getWebView().hasNativeView());
    EXPECT_FALSE (editor.getNotice().has_value()) << *editor.getNotice();

    EXPECT_EQ (editor.getLoadedProjectId(), fixture.processor.getInstanceId());
    EXPECT_FALSE (editor.isWebUiReachable());

    const auto started = juce::Time::getMillisecondCounter();
    fixture.editor.reset();
    const auto elapsed = juce::Time::getMillisecondCounter() - started;

    // 120 ms of queued jobs plus at most 1.5 s for workers, with room for a slow machine.
    EXPECT_LT (elapsed, 2500u);
}

TEST (HealthProbe, StateMachineFollowsProbeResults)
{
    QuietEditor fixture;
    auto& editor = *fixture.editor;
    auto& probe = editor.getRetryProbe();
    const auto origin = fixture.server.getBaseUrl();

    // Not reachable + failure: counted, next probe in 2 s.
    editor.handleHealthResult (origin, false);
    EXPECT_FALSE (editor.isWebUiReachable());
    EXPECT_EQ (editor.getFailedProbeCount(), 1);
    EXPECT_EQ (editor.getConsecutiveProbeFailures(), 0);
    EXPECT_EQ (probe.getTimerInterval(), 2000);

    // Not reachable + success: reload, reachable, next probe in 10 s.
    editor.handleHealthResult (origin, true);
    EXPECT_TRUE (editor.isWebUiReachable());
    EXPECT_EQ (editor.getLoadedProjectId(), fixture.processor.getInstanceId());
    EXPECT_EQ (probe.getTimerInterval(), 10000);

    // Reachable: two failures keep it reachable, the third in a row does not.
    editor.handleHealthResult (origin, false);
    editor.handleHealthResult (origin, false);
    EXPECT_TRUE (editor.isWebUiReachable());
    EXPECT_EQ (editor.getConsecutiveProbeFailures(), 2);
    EXPECT_EQ (probe.getTimerInterval(), 2000);

    // A success in between clears the run of failures.
    editor.handleHealthResult (origin, true);
    EXPECT_EQ (editor.getConsecutiveProbeFailures(), 0);
    EXPECT_TRUE (editor.isWebUiReachable());

    for (int i = 0; i < 3; ++i)
        editor.handleHealthResult (origin, false);

    EXPECT_FALSE (editor.isWebUiReachable());
    EXPECT_EQ (editor.getFailedProbeCount(), 6);

    // Probing stops for good after the 1801st failed probe of the editor's life.
    while (editor.getFailedProbeCount() < 1800)
        editor.handleHealthResult (origin, false);

    EXPECT_TRUE (probe.isTimerRunning());
    editor.handleHealthResult (origin, false);
    EXPECT_EQ (editor.getFailedProbeCount(), 1801);
    EXPECT_FALSE (probe.isTimerRunning());
}

TEST (HealthProbe, ATickWhileAnotherProbeRunsWaitsTwoSeconds)
{
    QuietEditor fixture;
    auto& probe = fixture.editor->getRetryProbe();
    auto& inFlight = VelmoGeneratorEditor::healthProbeInFlight();

    ASSERT_FALSE (inFlight.load());
    inFlight = true; // another editor's probe
    probe.timerCallback();
    EXPECT_EQ (probe.getTimerInterval(), 2000);
    TestEnvironment::pump (300);
    EXPECT_EQ (fixture.server.countRequestsTo ("/health"), 0);
    inFlight = false;

    // A real probe reaches "/health", clears the flag and reports back.
    probe.stopTimer();
    probe.timerCallback();
    ASSERT_TRUE (TestEnvironment::pumpUntil ([&] { return fixture.editor->isWebUiReachable(); }, 10000));
    EXPECT_GE (fixture.server.countRequestsTo ("/health"), 1);
    EXPECT_TRUE (TestEnvironment::pumpUntil ([&] { return ! inFlight.load() && AsyncWork::runningWorkerCount() == 0; }, 5000));
    EXPECT_EQ (probe.getTimerInterval(), 10000);
}
