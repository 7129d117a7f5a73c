// Pictures of the plug-in's editor: the real processor loads an instrument (the demo
// instrument by default), the editor builds its panel, and the picture is taken once
// the panel is in place.
//
//   editor-shot [--instrument FILE.kse | --layout FILE.xml [--background FILE.png]
//               [--colour AARRGGBB]] [--empty] [--loading] [--learn-menu BINDING] [--window]
//               [--out FILE.png] [--browser [--search TEXT]] [--drop]
//
// --layout writes an instrument with that panel layout (and background picture and
// theme colour) and a quiet sine zone, and shows it. --empty shows the editor of a
// processor without any instrument (the notice with the folder chooser). --loading
// shows the loading overlay as a load of the instrument puts it up: the instrument's
// colour, the progress at 40 %, the processor loading. --browser fills a library of
// a few instruments (and an SFZ file; with --layout, that panel) in a scratch home,
// loads the first, and shows the library browser, with TEXT typed into its search field. --drop shows the drop target
// as a drag of files over the editor puts it up.
// --learn-menu learns controller 7 onto the dial bound to BINDING and opens that
// control's MIDI learn menu (in a window, the picture takes in the menu beside the
// editor).
//
// Off screen by default (the editor drawn into an image). --window puts the editor in
// a real top-level window on the X display instead and reads the picture back from
// the X server once the screen has settled, as a screenshot would (run it under
// xvfb-run, as scripts/screenshots.sh does).

#include <JuceHeader.h>

#include "CKSH.h"
#include "CKSHGUI.h"
#include "CLearnMenu.h"
#include "KInstrument.h"
#include "KseWriter.h"
#include "WavWriter.h"
#include "XDisplay.h"

#include <cmath>
#include <functional>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace
{
int fail (const juce::String& message)
{
    std::cerr << "editor-shot: " << message << std::endl;
    return 1;
}

// An instrument with the given layout, picture and colour, one sine zone.
bool writeLayoutInstrument (const juce::File& file, const juce::File& layout, const juce::File& background, juce::uint32 colour,
                            juce::String& error)
{
    std::string message;
    const auto wav = file.getSiblingFile ("tone.wav");
    std::vector<float> tone (22050);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * (float) std::sin ((double) i * 0.05);
    if (! kse::writeWav (wav.getFullPathName().toStdString(), tone, 1, 44100, kse::WavFormat {}, {}, message))
        return (error = message), false;
    kse::KseInstrumentSpec plan;
    plan.name = "Hearthwood Showcase";
    plan.vendor = "Vexmorra";
    plan.record = kse::defaultInstrumentRecord();
    plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
    plan.record.themeColour = colour;
    plan.layoutXml = layout.loadFileAsString().toStdString();
    if (background != juce::File())
    {
        juce::MemoryBlock bytes;
        if (! background.loadFileAsData (bytes))
            return (error = "cannot read " + background.getFullPathName()), false;
        plan.picture.assign (static_cast<const uint8_t*> (bytes.getData()), static_cast<const uint8_t*> (bytes.getData()) + bytes.getSize());
    }
    kse::GroupSpec group { kse::defaultGroupRecord(), "Main", {} };
    group.record.active = 1;
    kse::ZoneSpec zone;
    zone.record = kse::defaultZoneRecord ((int64_t) tone.size());
    zone.samplePath = "tone.wav";
    group.zones.push_back (zone);
    plan.groups.push_back (group);
    if (! kse::writeKse (plan, file.getFullPathName().toStdString(), message))
        return (error = message), false;
    return true;
}

// A small library: instruments named apart, one SFZ file, in two folders.
bool writeLibrary (const juce::File& root, const juce::File& layout, const juce::File& background, juce::String& error)
{
    const std::pair<const char*, const char*> instruments[] = {
        { "Pianos/Felt Piano.kse", "Felt Piano" },       { "Pianos/Upright Piano.kse", "Upright Piano" },
        { "Pianos/Grand Piano Soft.kse", "Grand Piano Soft" }, { "Strings/Cello Ensemble.kse", "Cello Ensemble" },
        { "Strings/Violin Pizzicato.kse", "Violin Pizzicato" }, { "Strings/Warm Pad Piano.kse", "Warm Pad Piano" },
    };
    std::string message;
    for (const auto& [path, name] : instruments)
    {
        const auto file = root.getChildFile (path);
        file.getParentDirectory().createDirectory();
        const auto wav = file.getSiblingFile ("tone.wav");
        std::vector<float> tone (44100);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.25f * (float) std::sin ((double) i * 0.05);
        if (! kse::writeWav (wav.getFullPathName().toStdString(), tone, 1, 44100, kse::WavFormat {}, {}, message))
            return (error = message), false;
        kse::KseInstrumentSpec plan;
        plan.name = name;
        plan.vendor = "Vexmorra";
        plan.record = kse::defaultInstrumentRecord();
        plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
        plan.record.themeColour = 0xff3a2618;
        if (layout != juce::File())
            plan.layoutXml = layout.loadFileAsString().toStdString();
        juce::MemoryBlock picture;
        if (background != juce::File() && background.loadFileAsData (picture))
            plan.picture.assign (static_cast<const uint8_t*> (picture.getData()), static_cast<const uint8_t*> (picture.getData()) + picture.getSize());
        kse::GroupSpec group { kse::defaultGroupRecord(), "Main", {} };
        group.record.active = 1;
        kse::ZoneSpec zone;
        zone.record = kse::defaultZoneRecord ((int64_t) tone.size());
        zone.samplePath = "tone.wav";
        group.zones.push_back (zone);
        plan.groups.push_back (group);
        if (! kse::writeKse (plan, file.getFullPathName().toStdString(), message))
            return (error = message), false;
    }
    root.getChildFile ("Strings/Piano Harmonics.sfz").replaceWithText ("<region> sample=tone.wav\n");
    return true;
}

bool writePng (const juce::Image& image, const juce::String& path)
{
    juce::File out (path);
    out.deleteFile();
    juce::FileOutputStream stream (out);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
}

// The editor in a top-level window, read back from the X server once two looks 150 ms
// apart agree (the panel's pictures decode on a worker thread, meters fall, the
// overlay's spinner turns: a still moment is waited for, up to ten seconds).
// The editor and every other window on the desktop (an open menu) together.
juce::Rectangle<int> editorAndMenus (juce::Component& editor)
{
    auto area = editor.getScreenBounds();
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent (i); window != nullptr && window != &editor && window->isVisible())
            area = area.getUnion (window->getScreenBounds());
    return area;
}

juce::Image windowPicture (juce::Component& editor, xdisplay::Connection& x, const std::function<void()>& whenShown = {})
{
    editor.setTopLeftPosition (0, 0);
    editor.addToDesktop (0);
    editor.setVisible (true);
    auto* mm = juce::MessageManager::getInstance();
    if (whenShown)
    {
        mm->runDispatchLoopUntil (300);
        whenShown();
    }
    juce::Image previous, now;
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (juce::Time::getMillisecondCounter() < deadline)
    {
        mm->runDispatchLoopUntil (150);
        now = x.grab (editorAndMenus (editor));
        if (xdisplay::countColours (now) > 2 && xdisplay::countDifferentPixels (now, previous) == 0)
            break;
        previous = now;
    }
    return now;
}
} // namespace

int main (int argc, char** argv)
{
    juce::String instrumentPath = juce::String (HW_DEMO_DIR) + "/Demo.kse";
    juce::String outPath = "editor.png";
    juce::File layout, background;
    juce::uint32 colour = 0xff3a2618;
    bool empty = false, loading = false, inWindow = false, browser = false, drop = false;
    juce::String searchText;
    int learnMenuBinding = 0;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        if (arg == "--instrument" && i + 1 < argc)
            instrumentPath = argv[++i];
        else if (arg == "--layout" && i + 1 < argc)
            layout = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--background" && i + 1 < argc)
            background = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]);
        else if (arg == "--colour" && i + 1 < argc)
            colour = (juce::uint32) juce::String (argv[++i]).getHexValue64();
        else if (arg == "--out" && i + 1 < argc)
            outPath = juce::File::getCurrentWorkingDirectory().getChildFile (argv[++i]).getFullPathName();
        else if (arg == "--empty")
            empty = true;
        else if (arg == "--loading")
            loading = true;
        else if (arg == "--learn-menu" && i + 1 < argc)
            learnMenuBinding = juce::String (argv[++i]).getIntValue();
        else if (arg == "--window")
            inWindow = true;
        else if (arg == "--browser")
            browser = true;
        else if (arg == "--search" && i + 1 < argc)
            searchText = juce::String::fromUTF8 (argv[++i]);
        else if (arg == "--drop")
            drop = true;
        else
            return fail ("unknown argument " + arg);
    }

    // Before JUCE opens its own connection (see createWindowManagerAtoms).
    std::unique_ptr<xdisplay::Connection> x;
    if (inWindow)
    {
        x = std::make_unique<xdisplay::Connection>();
        if (! x->isOpen())
            return fail ("no X display (run under xvfb-run)");
    }

    juce::ScopedJuceInitialiser_GUI gui;
    // A home of our own: the user's settings and library stay out of the picture.
    juce::TemporaryFile homeHolder;
    const auto home = homeHolder.getFile();
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    int result = 0;
    if (browser)
    {
        const auto library = home.getChildFile (".local/share/Hearthwood/Instruments");
        setenv ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
        juce::String error;
        if (! writeLibrary (library, layout, background, error))
            result = fail (error);
        instrumentPath = library.getChildFile ("Pianos/Felt Piano.kse").getFullPathName();
    }
    if (layout != juce::File() && ! browser)
    {
        juce::String error;
        instrumentPath = home.getChildFile ("layout/Layout.kse").getFullPathName();
        home.getChildFile ("layout").createDirectory();
        if (! writeLayoutInstrument (juce::File (instrumentPath), layout, background, colour, error))
            result = fail (error);
    }
    if (result == 0)
    {
        CKSH processor;
        processor.prepareToPlay (44100.0, 512);
        if (! empty)
        {
            processor.loadInstrument (-1, juce::File (instrumentPath).getFullPathName(), {}, false);
            if (! processor.waitForLoads (60000) || ! processor.loadSucceeded.load())
                result = fail ("cannot load " + instrumentPath);
        }
        if (result == 0)
        {
            std::unique_ptr<CKSHGUI> editor (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
            auto* mm = juce::MessageManager::getInstance();
            const auto deadline = juce::Time::getMillisecondCounter() + 30000;
            while (! empty && (editor->getPanel()->getIsBuilding() || editor->getPanel()->getNumControls() == 0)
                   && juce::Time::getMillisecondCounter() < deadline)
                mm->runDispatchLoopUntil (10);
            mm->runDispatchLoopUntil (50);
            if (browser)
            {
                // The browser once the scanner's first list is in, with the search typed.
                auto& list = editor->getLibraryBrowser();
                editor->showTab (CHeaderBar::Tab::library);
                while (list.getListsReceived() == 0 && juce::Time::getMillisecondCounter() < deadline)
                    mm->runDispatchLoopUntil (10);
                list.setSearchText (searchText);
            }
            if (drop)
                editor->setDropHighlighted (true);
            if (loading)
            {
                // What a load of this instrument does to the editor, held still.
                editor->loadStarted (juce::Colour (processor.instrument.record.themeColour).withAlpha (1.0f));
                editor->setLoadingProgress (0.4f);
                processor.isLoading = true;
                editor->showLoadingOverlay (0);
            }
            std::function<void()> openMenu;
            if (learnMenuBinding != 0)
            {
                juce::Component* control = nullptr;
                for (auto* c : editor->getPanel()->findControls (learnMenuBinding))
                    if (CLearnMenu::targetOfControl (*c) >= 0)
                        control = c;
                if (control == nullptr)
                    result = fail ("no learnable control bound to " + juce::String (learnMenuBinding));
                else
                {
                    const int target = CLearnMenu::targetOfControl (*control);
                    processor.midiLearn.assign (7, target);
                    openMenu = [menu = editor->learnMenu->buildMenu (target), control, shown = editor.get()]() mutable {
                        // A menu stays open only while the application has the focus
                        // (there is no window manager to give it one).
                        shown->setWantsKeyboardFocus (true);
                        shown->toFront (true);
                        shown->grabKeyboardFocus();
                        juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
                        menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (control));
                    };
                }
            }
            const auto image = result != 0 ? juce::Image()
                               : inWindow  ? windowPicture (*editor, *x, openMenu)
                                           : editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
            juce::PopupMenu::dismissAllActiveMenus();
            processor.isLoading = false;
            if (result == 0 && (! image.isValid() || ! writePng (image, outPath)))
                result = fail ("cannot write " + outPath);
            else if (result == 0)
                std::cout << outPath << ": " << image.getWidth() << " x " << image.getHeight() << (inWindow ? " (window)" : "") << std::endl;
        }
    }
    home.deleteRecursively();
    return result;
}
