/*
 * Takes unsealed calls from the page, runs the matching table entry and sends its answer back as a
 * promise result. Each call remembers the document generation it was made in and holds the
 * bridge's state weakly, so an answer may come late, twice or from another thread. Delivery always
 * happens on the message thread, where the call checks that it is unanswered, the bridge is
 * attached and the generation is still current.
 */
#include "NativeBridge.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>

// Kept apart from the bridge so that calls under way can refer to it weakly. Only the bridge owns
// it for long, so it expires with the bridge.
struct NativeBridge::Shared
{
    Emitter emitter; // set while the view is built, read on the message thread
    std::atomic<juce::uint64> generation { 0 };
    std::atomic<bool> attached { true }; // cleared by a closing editor, on whatever thread closes it
};

NativeBridge::NativeBridge (std::vector<Entry> tableToUse, Emitter emitter, std::shared_ptr<const PageChannel> channelToUse)
    : table (std::move (tableToUse)),
      shared (std::make_shared<Shared>()),
      channel (std::move (channelToUse))
{
    shared->emitter = std::move (emitter);
}

NativeBridge::~NativeBridge()
{
    // An answer being delivered on another thread may hold the shared state for a moment longer;
    // the flag tells it that the bridge is closing.
    detach();
}

void NativeBridge::setEmitter (Emitter emitter)
{
    shared->emitter = std::move (emitter);
}

juce::WebBrowserComponent::Options NativeBridge::buildOptions (const juce::WebBrowserComponent::Options& initialOptions)
{
    // The channel's script first: it wraps what every later script sends.
    auto options = initialOptions.withUserScript (channel->getDocumentStartScript());

    // Values added under the same key are collected in a list, which gives the page one entry per
    // function.
    for (const auto& entry : table)
        options = options.withInitialisationData ("__juce__functions", entry.name.toString());

    // Throws std::bad_weak_ptr when no shared_ptr owns the bridge.
    std::weak_ptr<NativeBridge> weakBridge = shared_from_this();

    return options.withEventListener (invokeEventId, [weakBridge] (juce::var sealed) {
                      if (auto b = weakBridge.lock())
                          if (const auto payload = b->channel->unseal (sealed))
                              b->handleInvoke (*payload);
                  })
        .withEventListener (PageChannel::documentEventId, [weakBridge] (juce::var sealed) {
            if (auto b = weakBridge.lock())
            {
                if (const auto payload = b->channel->unseal (sealed))
                {
                    // The generation rises before the handler runs, so answers for the old
                    // document are already shut out when the handler acts.
                    b->beginNewDocument();

                    if (const auto& address = payload->getProperty ("href", {}); address.isString() && b->onDocumentStarted != nullptr)
                        b->onDocumentStarted (address.toString());
                }
            }
        });
}

juce::StringArray NativeBridge::getFunctionNames() const
{
    juce::StringArray names;

    for (const auto& entry : table)
        names.add (entry.name.toString());

    return names;
}

void NativeBridge::beginNewDocument()
{
    // A call made in generation 3 finds 4 here when its answer comes, and the answer is dropped.
    ++shared->generation;
}

void NativeBridge::detach()
{
    // Nothing sets this back to true: a detached bridge stays detached.
    shared->attached = false;
}

std::optional<juce::int64> NativeBridge::parseResultId (const juce::var& value)
{
    if (value.isInt() || value.isInt64())
        return (juce::int64) value;

    if (value.isDouble())
    {
        // A page's number may arrive as a double: 5.0 gives 5, while 5.5 and NaN give nothing. The
        // limit is 2 to the power of 53, up to which a double holds every integer exactly; it also
        // keeps the cast within range.
        const auto d = (double) value;

        // Page-side ids are small non-negative integers.
        if (std::isfinite (d) && juce::exactlyEqual (d, std::floor (d)) && std::abs (d) <= 9007199254740992.0)
            return (juce::int64) d;
    }

    return std::nullopt;
}

void NativeBridge::handleInvoke (const juce::var& payload)
{
    if (! shared->attached || ! payload.isObject() || payload.isArray())
        return;

    const auto& name = payload.getProperty ("name", {});
    const auto& params = payload.getProperty ("params", {});
    const auto resultId = parseResultId (payload.getProperty ("resultId", {}));

    if (! name.isString() || ! params.isArray() || ! resultId.has_value())
        return;

    // Names are compared as text, so no Identifier is made from what the page sent and JUCE's
    // string pool does not grow with unknown names.
    const auto nameText = name.toString();
    const auto it = std::find_if (table.begin(), table.end(),
                                  [&] (const Entry& e) { return e.name.toString() == nameText; });

    if (it == table.end())
        return;

    struct Call
    {
        std::weak_ptr<Shared> bridge;
        juce::uint64 generation;
        juce::int64 resultId;
        // Needs no lock, because deliver runs on the message thread only.
        bool answered = false;

        void deliver (const juce::var& result)
        {
            if (answered)
                return;

            // Set before the checks below, so an answer that is dropped still uses up the call.
            answered = true;
            auto state = bridge.lock();

            if (state == nullptr || ! state->attached || state->generation != generation || state->emitter == nullptr)
                return;

            auto message = std::make_unique<juce::DynamicObject>();
            message->setProperty ("promiseId", resultId);
            message->setProperty ("result", result);
            // The var takes over the reference-counted object, so the unique_ptr has to let go of
            // it.
            state->emitter (juce::var (message.release()));
        }
    };

    auto call = std::make_shared<Call>();
    call->bridge = shared;
    // Read before the body runs: a document that starts in the meantime makes the answer stale.
    call->generation = shared->generation;
    call->resultId = *resultId;

    // On the message thread the answer goes out at once, possibly before the body returns; from
    // elsewhere it is posted. The captured call keeps itself alive, not the bridge.
    Completion done = [call] (juce::var result) {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            call->deliver (result);
        else
            juce::MessageManager::callAsync ([call, result] { call->deliver (result); });
    };

    // A copy: a function must not see the page's array change under it.
    const auto args = *params.getArray();

    try
    {
        it->body (args, done);
    }
    catch (...)
    {
        // If the body had already answered on the message thread before it threw, deliver ignores
        // this refusal. If it had passed the completion to another thread, whichever answer is
        // delivered first counts.
        done (it->refusal);
    }
}
