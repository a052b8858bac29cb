/*
 * Produces the script that puts a key on the page's outgoing messages, and checks and removes that
 * key again on the native side. The key is fixed at construction, copied into the script text and
 * later compared by unseal with what each message carries. seal builds the same wrapping in native
 * code, without the script.
 */
#include "PageChannel.h"

#include "platform/Platform.h"

namespace
{
    // The script's send function spells these two names as literals, so renaming one side alone
    // would make unseal drop every message.
    const juce::Identifier keyProperty { "key" }, payloadProperty { "payload" };

    juce::String makeKey()
    {
        auto key = loomwave::platform::makeRandomToken (32);

        // The system's random source failed: a key nobody can know beforehand is still
        // better than none.
        if (key.isEmpty())
            key = juce::Uuid().toString() + juce::Uuid().toString();

        return key;
    }

    /** Compares without stopping at the first difference. */
    bool sameText (const juce::String& a, const juce::String& b)
    {
        // Compared as UTF-8 bytes, with the differences gathered up so that the time taken does
        // not tell how many leading bytes were right.
        const auto x = a.toStdString(), y = b.toStdString();

        // Equal lengths also keep y[i] in range in the loop below.
        if (x.size() != y.size())
            return false;

        // Stays 0 only if every byte pair matches. Example: "abc" against "abd" gives 0, 0 and
        // then 0x63 ^ 0x64 = 0x07, so the texts differ.
        unsigned char difference = 0;

        for (size_t i = 0; i < x.size(); ++i)
            difference |= (unsigned char) (x[i] ^ y[i]);

        return difference == 0;
    }
} // namespace

PageChannel::PageChannel()
    : key (makeKey())
{
}

// The key is taken as given; with an empty one unseal refuses every message.
PageChannel::PageChannel (juce::String keyToUse)
    : key (std::move (keyToUse))
{
}

// Fills the placeholders of a fixed script. The key lands unescaped inside a quoted literal, so it
// must hold no quote, backslash or line break. When run, the script first swaps in the wrapped
// postMessage, then reports the document's address, then listens for clicks. It listens in the
// capture phase on window, ahead of handlers on the elements below that might stop the event.
// Messages that do not parse, or have no text eventId, are dropped without an error.
juce::String PageChannel::getDocumentStartScript() const
{
    // Runs in the top frame, after JUCE's own integration script and before any of the
    // page's scripts. Everything it relies on later is taken now: a page script that
    // replaced a built-in afterwards (JSON.stringify, Object.prototype.toJSON,
    // Array.prototype.includes, Element.prototype.closest, window.webkit, ...) could
    // otherwise read the key or send the private events. The key is only ever handed to
    // functions taken here, inside objects without a prototype.
    return juce::String (R"((function () {
  if (window.top !== window || ! window.__JUCE__ || ! window.webkit || ! window.webkit.messageHandlers) return;
  const handler = window.webkit.messageHandlers.__JUCE__;
  if (! handler || typeof handler.postMessage !== "function") return;
  const postToNative = handler.postMessage;
  const apply = Reflect.apply, stringify = JSON.stringify, parse = JSON.parse, makeObject = Object.create;
  const toWellFormed = String.prototype.toWellFormed, codeAt = String.prototype.charCodeAt;
  const closest = Element.prototype.closest;
  const targetOf = Object.getOwnPropertyDescriptor (Event.prototype, "target").get;
  const hrefOf = Object.getOwnPropertyDescriptor (HTMLAnchorElement.prototype, "href").get;
  const key = "@KEY@", documentEvent = "@DOCUMENT@", linkEvent = "@LINK@";

  // Half a surrogate pair has no UTF-8 form: it goes as U+FFFD, as a browser sends it.
  const wellFormed = function (name, value) {
    if (typeof value !== "string") return value;
    if (typeof toWellFormed === "function") return apply (toWellFormed, value, []);
    let text = "";
    for (let i = 0; i < value.length; ++i) {
      const c = apply (codeAt, value, [i]);
      const high = c >= 0xd800 && c <= 0xdbff, low = c >= 0xdc00 && c <= 0xdfff;
      const next = i + 1 < value.length ? apply (codeAt, value, [i + 1]) : 0;
      if (high && next >= 0xdc00 && next <= 0xdfff) { text += value[i] + value[i + 1]; ++i; }
      else text += (high || low) ? "\uFFFD" : value[i];
    }
    return text;
  };

  const record = function (name1, value1, name2, value2) {
    const object = makeObject (null);
    object[name1] = value1;
    if (name2 !== undefined) object[name2] = value2;
    return object;
  };

  const send = function (eventId, payload) {
    const message = record ("eventId", eventId, "payload", record ("key", key, "payload", payload));
    apply (postToNative, handler, [apply (stringify, JSON, [message, wellFormed])]);
  };

  window.__JUCE__.postMessage = function (text) {
    let message;
    try { message = apply (parse, JSON, ["" + text]); } catch (e) { return; }
    if (message === null || typeof message !== "object" || typeof message.eventId !== "string") return;
    const eventId = message.eventId;
    if (eventId === documentEvent || eventId === linkEvent) return;
    send (eventId, message.payload);
  };

  send (documentEvent, record ("href", "" + location.href));

  window.addEventListener ("click", function (event) {
    if (! event.isTrusted) return;
    const target = apply (targetOf, event, []);
    if (! (target instanceof Element)) return;
    const link = apply (closest, target, ["a[href]"]);
    if (link instanceof HTMLAnchorElement)
      send (linkEvent, record ("href", apply (hrefOf, link, [])));
  }, true);
}) ();
)")
        .replace ("@KEY@", key)
        .replace ("@DOCUMENT@", documentEventId.toString())
        .replace ("@LINK@", linkClickEventId.toString());
}

// A matching seal that has no payload gives an empty var, which callers must keep apart from
// nullopt, the sign of a refused message.
std::optional<juce::var> PageChannel::unseal (const juce::var& sealed) const
{
    if (! sealed.isObject() || sealed.isArray())
        return std::nullopt;

    const auto& sealKey = sealed.getProperty (keyProperty, {});

    // The type test keeps a number or other value from matching through its text form. The
    // empty-key test is needed because an empty string would otherwise equal an empty key.
    if (! sealKey.isString() || key.isEmpty() || ! sameText (sealKey.toString(), key))
        return std::nullopt;

    return sealed.getProperty (payloadProperty, {});
}

// Static, so it uses the key passed in; unseal accepts the result only on a channel that holds the
// same key.
juce::var PageChannel::seal (const juce::String& key, const juce::var& payload)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty (keyProperty, key);
    object->setProperty (payloadProperty, payload);
    return juce::var (object.release());
}
