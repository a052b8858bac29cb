// libFuzzer target for the state document as a host hands it over: whatever reaches
// setStateInformation, the processor must neither crash nor hang, and the document
// it writes afterwards must stay within the size limit and be accepted by the reader.
//
// Each input goes to a processor of its own, as a host restores a project into a
// fresh instance: what an input costs and what it does depends on that input alone,
// and a crash found replays from its input. (A processor kept across inputs would
// pile up every list the corpus ever held, and each input would then pay for
// writing and reading that whole document again.)

#include "processor/StateDocument.h"
#include "processor/VelmoGeneratorProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace
{
    /** The folders this run uses instead of the user's own, removed at exit. */
    struct IsolatedFolders
    {
        IsolatedFolders()
        {
            char pattern[] = "/tmp/loomwave-fuzz-XXXXXX";

            if (::mkdtemp (pattern) == nullptr)
                __builtin_trap();

            root = juce::File (pattern);
            const auto home = root.getChildFile ("home");
            const auto tmp = root.getChildFile ("tmp");

            if (! home.getChildFile (".config").createDirectory() || ! tmp.createDirectory())
                __builtin_trap();

            ::setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            ::setenv ("TMPDIR", tmp.getFullPathName().toRawUTF8(), 1);
            ::unsetenv ("XDG_CONFIG_HOME");

            // No Secret Service: credentials stay in process memory.
            ::setenv ("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        }

        ~IsolatedFolders()
        {
            root.deleteRecursively();
        }

        juce::File root;
    };

    /** Every name an input brings stays in JUCE's string pool until the pool is next
        collected, at most every 30 s: the pool would grow by thousands of names a
        second, making each lookup slower, and libFuzzer would take every such input
        for a leak and run it again to check. What the input left is released here.
    */
    void releasePooledNames()
    {
        juce::StringPool::getGlobalPool().garbageCollect();
    }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    static IsolatedFolders folders;

    // Made once and never destroyed: libFuzzer ends the process with exit(), and
    // JUCE cannot be shut down from static destructors that run in an order it
    // does not control (its own shutdown lists are statics made on first use).
    static auto* const juceInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>().release();

    // JUCE's timer thread lives as long as some Timer object does. In a host it lives for
    // the session; here each input's processor would otherwise be the last Timer, and
    // every input would pay for starting the thread and for waiting for it to end.
    struct KeepsTimerThread final : juce::Timer
    {
        void timerCallback() override {}
    };

    static auto* const timerThreadHolder = std::make_unique<KeepsTimerThread>().release();

    juce::ignoreUnused (juceInitialiser, timerThreadHolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    VelmoGeneratorProcessor processor;
    processor.setStateInformation (data, (int) size);

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);

    if (saved.getSize() > StateDocument::stateSizeLimit)
        __builtin_trap();

    if (StateDocument::read (saved.getData(), saved.getSize()).outcome != StateDocument::ReadResult::Outcome::accepted)
        __builtin_trap();

    releasePooledNames();
    return 0;
}
