#include "BuildInfo.h"

#include <LoomwaveConfig.h>

namespace BuildInfo
{
    juce::String getBuildVersion()
    {
        // Kept in a file of its own: it is rebuilt whenever the build time changes.
        return juce::String (loomwave::config::pluginVersion) + "+" + __DATE__ + " " + __TIME__;
    }
} // namespace BuildInfo
