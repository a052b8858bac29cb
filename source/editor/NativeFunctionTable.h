#pragma once

#include "NativeBridge.h"
#include "common/AsyncWork.h"
#include "files/FileDragOut.h"

class VelmoGeneratorProcessor;

/** The 25 native functions the page can call, in their registration order.

    Each is a plain callable taking the argument list and a completion, so tests
    call them without a browser. Functions that answer for a closed editor hold a
    SafePointer to it; worker results come back only while editorAlive is true.
*/
namespace NativeFunctionTable
{
    struct Context
    {
        VelmoGeneratorProcessor& processor;
        juce::Component::SafePointer<juce::Component> editor;
        AsyncWork::Liveness editorAlive;
        FileDragOut::DragPerformer dragPerformer = FileDragOut::performPlatformDrag;
        FileDragOut::SaveDialog saveDialog = FileDragOut::showNativeSaveDialog;
    };

    std::vector<NativeBridge::Entry> make (const Context& context);

    /** The capability names getNativeCapabilities answers. */
    juce::Array<juce::var> getNativeCapabilities();
} // namespace NativeFunctionTable
