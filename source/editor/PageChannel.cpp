#include "PageChannel.h"

#include "platform/Platform.h"

namespace
{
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
        const auto x = a.toStdString(), y = b.toStdString();

        if (x.size() != y.size())
            return false;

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

PageChannel::PageChannel (juce::String keyToUse)
    : key (std::move (keyToUse))
{
}

juce::String PageChannel::getDocumentStartScript() const
{
    // Runs in the top frame, after JUCE's own integration script and before any of the
    // page's scripts.
    return juce::String (R"((function () {
  if (window.top !== window || ! window.__JUCE__ || typeof window.__JUCE__.postMessage !== "function") return;
  const post = window.__JUCE__.postMessage;
  const key = "@KEY@";
  const privateEvents = ["@DOCUMENT@", "@LINK@"];
  // Half a surrogate pair has no UTF-8 form: it goes as U+FFFD, as a browser sends it.
  const wellFormed = function (name, value) {
    if (typeof value !== "string") return value;
    return typeof value.toWellFormed === "function" ? value.toWellFormed ()
         : value.replace (/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, "\uFFFD");
  };
  const send = function (eventId, payload) {
    post (JSON.stringify ({ eventId: eventId, payload: { key: key, payload: payload } }, wellFormed));
  };
  window.__JUCE__.postMessage = function (text) {
    let message;
    try { message = JSON.parse (String (text)); } catch (e) { return; }
    if (! message || typeof message.eventId !== "string" || privateEvents.includes (message.eventId)) return;
    send (message.eventId, message.payload);
  };
  send ("@DOCUMENT@", { href: location.href });
  window.addEventListener ("click", function (event) {
    if (! event.isTrusted || ! event.target || ! event.target.closest) return;
    const link = event.target.closest ("a[href]");
    if (link && typeof link.href === "string")
      send ("@LINK@", { href: link.href });
  }, true);
}) ();
)")
        .replace ("@KEY@", key)
        .replace ("@DOCUMENT@", documentEventId.toString())
        .replace ("@LINK@", linkClickEventId.toString());
}

std::optional<juce::var> PageChannel::unseal (const juce::var& sealed) const
{
    if (! sealed.isObject() || sealed.isArray())
        return std::nullopt;

    const auto& sealKey = sealed.getProperty (keyProperty, {});

    if (! sealKey.isString() || key.isEmpty() || ! sameText (sealKey.toString(), key))
        return std::nullopt;

    return sealed.getProperty (payloadProperty, {});
}

juce::var PageChannel::seal (const juce::String& key, const juce::var& payload)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty (keyProperty, key);
    object->setProperty (payloadProperty, payload);
    return juce::var (object.release());
}
