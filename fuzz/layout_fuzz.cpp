// Fuzz target: a player layout as an instrument carries it. The input is the layout's
// XML text, optionally followed by "\n--HW-IMAGE--\n" and the bytes of a panel picture.
// The text is decoded and parsed as the loader does it, the picture decoded as the loader decodes
// an instrument's panel picture (layout::decodeImageBytes), and the panel is built
// from both off screen, as the editor builds it: its worker decodes the layout's own
// images, the message thread creates the controls. Every control is then painted
// (each into a picture of at most 256 x 256, so a huge panel stays cheap) and the
// panel's own background drawn at a small scale.
#include <JuceHeader.h>

#include "CLookAndFeel.h"
#include "CPlayerGUI.h"
#include "CStoredText.h"
#include "KInstrument.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace
{
const char separator[] = "\n--HW-IMAGE--\n";

// One message manager, look and feel and instrument for the process.
struct Session
{
    juce::ScopedJuceInitialiser_GUI gui;
    CLookAndFeel lookAndFeel;
    KInstrument instrument;

    Session() { juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); }
};

Session& session()
{
    // Kept to the end of the process: JUCE's singletons are torn down by the
    // initialiser, which must outlive every component.
    static auto* own = new Session();
    return *own;
}

void paintSmall (juce::Component& component)
{
    const auto area = component.getLocalBounds().withSize (juce::jmin (component.getWidth(), 256),
                                                           juce::jmin (component.getHeight(), 256));
    if (!area.isEmpty())
        component.createComponentSnapshot (area, false, 1.0f);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1u << 22))
        return 0; // well beyond any layout the writers make; keeps runs fast
    auto& own = session();

    const auto* text = reinterpret_cast<const char*> (data);
    size_t textSize = size;
    juce::Image background;
    const size_t separatorSize = sizeof (separator) - 1;
    for (size_t i = 0; i + separatorSize <= size; ++i)
        if (std::memcmp (text + i, separator, separatorSize) == 0)
        {
            textSize = i;
            background = layout::decodeImageBytes (data + i + separatorSize, size - i - separatorSize);
            break;
        }

    // Decoded as the loader decodes an instrument's layout text.
    auto parsed = layout::parse (textFromStoredBytes (text, textSize));

    CPlayerGUI panel (&own.instrument, nullptr);
    bool built = false;
    panel.loadLayout (parsed.get(), background, [&built] { built = true; });
    // A layout whose root is not "player" is never built; the panel's destructor
    // stops its worker.
    const bool buildable = parsed != nullptr && parsed->getTagName().equalsIgnoreCase ("player");
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    while (buildable && !built && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    if (built)
    {
        for (auto* child : panel.getChildren())
            paintSmall (*child);
        if (!panel.getBounds().isEmpty())
            panel.createComponentSnapshot (panel.getLocalBounds(), false, 64.0f / (float) juce::jmax (panel.getWidth(), panel.getHeight(), 64));
    }
    return 0;
}
