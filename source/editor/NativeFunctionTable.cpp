/*
 * Binds the names the page can call to callables that answer through a completion, each entry
 * ending with a plain value of the kind that function answers. The lambdas are thin: they pass the
 * call on to the processor, its account, the capture and download jobs or the cache functions, and
 * turn the outcome into a juce::var. They share no state beyond what they capture from the
 * Context. The processor is captured by plain reference, so it must outlive every call made
 * through the table, whereas the editor and its liveness flag can be checked at call time.
 */
#include "NativeFunctionTable.h"

#include "BuildInfo.h"
#include "CaptureFileJob.h"
#include "files/AudioCache.h"
#include "files/CacheDownloads.h"
#include "processor/VelmoGeneratorProcessor.h"

namespace NativeFunctionTable
{
    namespace
    {
        using Args = juce::Array<juce::var>;
        using Completion = NativeBridge::Completion;

        // Builds a new object from name and value pairs; a name given twice keeps the later value,
        // because setProperty overwrites.
        juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
        {
            auto object = std::make_unique<juce::DynamicObject>();

            for (const auto& [key, value] : properties)
                object->setProperty (key, value);

            // The var takes over the object by reference count, so the unique_ptr has to let go of
            // it; two owners would delete it twice.
            return juce::var (object.release());
        }

        // Serves both as the refusal a failed login sends and as the last value of that entry, so
        // the page sees one shape in either case.
        juce::var noSavedCredentials()
        {
            return makeObject ({ { "success", false }, { "error", "No saved credentials" } });
        }

        // Has the same two properties as the live getAuthState answer, so the page can read
        // username without first testing that it exists.
        juce::var signedOut()
        {
            return makeObject ({ { "loggedIn", false }, { "username", juce::String() } });
        }
    } // namespace

    // The same list is the live answer and the last value of its entry, so a name added here
    // reaches both.
    juce::Array<juce::var> getNativeCapabilities()
    {
        return { "manageLocalFiles", "trash", "diskFree" };
    }

    // The entries outlive this call and the context may be a temporary, so everything except the
    // processor is copied out of it before being captured.
    std::vector<NativeBridge::Entry> make (const Context& context)
    {
        auto& processor = context.processor;
        // Turns null by itself when the editor component is deleted, which is how the lambdas
        // notice a closed editor.
        const auto editor = context.editor;
        const auto alive = context.editorAlive;
        const auto dragPerformer = context.dragPerformer;
        const auto saveDialog = context.saveDialog;

        return {
            { "setDragResults", [editor] (const Args&, Completion done) { done (editor != nullptr); }, false },

            { "setStripVisible", [editor] (const Args&, Completion done) { done (editor != nullptr); }, false },

            { "getDawBpm", [&processor] (const Args&, Completion done) { done ((double) processor.getDawBpm()); }, 0.0 },

            { "getBuildVersion", [] (const Args&, Completion done) { done (BuildInfo::getBuildVersion()); }, juce::String() },

            { "downloadAndCache", [] (const Args& args, Completion done) { CacheDownloads::downloadAndCache (args, std::move (done)); }, {} },

            { "dragFile", [editor, dragPerformer] (const Args& args, Completion done) { FileDragOut::dragFile (args, std::move (done), editor, dragPerformer); }, false },

            { "downloadFile", [editor, saveDialog] (const Args& args, Completion done) { FileDragOut::downloadFile (args, std::move (done), editor, saveDialog); }, false },

            { "startListening", [&processor] (const Args&, Completion done) { processor.startListening(); done (true); }, false },

            { "stopListening", [&processor] (const Args&, Completion done) { processor.stopListening(); done (true); }, false },

            { "getRecordingLevel", [&processor] (const Args&, Completion done) { done ((double) processor.getRecordingLevel()); }, 0.0 },

            { "loadCapturedFile", [alive] (const Args& args, Completion done) { CaptureFileJob::loadCapturedFile (args, std::move (done), alive); }, {} },

            { "getRecordedAudioFile", [&processor, alive] (const Args&, Completion done) { CaptureFileJob::getRecordedAudioFile (processor, std::move (done), alive); }, {} },

            { "getSavedCredentials", [&processor] (const Args&, Completion done) {
                 // A password not looked up yet, or still being looked up, counts as saved.
                 const auto username = processor.getAccount().askForSavedUsername();

                 // Without a user name there is nothing to offer, so the answer is an empty value
                 // and not an object with blank fields.
                 if (username.isEmpty())
                     return done ({});

                 done (makeObject ({ { "username", username }, { "hasSavedPassword", true } }));
             },
              {} },

            { "getAuthState", [&processor, editor] (const Args&, Completion done) {
                 // With the editor closed the page is told it is signed out, and the service
                 // client is not asked.
                 if (editor == nullptr)
                     return done (signedOut());

                 const auto loggedIn = processor.getServiceClient().hasSession();
                 done (makeObject ({ { "loggedIn", loggedIn }, { "username", processor.getAccount().getLoggedInUsername() } }));
             },
              signedOut() },

            { "loginWithSavedCredentials", [&processor, alive] (const Args&, Completion done) {
                 // Answered at once when the password is held; after the credential store's
                 // look-up otherwise, from a worker through a job on the message thread.
                 processor.getAccount().loginWithSavedCredentials ([done, alive] (bool started) {
                     // Bundles the reply with its result so that the same closure can run here or
                     // be posted; done is copied because this scope ends before a posted job runs.
                     const auto answer = [done, started] { done (started ? makeObject ({ { "success", true } }) : noSavedCredentials()); };

                     // On the message thread the page gets its answer directly. From a worker the
                     // answer is posted instead, and is dropped if the editor has closed by then.
                     if (juce::MessageManager::existsAndIsCurrentThread())
                         answer();
                     else
                         AsyncWork::postIfAlive (alive, answer);
                 });
             },
              noSavedCredentials() },

            { "clearSavedCredentials", [&processor] (const Args&, Completion done) { processor.getAccount().clearCredentials(); done (true); }, false },

            { "saveWorkspaceState", [&processor] (const Args& args, Completion done) {
                 // A missing or non-text argument is refused before the project is touched. An
                 // empty string is still text, so it passes and is stored like any other.
                 if (args.isEmpty() || ! args.getReference (0).isString())
                     return done (false);

                 // Whether the text is in the project now: a page told "saved" for a text
                 // that was not kept would lose the user's notes without a word.
                 done (processor.setWorkspaceState (args.getReference (0).toString()));
             },
              false },

            { "getWorkspaceState", [&processor] (const Args&, Completion done) { done (processor.getWorkspaceState()); }, juce::String() },

            { "listCacheFiles", AudioCache::listCacheFiles, juce::Array<juce::var>() },

            { "deleteCacheFile", AudioCache::deleteCacheFile, false },

            { "getNativeCapabilities", [] (const Args&, Completion done) { done (getNativeCapabilities()); }, getNativeCapabilities() },

            { "trashCacheFiles", AudioCache::trashCacheFiles, makeObject ({ { "token", juce::String() }, { "moved", juce::Array<juce::var>() } }) },

            { "restoreTrash", AudioCache::restoreTrash, false },

            { "purgeTrash", AudioCache::purgeTrash, 0 },

            { "getDiskFreeBytes", AudioCache::getDiskFreeBytes, -1.0 },
        };
    }
} // namespace NativeFunctionTable
