#include "FileDragOut.h"

#include "common/AsyncWork.h"
#include "common/FileDownload.h"
#include "platform/Platform.h"

namespace FileDragOut
{
    namespace
    {
        bool isInside (const juce::File& file, const juce::File& folder)
        {
            if (folder == juce::File())
                return false;

            const auto canonicalFolder = loomwave::platform::getCanonicalFile (folder);
            return canonicalFolder.has_value() && file.isAChildOf (*canonicalFolder);
        }
    } // namespace

    bool performPlatformDrag (const juce::File& file, juce::Component* source)
    {
        return juce::DragAndDropContainer::performExternalDragDropOfFiles ({ file.getFullPathName() }, false, source, nullptr);
    }

    void showNativeSaveDialog (const juce::File& initialFile, std::function<void (const juce::File&)> onChosen)
    {
        auto chooser = std::make_shared<juce::FileChooser> ("Save audio as...", initialFile, "*.mp3;*.wav", true);

        const auto flags = juce::FileBrowserComponent::saveMode
                         | juce::FileBrowserComponent::canSelectFiles
                         | juce::FileBrowserComponent::warnAboutOverwriting;

        chooser->launchAsync (flags, [chooser, onChosen = std::move (onChosen)] (const juce::FileChooser& fc) {
            onChosen (fc.getResult());
        });
    }

    juce::File getDraggedFolder()
    {
        return AudioCache::getLoomwaveSubfolder ("dragged");
    }

    std::optional<juce::File> resolveAllowedSource (const juce::String& path)
    {
        if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
            return std::nullopt;

        const juce::File file (path);

        if (! file.existsAsFile())
            return std::nullopt;

        const auto canonical = loomwave::platform::getCanonicalFile (file);

        if (! canonical.has_value() || ! canonical->existsAsFile())
            return std::nullopt;

        if (isInside (*canonical, loomwave::platform::getTempFolder())
            || isInside (*canonical, AudioCache::getAudioCacheFolder()))
            return canonical;

        return std::nullopt;
    }

    juce::File prepareDragCopy (const juce::File& source)
    {
        const auto folder = getDraggedFolder();

        if (folder == juce::File())
            return source;

        // Every result of an instance has the same name, and takes of the same length have
        // the same size: only a copy with the same bytes is the same audio. The copies of
        // one name are "take.wav", "take(2).wav", "take(3).wav" and so on; the first of
        // them with the source's content is dragged again, otherwise the first free name
        // gets a new copy.
        const auto stem = source.getFileNameWithoutExtension();
        const auto extension = source.getFileExtension();

        // What a copy cut short by a crash left behind goes first.
        FileDownload::removeAbandonedPartialFiles (folder);

        for (int number = 1; number <= maxCopiesOfOneName; ++number)
        {
            const auto destination = folder.getChildFile (number == 1 ? source.getFileName()
                                                                      : stem + "(" + juce::String (number) + ")" + extension);

            // The name is claimed in one step (another instance may be copying to it), and
            // the copy is written whole beside it before it takes the name.
            if (loomwave::platform::createNewFile (destination))
                return FileDownload::writeWhole (destination, [&source] (const juce::File& partial) { return FileDownload::copyContent (source, partial); })
                         ? destination
                         : source;

            if (! destination.exists())
                return source; // not taken, yet it could not be claimed: the folder refuses

            if (destination.existsAsFile() && destination.getSize() == source.getSize() && destination.hasIdenticalContentTo (source))
                return destination;
        }

        return source;
    }

    void dragFile (const Args& args, Completion done, EditorPointer editor, const DragPerformer& perform)
    {
        if (args.isEmpty() || ! args.getReference (0).isString())
            return done (false);

        const auto path = args.getReference (0).toString();

        if (! resolveAllowedSource (path).has_value())
            return done (false);

        auto token = std::make_shared<AsyncWork::WebViewAsyncCounter>();

        juce::MessageManager::callAsync ([editor, path, done, perform, token] {
            if (editor == nullptr)
                return done (false);

            const auto source = resolveAllowedSource (path);

            if (! source.has_value())
                return done (false);

            done (perform (prepareDragCopy (*source), editor.getComponent()));
        });
    }

    void downloadFile (const Args& args, Completion done, EditorPointer editor, const SaveDialog& dialog)
    {
        if (args.isEmpty() || ! args.getReference (0).isString())
            return done (false);

        auto suggested = juce::File::createLegalFileName (args.size() >= 2 && args.getReference (1).isString()
                                                              ? args.getReference (1).toString()
                                                              : juce::String ("audio.mp3"));

        // A name that is no file name at all would open the dialog somewhere else.
        if (suggested.trim().isEmpty() || suggested == "." || suggested == "..")
            suggested = "audio.mp3";

        const auto source = resolveAllowedSource (args.getReference (0).toString());

        if (! source.has_value())
            return done (false);

        const auto profile = loomwave::platform::getUserProfileFolder();
        const auto initial = profile == juce::File() ? juce::File() : profile.getChildFile ("Downloads").getChildFile (suggested);
        auto token = std::make_shared<AsyncWork::WebViewAsyncCounter>();

        dialog (initial, [editor, source = *source, done, token] (const juce::File& chosen) {
            if (editor == nullptr || chosen == juce::File())
                return done (false);

            done (source.copyFileTo (chosen));
        });
    }
} // namespace FileDragOut
