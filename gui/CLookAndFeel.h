#pragma once
// The plug-in's look-and-feel: JUCE's V3 look with a few colours of its own, a glossy
// combo box button and a larger pop-up menu font. The processor owns one and makes it
// the process's default, so it draws every JUCE widget of the editor and the panel.

#include <JuceHeader.h>

class CLookAndFeel : public juce::LookAndFeel_V3
{
public:
    CLookAndFeel();

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH,
                       juce::ComboBox&) override;
    juce::Font getPopupMenuFont() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CLookAndFeel)
};
