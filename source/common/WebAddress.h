#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** An absolute http or https address taken apart where a browser takes it apart.

    Every decision about which origin or host an address names goes through parse, so
    the navigation policy, the local web UI, the external link opener and the download
    allow-list all see the same host in the same address.

    The authority ends at the first "/", "?", "#" or "\" (browsers read a backslash as
    a path separator in http and https addresses). Anything a browser or a network
    library might read differently is refused rather than guessed at: user information,
    whitespace or control characters anywhere, a scheme not followed by exactly "://",
    a host that is not plain ASCII letters, digits, dots and hyphens in well-formed
    labels (no empty label, no trailing dot, no label starting or ending with "-"), a
    host whose last label is a number but which is not four decimal octets (browsers
    read "127.1" or "0x7f.0.0.1" as IPv4 addresses), a bracketed IPv6 literal that is
    not one, and a port that is not 1 to 65535 in at most five digits.
*/
class WebAddress
{
public:
    /** Longer addresses are refused. */
    static constexpr int maxChars = 8192;

    /** The address taken apart, or nullopt when it is refused. */
    static std::optional<WebAddress> parse (const juce::String& address);

    /** "http" or "https", lower case. */
    const juce::String& getScheme() const noexcept { return scheme; }

    /** The host, lower case: a name, four decimal octets, or an IPv6 literal in brackets. */
    const juce::String& getHost() const noexcept { return host; }

    /** The port written in the address, or the scheme's default (80 or 443). */
    int getPort() const noexcept { return port; }

    /** True when the address names its port. */
    bool hasExplicitPort() const noexcept { return explicitPort; }

    /** Everything after the authority as written: path, query and fragment. Starts with
        "/", "?", "#" or "\", or is empty.
    */
    const juce::String& getRest() const noexcept { return rest; }

    /** "scheme://host:port", with the port always written. */
    juce::String getOrigin() const;

    /** True for a host on this machine: 127.0.0.0/8, "localhost" or "[::1]". */
    bool isLoopback() const;

    /** True when scheme, host and port are the same. */
    bool isSameOriginAs (const WebAddress& other) const noexcept;

private:
    WebAddress() = default;

    juce::String scheme, host, rest;
    int port = 0;
    bool explicitPort = false;
};
