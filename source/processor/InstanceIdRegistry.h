#pragma once

#include <juce_core/juce_core.h>

/** The instance ids held by the live processors of this process.

    Ids are compared as case-sensitive strings. A processor claims an id when it
    is built or restored and releases it when it is destroyed, so two live
    instances never share one (a duplicated track gets a fresh id).
*/
namespace InstanceIdRegistry
{
    /** A fresh random id in dashed form (8-4-4-4-12 hexadecimal digits). */
    juce::String makeFreshId();

    /** Claims the candidate if it is non-empty and free, otherwise a fresh id; returns what was claimed. */
    juce::String claimInstanceId (juce::String candidate);

    /** Frees an id for reuse. Unknown ids are ignored. */
    void releaseInstanceId (const juce::String& id);

    /** True while a live instance holds the id. */
    bool isClaimed (const juce::String& id);
} // namespace InstanceIdRegistry
