#pragma once

#include "PageChannel.h"
#include "common/AsyncWork.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

/** Dispatches the page's native calls.

    It stands in for JUCE's WebBrowserComponent::Options::withNativeFunction, on the
    same protocol, because JUCE's own dispatcher cannot be trusted with what a page
    sends or with how long an answer takes: its completion holds a raw pointer to the
    browser, so an answer arriving after the view was deleted writes to freed memory,
    and a call whose "params" is not an array dereferences a null pointer. The bridge
    adds itself to the view's options (withOptionsFrom) as the function names, the
    "__juce__invoke" and document listeners and the PageChannel's document-start
    script. Only messages sealed with the channel's key reach it: those of the top
    document of the web UI (see PageChannel); a frame's are dropped.

    The page speaks the framework's protocol: it sends "__juce__invoke" with
    "name", "params" (an array) and "resultId", and receives "__juce__complete"
    with "promiseId" and "result". The bridge checks the shape of every message
    before any function runs (a malformed message or an unknown name is ignored),
    runs each function inside a handler that turns an escaping exception into the
    function's refusal value, and delivers exactly one answer per call, on the
    message thread, and only to the document that made the call: every page load
    starts a new document generation, and an answer for an earlier one is dropped.
    Once detached (the editor is closing), nothing is delivered any more.
*/
class NativeBridge final : public ::OptionsBuilder<juce::WebBrowserComponent::Options>,
                           public std::enable_shared_from_this<NativeBridge>
{
public:
    using Completion = AsyncWork::Completion;
    using Function = std::function<void (const AsyncWork::Args& args, Completion done)>;

    struct Entry
    {
        juce::Identifier name;
        Function body;
        juce::var refusal; // the answer when the body throws
    };

    /** Sends "__juce__complete" with this payload to the page. */
    using Emitter = std::function<void (const juce::var& payload)>;

    static inline const juce::Identifier invokeEventId { "__juce__invoke" };
    static inline const juce::Identifier completeEventId { "__juce__complete" };

    explicit NativeBridge (std::vector<Entry> table, Emitter emitter = nullptr,
                           std::shared_ptr<const PageChannel> channel = std::make_shared<PageChannel>());
    ~NativeBridge() override;

    /** Adds the channel's document-start script, the functions' names and the
        listeners. The listeners hold a weak reference: the bridge must be owned by a
        shared_ptr.
    */
    juce::WebBrowserComponent::Options buildOptions (const juce::WebBrowserComponent::Options& initialOptions) override;

    /** Sets where answers go (the web view, once it exists). */
    void setEmitter (Emitter emitter);

    juce::StringArray getFunctionNames() const;

    /** The channel every message of the page must be sealed for. */
    const PageChannel& getChannel() const noexcept { return *channel; }
    std::shared_ptr<const PageChannel> getSharedChannel() const { return channel; }

    /** Handles the payload of an "__juce__invoke" event. */
    void handleInvoke (const juce::var& payload);

    /** A new top-level document has started: answers for earlier calls are dropped. */
    void beginNewDocument();

    /** Told the address of every new top-level document (message thread). */
    std::function<void (const juce::String& address)> onDocumentStarted;

    /** After this, no answer reaches the page. */
    void detach();

    /** The result id of a well-formed invoke payload, or nothing. */
    static std::optional<juce::int64> parseResultId (const juce::var& value);

private:
    struct Shared;

    std::vector<Entry> table;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<const PageChannel> channel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NativeBridge)
};
