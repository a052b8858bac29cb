#pragma once

#include <juce_core/juce_core.h>

/** The process-wide list of open service streams, so that a blocked connect or
    read can be cancelled from another thread.

    Each stream is registered with the client (owner) that opened it, before it
    connects, and removed before it is destroyed. cancelAll (owner) cancels only
    that owner's streams: destroying one plug-in instance never disturbs the
    requests of another. The registry never owns a stream.
*/
struct RequestRegistry
{
    static void add (juce::WebInputStream* stream, const void* owner);
    static void remove (juce::WebInputStream* stream);
    static void cancelAll (const void* owner);

    /** Number of registered streams (all owners). */
    static int size();
};
