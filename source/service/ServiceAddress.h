#pragma once

#include <juce_core/juce_core.h>

/** Which service base address a project may point the plug-in at.

    The project carries the service's base address, and the sign-in, the resumed task's
    polls, the credit balance and the result download all go there, the saved password
    included. Projects are shared and downloaded, so an address from a project is only
    used when it is https on the vendor's own hosts (the web UI origin's host and the
    API host, on port 443), or when it is exactly the origin on this machine that
    LOOMWAVE_WEBUI_URL names (a workbench). Any other address is kept in the project
    as it was, and the default base is used instead.
*/
namespace ServiceAddress
{
    /** True if a base address read from a project may be used as it is. */
    bool isTrusted (const juce::String& baseUrl);

    /** The address to use for a base address read from a project: the address itself
        (without surrounding spaces and trailing slashes) when trusted, else the default.
    */
    juce::String choose (const juce::String& baseUrl);
} // namespace ServiceAddress
