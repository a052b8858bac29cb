#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A short native message shown in place of the web page when the page cannot be
    shown at all (the web view's runtime is missing or broken), so the user reads
    what is wrong instead of looking at a blank area.
*/
class WebViewNotice final : public juce::Component
{
public:
    WebViewNotice();

    void setText (const juce::String& newText);
    const juce::String& getText() const noexcept { return text; }

    void paint (juce::Graphics&) override;

    static inline const juce::Colour background { 0xff1f2329 }, foreground { 0xffe8eaed };

private:
    juce::String text;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebViewNotice)
};
