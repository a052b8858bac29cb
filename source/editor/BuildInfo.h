#pragma once

#include <juce_core/juce_core.h>

namespace BuildInfo
{
    /** The plug-in version, "+", and the build's date and time ("Mmm dd yyyy hh:mm:ss"). */
    juce::String getBuildVersion();
} // namespace BuildInfo
