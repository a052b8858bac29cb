/*
 * Fills its bounds with an opaque background and draws the current text over it, a new text asking
 * for a repaint.
 */
#include "WebViewNotice.h"

WebViewNotice::WebViewNotice()
{
    setInterceptsMouseClicks (false, false);
    setOpaque (true);
}

void WebViewNotice::setText (const juce::String& newText)
{
    text = newText;
    setTitle (text);
    repaint();
}

void WebViewNotice::paint (juce::Graphics& g)
{
    g.fillAll (background);

    // At 800 pixels wide each side margin is 100.
    const auto area = getLocalBounds().reduced (juce::jmax (24, getWidth() / 8), juce::jmax (24, getHeight() / 4));

    g.setColour (foreground);
    g.setFont (juce::FontOptions (18.0f));
    g.drawFittedText (text, area, juce::Justification::centredTop, 12, 1.0f);
}
