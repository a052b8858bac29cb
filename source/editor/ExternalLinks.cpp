#include "ExternalLinks.h"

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

    bool isValidHost (const juce::String& host)
    {
        return host.isNotEmpty() && host.length() <= 253
            && host.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789.-")
            && ! host.startsWithChar ('.') && ! host.startsWithChar ('-')
            && ! host.endsWithChar ('-') && ! host.contains ("..");
    }

    bool isValidPort (const juce::String& port)
    {
        return port.isNotEmpty() && port.length() <= 5 && port.containsOnly ("0123456789")
            && port.getIntValue() >= 1 && port.getIntValue() <= 65535;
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
            bool raw = isUnreserved (c) || (c != 0 && std::strchr ("/:@!*+,=?", c) != nullptr);

            if (c == '#' && ! inFragment)
                raw = inFragment = true;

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
    if (url.length() > maxUrlChars || ! url.startsWithIgnoreCase ("https://"))
        return std::nullopt;

    const auto afterScheme = url.substring (8);
    const auto authorityEnd = afterScheme.indexOfAnyOf ("/?#");
    const auto authority = authorityEnd < 0 ? afterScheme : afterScheme.substring (0, authorityEnd);
    const auto rest = authorityEnd < 0 ? juce::String() : afterScheme.substring (authorityEnd);

    const auto colon = authority.indexOfChar (':');
    const auto host = (colon < 0 ? authority : authority.substring (0, colon)).toLowerCase();
    const auto port = colon < 0 ? juce::String() : authority.substring (colon + 1);

    // User information, IPv6 literals, backslashes and anything else unusual fail here.
    if (! isValidHost (host) || (colon >= 0 && ! isValidPort (port)))
        return std::nullopt;

    return "https://" + host + (colon >= 0 ? ":" + port : juce::String()) + encodeRest (rest);
}

std::optional<juce::String> ExternalLinks::takeMatch (std::vector<Sighting>& list, const juce::String& url, juce::uint32 nowMs)
{
    list.erase (std::remove_if (list.begin(), list.end(), [nowMs] (const Sighting& s) { return (juce::uint32) (nowMs - s.atMs) > matchWindowMs; }),
                list.end());

    const auto match = std::find_if (list.begin(), list.end(), [&] (const Sighting& s) { return s.url == url; });

    if (match == list.end())
        return std::nullopt;

    list.erase (match);
    return url;
}

void ExternalLinks::remember (std::vector<Sighting>& list, const juce::String& url, juce::uint32 nowMs)
{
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
