/*
 * Builds the editor's top bar: two tab buttons whose clicks go through setTab, which lights
 * exactly one and reports the choice through onTabChanged, and a status label laid out between the
 * tabs and the bar's reserved right end.
 */
#include "CHeaderBar.h"

CHeaderBar::CHeaderBar()
{
    for (auto* button : { &panelTab, &libraryTab })
    {
        // A click does not flip the button itself; setTab sets both states, so clicking the tab
        // that is already lit leaves it lit.
        button->setClickingTogglesState (false);
        button->setColour (juce::TextButton::buttonColourId, juce::Colour (0xff2b2b2b));
        button->setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xff4a6a8a));
        button->setColour (juce::TextButton::textColourOffId, juce::Colour (0xffc8c8c8));
        button->setColour (juce::TextButton::textColourOnId, juce::Colours::white);
        button->setConnectedEdges (juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight);
        addAndMakeVisible (*button);
    }
    panelTab.onClick = [this] { setTab (Tab::panel, true); };
    libraryTab.onClick = [this] { setTab (Tab::library, true); };
    panelTab.setToggleState (true, juce::dontSendNotification);
    status.setFont (juce::Font (12.0f));
    status.setColour (juce::Label::textColourId, juce::Colour (0xffd0d0d0));
    // Long text is squeezed to 60% of its width before it is cut.
    status.setMinimumHorizontalScale (0.6f);
    addAndMakeVisible (status);
}

void CHeaderBar::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e1e1e));
    g.setColour (juce::Colour (0xff3c3c3c));
    g.drawHorizontalLine (getHeight() - 1, 0.0f, (float) getWidth());
}

void CHeaderBar::resized()
{
    auto area = getLocalBounds().reduced (2, 2);
    panelTab.setBounds (area.removeFromLeft (70));
    libraryTab.setBounds (area.removeFromLeft (70));
    area.removeFromLeft (8);
    // The status never runs into the free right end (a narrow editor gives it less).
    const int right = juce::jmax (area.getX(), getWidth() - reservedRight);
    // With a width of 600 the status spans x 150 to 400; at a width of 300, 300 minus 200 is below
    // 150, so the status gets no width at all.
    status.setBounds (area.withRight (right));
}

void CHeaderBar::setTab (Tab newTab, bool notify)
{
    tab = newTab;
    panelTab.setToggleState (tab == Tab::panel, juce::dontSendNotification);
    libraryTab.setToggleState (tab == Tab::library, juce::dontSendNotification);
    // Callers that already act on the change pass notify false, so onTabChanged is not called back
    // into them.
    if (notify && onTabChanged)
        onTabChanged (tab);
}

void CHeaderBar::setStatus (const juce::String& text, bool isError)
{
    status.setColour (juce::Label::textColourId, isError ? juce::Colour (0xffff8a7a) : juce::Colour (0xffd0d0d0));
    status.setText (text, juce::dontSendNotification);
    // The tooltip holds the full text, which a squeezed or cut label may not show.
    status.setTooltip (text);
}
