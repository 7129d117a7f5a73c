// Renders a player panel into a PNG, off screen, so that a layout and the built-in
// artwork can be looked at without a host or a display.
//
//   render-panel [--layout FILE] [--background FILE | --no-background]
//                [--colour AARRGGBB] [--scale N] [--overlay] [--out FILE.png]
//
// Without --layout it draws the default layout of a new instrument on the built-in
// panel picture. The controls are set to a few demonstration values (knobs and faders
// at varied positions, a chord held on the keyboard, meters a little below full
// scale) so that every kind shows something. --overlay draws the loading overlay
// (spinner, "Please wait..." and a progress bar at 40 %) over the panel.

#include <JuceHeader.h>

#include "CBuiltInPictures.h"
#include "CLoadingComponent.h"
#include "CLookAndFeel.h"
#include "CPlayerGUI.h"
#include "KGroup.h"
#include "KInstrument.h"

#include <iostream>

namespace
{
// Reports to stderr and returns exit status 1, so that callers can write return fail (...).
int fail (const juce::String& message)
{
    std::cerr << "render-panel: " << message << std::endl;
    return 1;
}

// Puts fixed values into the panel's controls so that a snapshot shows each kind of control doing
// something; nothing is sent on to the instrument.
void setDemonstrationValues (CPlayerGUI& panel, KInstrument& instrument)
{
    // The instrument made in main has nothing loaded, so the names shown are these fallbacks
    // unless it has one.
    const juce::String instrumentName = instrument.name.empty() ? juce::String ("Hearthwood Upright Piano")
                                                                : juce::String (instrument.name);
    const juce::String groupName = instrument.currentGroup != nullptr ? juce::String (instrument.currentGroup.load()->name)
                                                                      : juce::String ("Default Group");
    for (auto* label : panel.labels)
    {
        const auto binding = CPlayerGUI::getBinding (*label);
        // Labels bound to 1 show the instrument name, labels bound to 2 the group name; other
        // labels keep their text.
        if (binding.isInt() && (int) binding == 1)
            label->setText (instrumentName, juce::dontSendNotification);
        else if (binding.isInt() && (int) binding == 2)
            label->setText (groupName, juce::dontSendNotification);
    }

    // Values repeat when there are more knobs than entries: the ninth knob gets 0.15 again.
    const double knobValues[] = {0.15, 0.45, 0.8, 0.35, 0.833, 0.5, 0.65, 0.25};
    for (int i = 0; i < panel.knobs.size(); ++i)
        panel.knobs[i]->setValue (knobValues[i % (int) std::size (knobValues)], juce::dontSendNotification);

    const float faderValues[] = {0.72f, 0.35f};
    for (int i = 0; i < panel.faders.size(); ++i)
        panel.faders[i]->setValue (faderValues[i % 2], false, false);

    // Selects the second item, or the only one when there is just one.
    for (auto* combo : panel.comboBoxes)
        if (combo->getNumItems() > 0)
            combo->setSelectedItemIndex (juce::jmin (1, combo->getNumItems() - 1), juce::dontSendNotification);

    // Meters start at 0 dB and fall 1 dB per step of the shared decay timer.
    int steps = 3;
    // The first meter gets 3 decay steps, the next 7, then 11 and so on, so neighbouring meters
    // show different levels.
    for (auto* meter : panel.meters)
    {
        for (int i = 0; i < steps; ++i)
            meter->decayStep();
        steps += 4;
    }

    // Only toggle buttons are switched on; momentary buttons stay as they are.
    for (auto* button : panel.buttons)
        if (button->getClickingTogglesState())
            button->setToggleState (true, juce::dontSendNotification);

    // The notes go into the panel's shared keyboard state on each keyboard's own channel, so every
    // keyboard shows them held.
    for (auto* keyboard : panel.keyboards)
        for (int note : {48, 60, 64, 67})
            panel.keyboardState.noteOn (keyboard->getMidiChannel(), note, 1.0f);
}
} // namespace

int main (int argc, char** argv)
{
    // Sets up JUCE's GUI and message manager, which the components, the dispatch loop and the
    // snapshot need.
    juce::ScopedJuceInitialiser_GUI gui;

    juce::String layoutPath, backgroundPath, outPath ("panel.png");
    bool builtInBackground = true;
    juce::uint32 colour = 0;
    float scale = 1.0f;
    bool overlay = false;
    // An option that takes a value needs one after it, otherwise it and any unknown argument end
    // in the usage message; a repeated option overrides the earlier one.
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const bool hasValue = i + 1 < argc;
        if (arg == "--layout" && hasValue)
            layoutPath = argv[++i];
        else if (arg == "--background" && hasValue)
            backgroundPath = argv[++i];
        else if (arg == "--no-background")
            builtInBackground = false;
        else if (arg == "--colour" && hasValue)
            colour = (juce::uint32) juce::String (argv[++i]).getHexValue32();
        else if (arg == "--scale" && hasValue)
            scale = juce::jlimit (0.25f, 4.0f, juce::String (argv[++i]).getFloatValue());
        else if (arg == "--overlay")
            overlay = true;
        else if (arg == "--out" && hasValue)
            outPath = argv[++i];
        else
            return fail ("usage: render-panel [--layout FILE] [--background FILE | --no-background] "
                         "[--colour AARRGGBB] [--scale N] [--overlay] [--out FILE.png]");
    }

    juce::String layoutText (KInstrument::defaultLayoutXml());
    if (layoutPath.isNotEmpty())
    {
        // A relative path is taken from the working directory; an absolute path is used as it
        // stands.
        const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile (layoutPath);
        if (!file.existsAsFile())
            return fail ("no such layout file: " + file.getFullPathName());
        layoutText = file.loadFileAsString();
    }
    auto layout = layout::parse (layoutText);
    if (layout == nullptr)
        return fail ("the layout is not well-formed XML");

    juce::Image background;
    // An explicit --background is checked first, so it wins over --no-background.
    if (backgroundPath.isNotEmpty())
    {
        juce::MemoryBlock bytes;
        if (!juce::File::getCurrentWorkingDirectory().getChildFile (backgroundPath).loadFileAsData (bytes))
            return fail ("cannot read " + backgroundPath);
        background = layout::decodeImageBytes (bytes.getData(), bytes.getSize());
        if (!background.isValid())
            return fail ("not a PNG, JPEG or GIF picture: " + backgroundPath);
    }
    else if (builtInBackground)
        background = getBuiltInPicture (BuiltInPicture::panel);

    // The look and feel must outlive every component that uses it: the panel lives in the inner
    // block and is destroyed before the default is cleared at the end.
    CLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    int result = 0;
    {
        KInstrument instrument;
        instrument.record.themeColour = colour;
        CPlayerGUI panel (&instrument, nullptr);

        bool built = false;
        // The panel is built through a callback, so the message loop is pumped in 10 ms steps
        // until it has run or 20 s have passed.
        panel.loadLayout (layout.get(), background, [&built]
                          { built = true; });
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (!built && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

        if (!built)
        {
            result = fail ("the panel was not built (is the root element \"player\"?)");
        }
        else
        {
            setDemonstrationValues (panel, instrument);
            CLoadingComponent loading;
            if (overlay)
            {
                // The overlay sheet takes the theme colour, or light grey when none was given;
                // text and bar get contrasting shades so that they stay readable on it.
                const auto sheet = juce::Colour (colour != 0 ? colour : 0xffd3d3d3u);
                loading.colour = sheet;
                loading.statusLabel.setColour (juce::Label::textColourId, sheet.contrasting (0.7f));
                loading.progressBar.setColour (juce::ProgressBar::foregroundColourId, sheet.contrasting (0.5f));
                loading.progressBar.setColour (juce::ProgressBar::backgroundColourId, sheet);
                loading.progress = 0.4;
                panel.addAndMakeVisible (loading);
                loading.setBounds (panel.getLocalBounds());
                // The bar picks its value up on its own timer.
                juce::MessageManager::getInstance()->runDispatchLoopUntil (150);
            }
            // The true argument clips the image to the panel's bounds; scale sets the pixel size,
            // e.g. 2 gives twice the width and height.
            const auto snapshot = panel.createComponentSnapshot (panel.getLocalBounds(), true, scale);
            juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile (outPath);
            // The old file is deleted first because a JUCE FileOutputStream appends to a file that
            // already exists.
            out.deleteFile();
            juce::FileOutputStream stream (out);
            juce::PNGImageFormat png;
            if (!stream.openedOk() || !png.writeImageToStream (snapshot, stream))
                result = fail ("cannot write " + out.getFullPathName());
            else
                std::cout << out.getFullPathName() << ": " << snapshot.getWidth() << " x " << snapshot.getHeight()
                          << ", " << panel.getNumControls() << " controls" << std::endl;
        }
    }
    // Cleared before lookAndFeel goes out of scope, so the default never points at a destroyed
    // object.
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    return result;
}
