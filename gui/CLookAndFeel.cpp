/*
 * Paints the combo box the plug-in's own way and sets its button, scroll-bar and progress-bar
 * colours. Everything else falls back to the V3 look it derives from.
 */
#include "CLookAndFeel.h"

CLookAndFeel::CLookAndFeel()
{
    setColour (juce::TextButton::buttonColourId, juce::Colour (0xfffffafau));
    setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xffd3d3d3u));
    setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xff00ffffu));
    setColour (juce::ProgressBar::foregroundColourId, juce::Colour (0xff87ceebu));
}

void CLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                                 int buttonX, int buttonY, int buttonW, int buttonH,
                                 juce::ComboBox& box)
{
    auto* parent = box.getParentComponent();
    // A box counts as disabled when its parent is, so a greyed-out panel greys its combo boxes as
    // well.
    const bool enabled = box.isEnabled() && (parent == nullptr || parent->isEnabled());

    g.fillAll (box.findColour (juce::ComboBox::backgroundColourId));

    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    // Keyboard focus on the box itself thickens the frame to 2 pixels.
    g.drawRect (0, 0, width, height, (enabled && box.hasKeyboardFocus (false)) ? 2 : 1);

    // This value is both the lozenge's inset and its outline thickness: 0.3 when disabled, 1.2
    // while pressed, 0.5 otherwise.
    const float outline = !enabled ? 0.3f : (isButtonDown ? 1.2f : 0.5f);

    const auto buttonColour = box.findColour (juce::ComboBox::buttonColourId);
    // Focus anywhere inside the box saturates the button colour by 1.3; otherwise it is toned down
    // to 0.9. A pressed button then shifts 20% toward a contrasting colour, and a disabled one is
    // drawn at half alpha.
    auto base = buttonColour.withMultipliedSaturation (box.hasKeyboardFocus (true) ? 1.3f : 0.9f);
    if (isButtonDown)
        base = base.contrasting (0.2f);
    base = base.withMultipliedAlpha (enabled ? 1.0f : 0.5f);

    // A transparent button colour leaves the button area unpainted, showing only the background
    // and the arrows.
    if (!buttonColour.isTransparent())
        drawGlassLozenge (g,
                          (float) buttonX + outline, (float) buttonY + outline,
                          (float) buttonW - outline * 2.0f, (float) buttonH - outline * 2.0f,
                          base, outline, -1.0f, false, false, false, false);

    // The arrows are hidden when the box is disabled.
    if (enabled)
    {
        const float bx = (float) buttonX, by = (float) buttonY;
        const float bw = (float) buttonW, bh = (float) buttonH;
        juce::Path arrows;
        // For a 20 × 20 button at (80, 0): the up triangle has its apex at (90, 5) and its base at
        // y 9. The down triangle has its apex at (90, 15) and its base at y 11.
        arrows.addTriangle (bx + bw * 0.5f, by + bh * 0.25f,
                            bx + bw * 0.7f, by + bh * 0.45f,
                            bx + bw * 0.3f, by + bh * 0.45f);
        arrows.addTriangle (bx + bw * 0.5f, by + bh * 0.75f,
                            bx + bw * 0.7f, by + bh * 0.55f,
                            bx + bw * 0.3f, by + bh * 0.55f);
        g.setColour (box.findColour (juce::ComboBox::arrowColourId));
        g.fillPath (arrows);
    }
}

juce::Font CLookAndFeel::getPopupMenuFont()
{
    return juce::Font (15.0f);
}
