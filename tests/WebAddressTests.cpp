// The one reading of http and https addresses: what it takes apart and what it refuses,
// and the same hostile addresses through the navigation policy, the local web UI, the
// external link opener and the download allow-list.

#include "common/WebAddress.h"
#include "common/WebUiOrigin.h"
#include "editor/ExternalLinks.h"
#include "editor/NavigationPolicy.h"
#include "files/CacheDownloads.h"
#include "support/TestEnvironment.h"

#include <LoomwaveConfig.h>

#include <gtest/gtest.h>

TEST (WebAddress, TakesApartPlainAddressesAndRefusesEverythingElse)
{
    struct Row
    {
        const char* address;
        const char* scheme = nullptr; // nullptr: refused
        const char* host = nullptr;
        int port = 0;
        bool explicitPort = false;
        const char* rest = nullptr;
        bool loopback = false;
    };

    const Row rows[] = {
        // Plain addresses; scheme and host in lower case, the rest as written.
        { "https://cdn.example/a.wav?x=1#f", "https", "cdn.example", 443, false, "/a.wav?x=1#f" },
        { "http://cdn.example", "http", "cdn.example", 80, false, "" },
        { "HTTPS://CDN.Example:8443/A?B", "https", "cdn.example", 8443, true, "/A?B" },
        { "https://cdn.example?q", "https", "cdn.example", 443, false, "?q" },
        { "https://a-b.c0.example#x", "https", "a-b.c0.example", 443, false, "#x" },
        { "https://xn--bcher-kva.example/", "https", "xn--bcher-kva.example", 443, false, "/" },
        { "http://1.2.3.4/", "http", "1.2.3.4", 80, false, "/" },

        // Ports.
        { "https://cdn.example:443/", "https", "cdn.example", 443, true, "/" },
        { "https://cdn.example:1", "https", "cdn.example", 1, true, "" },
        { "https://cdn.example:65535/", "https", "cdn.example", 65535, true, "/" },
        { "https://cdn.example:00080/", "https", "cdn.example", 80, true, "/" },
        { "https://cdn.example:0/" },
        { "https://cdn.example:65536/" },
        { "https://cdn.example:/" },
        { "https://cdn.example:000080/" },
        { "https://cdn.example:80x/" },
        { "https://cdn.example:+80/" },
        { "https://cdn.example:-1/" },
        { "https://cdn.example:80:80/" },

        // The host ends at the first "/", "?", "#" or "\"; user information is refused.
        { "https://cdn.example?q=@evil.example", "https", "cdn.example", 443, false, "?q=@evil.example" },
        { "https://cdn.example#@evil.example", "https", "cdn.example", 443, false, "#@evil.example" },
        { "https://evil.example\\@cdn.example/", "https", "evil.example", 443, false, "\\@cdn.example/" },
        { "https://evil.example/@cdn.example", "https", "evil.example", 443, false, "/@cdn.example" },
        { "https://user@cdn.example/" },
        { "https://user:secret@cdn.example/" },
        { "https://cdn.example@evil.example/" },
        { "https://cdn.example:443@evil.example/" },
        { "https://@cdn.example/" },

        // Host names: ASCII letters, digits, dots and hyphens in well-formed labels.
        { "https://" },
        { "https:///a.wav" },
        { "https://:443/" },
        { "https://?q" },
        { "https://b\u00fccher.example/" },
        { "https://\u212aelvin.example/" }, // KELVIN SIGN, which some case mappings turn into "k"
        { "https://cdn\uff0eexample/" },    // FULLWIDTH FULL STOP
        { "https://%63dn.example/" },
        { "https://cdn%2eexample/" },
        { "https://cdn_files.example/" },
        { "https://a..example/" },
        { "https://.example/" },
        { "https://cdn.example./" },
        { "https://-cdn.example/" },
        { "https://cdn-.example/" },
        { "https://cdn.example-/" },
        { "https://cdn.exa]mple/" },

        // Whitespace and control characters anywhere.
        { " https://cdn.example/" },
        { "https://cdn.example /" },
        { "https://cdn.example/a b" },
        { "https://cdn.exa\tmple/" },
        { "https://cdn.example/\n" },
        { "https://cdn.example/\x7f" },
        { "https://cdn.example/\u00a0" }, // NO-BREAK SPACE

        // Only http and https, followed by exactly "://".
        { "ftp://cdn.example/" },
        { "file:///etc/passwd" },
        { "javascript:alert(1)" },
        { "data:text/plain,x" },
        { "httpss://cdn.example/" },
        { "https:cdn.example/" },
        { "https:/cdn.example/" },
        { "https:\\\\cdn.example/" },
        { "https//cdn.example/" },
        { "://cdn.example/" },
        { "" },

        // Loopback: 127.0.0.0/8 as four decimal octets, "localhost" and "[::1]".
        { "http://127.0.0.1:8080/", "http", "127.0.0.1", 8080, true, "/", true },
        { "http://127.255.255.254", "http", "127.255.255.254", 80, false, "", true },
        { "http://LOCALHOST:5173", "http", "localhost", 5173, true, "", true },
        { "https://[::1]/", "https", "[::1]", 443, false, "/", true },
        { "https://[::1]:8443", "https", "[::1]", 8443, true, "", true },
        { "http://128.0.0.1/", "http", "128.0.0.1", 80, false, "/" },
        { "http://localhost.example/", "http", "localhost.example", 80, false, "/" },
        { "http://127.0.0.1.example/", "http", "127.0.0.1.example", 80, false, "/" },
        { "http://127.1/" }, // what browsers read as IPv4 addresses, written otherwise
        { "http://0x7f.0.0.1/" },
        { "http://2130706433/" },
        { "http://127.0.0.01/" },
        { "http://127.0.0.256/" },
        { "http://1.2.3.4.5/" },
        { "http://cdn.0x1/" },
        { "http://127.0.0.1./" },
        { "http://localhost./" },

        // IPv6 literals, kept in brackets.
        { "http://[FE80::A:b]/", "http", "[fe80::a:b]", 80, false, "/" },
        { "http://[0:0:0:0:0:0:0:1]/", "http", "[0:0:0:0:0:0:0:1]", 80, false, "/" },
        { "http://[::ffff:127.0.0.1]:81", "http", "[::ffff:127.0.0.1]", 81, true, "" },
        { "http://[::]/", "http", "[::]", 80, false, "/" },
        { "http://[::1/" },
        { "http://[::1]x/" },
        { "http://[]/" },
        { "http://[::g]/" },
        { "http://[::1%25eth0]/" },
        { "http://[:::1]/" },
        { "http://[1::2::3]/" },
        { "http://[1:2:3:4:5:6:7]/" },
        { "http://[1:2:3:4:5:6:7:8:9]/" },
        { "http://[12345::1]/" },
        { "http://[127.0.0.1]/" },
        { "http://[1.2.3.4::]/" },
        { "http://user@[::1]/" },
    };

    for (const auto& row : rows)
    {
        const auto text = juce::String::fromUTF8 (row.address);
        SCOPED_TRACE (text.toStdString());

        const auto address = WebAddress::parse (text);
        EXPECT_EQ (address.has_value(), row.scheme != nullptr);

        if (! address.has_value() || row.scheme == nullptr)
            continue;

        EXPECT_EQ (address->getScheme(), row.scheme);
        EXPECT_EQ (address->getHost(), row.host);
        EXPECT_EQ (address->getPort(), row.port);
        EXPECT_EQ (address->hasExplicitPort(), row.explicitPort);
        EXPECT_EQ (address->getRest(), row.rest);
        EXPECT_EQ (address->getOrigin(), juce::String (row.scheme) + "://" + row.host + ":" + juce::String (row.port));
        EXPECT_EQ (address->isLoopback(), row.loopback);
    }
}

TEST (WebAddress, RefusesAddressesLongerThanTheBound)
{
    const juce::String start ("https://cdn.example/");
    const auto ofLength = [&] (int numChars) { return start + juce::String::repeatedString ("a", numChars - start.length()); };

    EXPECT_TRUE (WebAddress::parse (ofLength (WebAddress::maxChars)).has_value());
    EXPECT_FALSE (WebAddress::parse (ofLength (WebAddress::maxChars + 1)).has_value());
}

TEST (WebAddress, SameOriginMeansSameSchemeHostAndPort)
{
    struct Row
    {
        const char* first;
        const char* second;
        bool same;
    };

    const Row rows[] = {
        { "https://cdn.example/a", "HTTPS://CDN.EXAMPLE:443/b?c", true },
        { "http://[::1]/", "http://[::1]:80", true },
        { "https://cdn.example/", "http://cdn.example/", false },
        { "https://cdn.example/", "https://cdn.example:8443/", false },
        { "https://cdn.example/", "https://cdn.example.evil.example/", false },
        { "http://127.0.0.1/", "http://localhost/", false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (std::string (row.first) + " and " + row.second);
        const auto first = WebAddress::parse (row.first);
        const auto second = WebAddress::parse (row.second);
        ASSERT_TRUE (first.has_value() && second.has_value());

        EXPECT_EQ (first->isSameOriginAs (*second), row.same);
        EXPECT_EQ (second->isSameOriginAs (*first), row.same);
    }
}

TEST (WebAddressUsers, SeeTheSameHostInTheSameAddress)
{
    // The configured CDN host stands for "{cdn}" ("{CDN}" in upper case); the web view
    // is allowed to show its origin, and no web UI on this machine is named.
    const juce::String cdn (loomwave::config::vendorHosts[1]);
    const ScopedEnvironmentVariable noLocalWebUi (WebUiOrigin::variableName, nullptr);

    NavigationPolicy policy;
    policy.setAllowedOrigin ("https://" + cdn);

    struct Row
    {
        const char* address;
        const char* origin; // as WebAddress reads it; nullptr: refused
        bool shown = false, loopback = false, opened = false, downloaded = false;
    };

    const Row rows[] = {
        { "https://{cdn}/a.wav", "https://{cdn}:443", true, false, true, true },
        { "https://{CDN}:443/a.wav", "https://{cdn}:443", true, false, true, true },
        { "https://{cdn}:65535/a.wav", "https://{cdn}:65535", false, false, true, true },
        { "https://{cdn}?@evil.example/", "https://{cdn}:443", true, false, true, true },
        { "https://{cdn}#@evil.example/", "https://{cdn}:443", true, false, true, true },
        { "https://evil.example/{cdn}", "https://evil.example:443", false, false, true, false },
        { "https://xn--bcher-kva.{cdn}/", "https://xn--bcher-kva.{cdn}:443", false, false, true, false },

        // A backslash ends the host for a browser; the opener and the download refuse it.
        { "https://evil.example\\@{cdn}/a.wav", "https://evil.example:443", false, false, false, false },
        { "https://{cdn}\\@evil.example/a.wav", "https://{cdn}:443", true, false, false, false },

        // On this machine.
        { "http://127.0.0.1:8080/a.wav", "http://127.0.0.1:8080", false, true, false, false },
        { "http://localhost/a.wav", "http://localhost:80", false, true, false, false },
        { "https://[::1]/a.wav", "https://[::1]:443", false, true, false, false },
        { "https://127.0.0.1/a.wav", "https://127.0.0.1:443", false, true, true, false },

        // Refused by all four.
        { "https://user@{cdn}/a.wav", nullptr },
        { "https://{cdn}@evil.example/a.wav", nullptr },
        { "https://{cdn}:443@evil.example/a.wav", nullptr },
        { "https://{cdn}./a.wav", nullptr },
        { "https://a..{cdn}/a.wav", nullptr },
        { "https://{cdn}:0/a.wav", nullptr },
        { "https://{cdn}:65536/a.wav", nullptr },
        { "https://{cdn}:/a.wav", nullptr },
        { "https://{cdn}%2eevil.example/a.wav", nullptr },
        { "https://b\u00fccher.{cdn}/a.wav", nullptr },
        { "https:{cdn}/a.wav", nullptr },
        { "https:/{cdn}/a.wav", nullptr },
        { "ftp://{cdn}/a.wav", nullptr },
        { " https://{cdn}/a.wav", nullptr },
        { "https://{cdn}/a b.wav", nullptr },
        { "https://{cdn}/a.wav\n", nullptr },
        { "http://127.1:8080/a.wav", nullptr },
        { "http://0x7f.0.0.1/a.wav", nullptr },
        { "http://127.0.0.1./a.wav", nullptr },
        { "http://localhost./a.wav", nullptr },
        { "http://[::1/a.wav", nullptr },
        { "http://[::1]evil.example/a.wav", nullptr },
    };

    const auto withHost = [&] (const char* text) {
        return juce::String::fromUTF8 (text).replace ("{cdn}", cdn).replace ("{CDN}", cdn.toUpperCase());
    };

    for (const auto& row : rows)
    {
        const auto url = withHost (row.address);
        SCOPED_TRACE (url.toStdString());

        const auto address = WebAddress::parse (url);
        const auto origin = row.origin != nullptr ? std::optional<juce::String> (withHost (row.origin)) : std::nullopt;
        EXPECT_EQ (address.has_value() ? std::optional<juce::String> (address->getOrigin()) : std::nullopt, origin);

        EXPECT_EQ (policy.isAllowed (url), row.shown);
        EXPECT_EQ (WebUiOrigin::loopbackOriginOf (url, false), row.loopback ? origin : std::nullopt);
        EXPECT_EQ (CacheDownloads::isAllowedUrl (url), row.downloaded);

        const auto opened = ExternalLinks::makeSafeUrl (url);
        EXPECT_EQ (opened.has_value(), row.opened);

        // What is opened names the origin the others saw.
        if (opened.has_value())
        {
            const auto reread = WebAddress::parse (*opened);
            EXPECT_EQ (reread.has_value() ? std::optional<juce::String> (reread->getOrigin()) : std::nullopt, origin) << *opened;
        }
    }
}
