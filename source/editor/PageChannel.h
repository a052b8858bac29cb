#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The private channel between the web UI's top document and the native side.

    WebKit gives every frame of the page the message handler that reaches the native
    side, and a message cannot say which frame sent it. So every message the native
    side acts on must carry a key that only the top document's own document-start
    script knows: a new random key per view, written into that script (which the view
    injects into the top frame only) and kept in its closure. The script wraps the
    page's outgoing messages (JUCE's library sends them all through
    window.__JUCE__.postMessage) so that each carries the key; a frame that posts to the
    handler directly, or guesses, sends messages without it, which are dropped.

    Two private events are sent by the script alone, never on a page script's behalf:
    the start of a new top-level document (with its address), and the user's own clicks
    on links (trusted click events only). The page's scripts cannot forge either: the wrapper refuses to
    send those event ids for them.
*/
class PageChannel
{
public:
    static inline const juce::Identifier documentEventId { "__loomwave__document" };
    static inline const juce::Identifier linkClickEventId { "__loomwave__link" };

    /** A channel with a new random key. */
    PageChannel();

    /** A channel with the given key (for tests). */
    explicit PageChannel (juce::String key);

    const juce::String& getKey() const noexcept { return key; }

    /** The document-start script of the top document, holding the key. */
    juce::String getDocumentStartScript() const;

    /** The payload an event carried inside its seal, when the seal holds this channel's key. */
    std::optional<juce::var> unseal (const juce::var& sealed) const;

    /** A payload sealed the way the document-start script seals it. */
    static juce::var seal (const juce::String& key, const juce::var& payload);

private:
    const juce::String key;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PageChannel)
};
