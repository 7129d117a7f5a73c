// Draws the plug-in's editor into a PNG, off screen: the real processor loads an
// instrument (the demo instrument by default), the editor builds its panel, and the
// window is snapshotted once the panel is in place.
//
//   editor-shot [--instrument FILE.kse] [--empty] [--out FILE.png]
//
// --empty shows the editor of a processor without any instrument (the notice with
// the folder chooser).

#include <JuceHeader.h>

#include "CKSH.h"
#include "CKSHGUI.h"

#include <cstdlib>
#include <iostream>

namespace
{
int fail (const juce::String& message)
{
    std::cerr << "editor-shot: " << message << std::endl;
    return 1;
}
} // namespace

int main (int argc, char** argv)
{
    juce::String instrumentPath = juce::String (HW_DEMO_DIR) + "/Demo.kse";
    juce::String outPath = "editor.png";
    bool empty = false;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        if (arg == "--instrument" && i + 1 < argc)
            instrumentPath = argv[++i];
        else if (arg == "--out" && i + 1 < argc)
            outPath = argv[++i];
        else if (arg == "--empty")
            empty = true;
        else
            return fail ("unknown argument " + arg);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    // A home of our own: the user's settings and library stay out of the picture.
    juce::TemporaryFile homeHolder;
    const auto home = homeHolder.getFile();
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);

    int result = 0;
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
            const auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
            juce::File out (outPath);
            out.deleteFile();
            juce::FileOutputStream stream (out);
            juce::PNGImageFormat png;
            if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
                result = fail ("cannot write " + outPath);
            else
                std::cout << outPath << ": " << image.getWidth() << " x " << image.getHeight() << std::endl;
        }
    }
    home.deleteRecursively();
    return result;
}
