#include "common/WebAddress.h"

namespace
{
    bool isDigit (juce::juce_wchar c) noexcept
    {
        return c >= '0' && c <= '9';
    }

    bool isHexDigit (juce::juce_wchar c) noexcept
    {
        return isDigit (c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    bool isHostNameChar (juce::juce_wchar c) noexcept
    {
        return isDigit (c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    }

    bool isIpv6Char (juce::juce_wchar c) noexcept
    {
        return isHexDigit (c) || c == ':' || c == '.';
    }

    /** ASCII and Unicode whitespace, and the C0 and C1 controls. Browsers drop tabs and
        line breaks from anywhere in an address and trim the rest from its ends, so text
        holding them is not the address a browser would go to.
    */
    bool isSpaceOrControl (juce::juce_wchar c) noexcept
    {
        return c <= 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200a)
            || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000 || c == 0xfeff;
    }

    bool consistsOf (const juce::String& text, bool (*isAllowed) (juce::juce_wchar) noexcept)
    {
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
            if (! isAllowed (*p))
                return false;

        return true;
    }

    /** Only A to Z change: the library's case mapping follows the C library's locale,
        which may map letters outside ASCII onto ASCII ones or the other way round.
    */
    juce::String toLowerAscii (const juce::String& text)
    {
        juce::String lower;
        lower.preallocateBytes (text.getNumBytesAsUTF8());

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = *p;
            lower += (c >= 'A' && c <= 'Z') ? (juce::juce_wchar) (c + ('a' - 'A')) : c;
        }

        return lower;
    }

    /** Four decimal octets of 0 to 255 without leading zeros (which browsers read as octal). */
    bool isDottedQuad (const juce::String& text)
    {
        const auto octets = juce::StringArray::fromTokens (text, ".", "");

        if (octets.size() != 4)
            return false;

        for (const auto& octet : octets)
            if (octet.isEmpty() || octet.length() > 3 || ! consistsOf (octet, isDigit)
                || (octet.length() > 1 && octet[0] == '0') || octet.getIntValue() > 255)
                return false;

        return true;
    }

    /** A last label that makes a browser read the whole host as an IPv4 address. */
    bool looksLikeANumber (const juce::String& label)
    {
        return (label.isNotEmpty() && consistsOf (label, isDigit))
            || (label.startsWith ("0x") && consistsOf (label.substring (2), isHexDigit));
    }

    /** A lower-case host name, or four decimal octets. */
    bool isHostName (const juce::String& host)
    {
        if (host.isEmpty() || host.length() > 253 || ! consistsOf (host, isHostNameChar))
            return false;

        const auto labels = juce::StringArray::fromTokens (host, ".", "");

        for (const auto& label : labels)
            if (label.isEmpty() || label.length() > 63 || label.startsWithChar ('-') || label.endsWithChar ('-'))
                return false;

        return ! looksLikeANumber (labels[labels.size() - 1]) || isDottedQuad (host);
    }

    /** The text between the brackets: eight groups of one to four hex digits, a "::"
        standing for one or more groups of zeros at most once, and four decimal octets
        in place of the last two groups.
    */
    bool isIpv6Literal (const juce::String& text)
    {
        if (text.isEmpty() || ! consistsOf (text, isIpv6Char))
            return false;

        const auto gap = text.indexOf ("::");

        if (gap >= 0 && text.indexOf (gap + 1, "::") >= 0)
            return false;

        int numGroups = 0;

        const auto countGroups = [&numGroups] (const juce::String& side, bool mayEndInOctets) {
            if (side.isEmpty())
                return true;

            const auto groups = juce::StringArray::fromTokens (side, ":", "");

            for (int i = 0; i < groups.size(); ++i)
            {
                const auto& group = groups[i];

                if (mayEndInOctets && i == groups.size() - 1 && group.containsChar ('.'))
                {
                    if (! isDottedQuad (group))
                        return false;

                    numGroups += 2;
                }
                else if (group.isEmpty() || group.length() > 4 || ! consistsOf (group, isHexDigit))
                {
                    return false;
                }
                else
                {
                    ++numGroups;
                }
            }

            return true;
        };

        if (gap < 0)
            return countGroups (text, true) && numGroups == 8;

        return countGroups (text.substring (0, gap), false) && countGroups (text.substring (gap + 2), true) && numGroups <= 7;
    }
} // namespace

std::optional<WebAddress> WebAddress::parse (const juce::String& address)
{
    if (address.length() > maxChars || ! consistsOf (address, [] (juce::juce_wchar c) noexcept { return ! isSpaceOrControl (c); }))
        return std::nullopt;

    const auto schemeEnd = address.indexOfChar (':');

    WebAddress result;
    result.scheme = toLowerAscii (address.substring (0, juce::jmax (0, schemeEnd)));

    if ((result.scheme != "http" && result.scheme != "https") || address.substring (schemeEnd, schemeEnd + 3) != "://")
        return std::nullopt;

    const auto afterScheme = address.substring (schemeEnd + 3);
    const auto authorityEnd = afterScheme.indexOfAnyOf ("/?#\\");
    const auto authority = authorityEnd < 0 ? afterScheme : afterScheme.substring (0, authorityEnd);
    result.rest = authorityEnd < 0 ? juce::String() : afterScheme.substring (authorityEnd);

    if (authority.containsChar ('@'))
        return std::nullopt;

    juce::String portText;

    if (authority.startsWithChar ('['))
    {
        const auto close = authority.indexOfChar (']');

        if (close < 0 || ! isIpv6Literal (authority.substring (1, close)))
            return std::nullopt;

        result.host = toLowerAscii (authority.substring (0, close + 1));
        const auto afterHost = authority.substring (close + 1);

        if (afterHost.isNotEmpty() && ! afterHost.startsWithChar (':'))
            return std::nullopt;

        result.explicitPort = afterHost.isNotEmpty();
        portText = afterHost.substring (1);
    }
    else
    {
        const auto colon = authority.indexOfChar (':');
        result.host = toLowerAscii (colon < 0 ? authority : authority.substring (0, colon));
        result.explicitPort = colon >= 0;
        portText = colon < 0 ? juce::String() : authority.substring (colon + 1);

        if (! isHostName (result.host))
            return std::nullopt;
    }

    if (! result.explicitPort)
    {
        result.port = result.scheme == "https" ? 443 : 80;
        return result;
    }

    if (portText.isEmpty() || portText.length() > 5 || ! consistsOf (portText, isDigit))
        return std::nullopt;

    result.port = portText.getIntValue();

    if (result.port < 1 || result.port > 65535)
        return std::nullopt;

    return result;
}

juce::String WebAddress::getOrigin() const
{
    return scheme + "://" + host + ":" + juce::String (port);
}

bool WebAddress::isLoopback() const
{
    return host == "localhost" || host == "[::1]" || (host.startsWith ("127.") && isDottedQuad (host));
}

bool WebAddress::isSameOriginAs (const WebAddress& other) const noexcept
{
    return scheme == other.scheme && host == other.host && port == other.port;
}
