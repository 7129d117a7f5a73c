#include "CKSHGUI.h"
#include "CKSH.h"

CKSHGUI::CKSHGUI (CKSH& owner)
    : juce::AudioProcessorEditor (owner), processor (owner)
{
    setSize (600, 250);
    processor.attachEditor (this);
}

CKSHGUI::~CKSHGUI()
{
    processor.detachEditor (this);
}

void CKSHGUI::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff202428));
    g.setColour (juce::Colours::white);
    g.setFont (18.0f);
    g.drawText (juce::String (processor.instrument.name), getLocalBounds(), juce::Justification::centred);
}

void CKSHGUI::handleMessage (const juce::Message& message)
{
    // Mirrored notes reach the panel's note buttons once the panel exists.
    juce::ignoreUnused (message);
}

// The loading overlay and the player panel follow these; the placeholder window
// only repaints its title.
void CKSHGUI::loadStarted (juce::Colour) { repaint(); }
void CKSHGUI::instrumentLoaded() { repaint(); }
void CKSHGUI::loadFailed() { repaint(); }
