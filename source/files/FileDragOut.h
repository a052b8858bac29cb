#pragma once

#include "AudioCache.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** Taking a local audio file out of the plug-in: an operating-system file drag onto
    a DAW track, or a copy saved where the user chooses.

    Both accept only files the system produced itself: files inside the temporary
    folder or the audio cache, at any depth. Paths are compared after resolving
    symbolic links and "..", so a path cannot point outside those folders.
*/
namespace FileDragOut
{
    using Args = AudioCache::Args;
    using Completion = AudioCache::Completion;
    using EditorPointer = juce::Component::SafePointer<juce::Component>;

    /** Starts the platform file drag of one file from the editor; true once handed over. */
    using DragPerformer = std::function<bool (const juce::File& file, juce::Component* source)>;

    /** Asks the user where to save; calls back with the chosen file, or an empty File when cancelled. */
    using SaveDialog = std::function<void (const juce::File& initialFile, std::function<void (const juce::File&)> onChosen)>;

    bool performPlatformDrag (const juce::File& file, juce::Component* source);
    void showNativeSaveDialog (const juce::File& initialFile, std::function<void (const juce::File&)> onChosen);

    /** "Loomwave/dragged" in the roaming application-data folder, created if missing. */
    juce::File getDraggedFolder();

    /** The allowed source rule; returns the resolved file, or nullopt when refused. */
    std::optional<juce::File> resolveAllowedSource (const juce::String& path);

    /** Copies the source into the dragged folder, reusing an earlier copy of the same name
        and the same content, and returns the file to drag (the source itself if the copy
        fails). A source whose name is taken by a copy of other content is copied under a
        numbered name, "take(2).wav". A new copy claims its name first and takes it only once
        written whole, so two instances never write into one copy and a crash leaves no
        short one.
    */
    juce::File prepareDragCopy (const juce::File& source);

    /** How many numbered copies of one name the dragged folder may hold; beyond them the
        source itself is dragged.
    */
    inline constexpr int maxCopiesOfOneName = 1000;

    void dragFile (const Args& args, Completion done, EditorPointer editor,
                   const DragPerformer& perform = performPlatformDrag);

    void downloadFile (const Args& args, Completion done, EditorPointer editor,
                       const SaveDialog& dialog = showNativeSaveDialog);
} // namespace FileDragOut
