/*
 * Pairs two reports about the same address, a click and a refused navigation, and hands the
 * address back when the second arrives. Each report is first brought into one safe spelling, then
 * looked for in the other kind's list; a match is used up, and an unmatched report waits in its
 * own list. The caller supplies the time, which has to come from one millisecond counter for both
 * kinds.
 */
#include "ExternalLinks.h"

#include "common/WebAddress.h"

#include <cstring>

namespace
{
    constexpr size_t maxRemembered = 8;

    bool isUnreserved (juce::uint8 c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_' || c == '~';
    }

    bool isHexDigit (juce::uint8 c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    /** Path, query and fragment with every byte outside the allowed set percent-encoded. */
    juce::String encodeRest (const juce::String& rest)
    {
        static constexpr char hex[] = "0123456789ABCDEF";

        const auto utf8 = rest.toStdString();
        std::string out;
        out.reserve (utf8.size() * 3);
        bool inFragment = false;

        for (size_t i = 0; i < utf8.size(); ++i)
        {
            const auto c = (juce::uint8) utf8[i];
            // strchr also finds the terminating zero of its list, so without the c != 0 test a
            // zero byte would pass as allowed.
            bool raw = isUnreserved (c) || (c != 0 && std::strchr ("/:@!*+,=?&", c) != nullptr);

            // Only the first # starts the fragment; later ones are encoded, so "a#b#c" becomes
            // "a#b%23c".
            if (c == '#' && ! inFragment)
                raw = inFragment = true;

            // An existing escape stays, so "%20" is not encoded twice. A stray percent sign is
            // encoded: "100%" becomes "100%25".
            if (c == '%')
                raw = i + 2 < utf8.size() && isHexDigit ((juce::uint8) utf8[i + 1]) && isHexDigit ((juce::uint8) utf8[i + 2]);

            if (raw)
            {
                out += (char) c;
            }
            else
            {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }

        return juce::String (out);
    }
} // namespace

std::optional<juce::String> ExternalLinks::makeSafeUrl (const juce::String& url)
{
    const auto address = WebAddress::parse (url);

    // An IPv6 literal's brackets are refused, and so is a host that a backslash ends: a
    // browser reads it as the start of the path, other programs read the host on past it.
    if (url.length() > maxUrlChars || ! address.has_value() || address->getScheme() != "https"
        || address->getHost().startsWithChar ('[') || address->getRest().startsWithChar ('\\'))
        return std::nullopt;

    const auto port = address->hasExplicitPort() ? ":" + juce::String (address->getPort()) : juce::String();
    return "https://" + address->getHost() + port + encodeRest (address->getRest());
}

std::optional<juce::String> ExternalLinks::takeMatch (std::vector<Sighting>& list, const juce::String& url, juce::uint32 nowMs)
{
    // Unsigned subtraction stays right when the counter wraps: a sighting at 4294967000 seen from
    // 500 is 796 ms old and is kept.
    list.erase (std::remove_if (list.begin(), list.end(), [nowMs] (const Sighting& s) { return (juce::uint32) (nowMs - s.atMs) > matchWindowMs; }),
                list.end());

    const auto match = std::find_if (list.begin(), list.end(), [&] (const Sighting& s) { return s.url == url; });

    if (match == list.end())
        return std::nullopt;

    // Using up the sighting is what makes one click open at most one address.
    list.erase (match);
    return url;
}

void ExternalLinks::remember (std::vector<Sighting>& list, const juce::String& url, juce::uint32 nowMs)
{
    // Entries are appended as they arrive, so the first is the oldest.
    if (list.size() >= maxRemembered)
        list.erase (list.begin());

    list.push_back ({ url, nowMs });
}

std::optional<juce::String> ExternalLinks::sighted (const juce::String& url, juce::uint32 nowMs,
                                                    std::vector<Sighting>& sameKind, std::vector<Sighting>& otherKind)
{
    const auto safe = makeSafeUrl (url);

    if (! safe.has_value())
        return std::nullopt;

    if (auto match = takeMatch (otherKind, *safe, nowMs))
    {
        // The match is already used up here, so an address that comes too early is dropped, not
        // postponed. After an opening at 10000, a match at 11500 opens nothing and one at 12000
        // opens.
        if (lastOpenMs.has_value() && (juce::uint32) (nowMs - *lastOpenMs) < minOpenIntervalMs)
            return std::nullopt;

        lastOpenMs = nowMs;
        return match;
    }

    remember (sameKind, *safe, nowMs);
    return std::nullopt;
}

std::optional<juce::String> ExternalLinks::linkClicked (const juce::String& href, juce::uint32 nowMs)
{
    return sighted (href, nowMs, clicks, refusals);
}

std::optional<juce::String> ExternalLinks::navigationRefused (const juce::String& url, juce::uint32 nowMs)
{
    return sighted (url, nowMs, refusals, clicks);
}
