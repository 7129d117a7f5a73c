#pragma once
// The instrument's own player panel, built from the layout XML stored in the
// instrument: labels, film-strip knobs, picture faders, buttons, combo boxes, level
// and VU meters and on-screen keyboards, each carrying its binding in its component
// properties. The panel decodes the layout's pictures on a worker thread of its own
// and builds the controls on the message thread; what a binding means is the
// editor's business.

#include <JuceHeader.h>

#include "CKnob.h"
#include "RLevelMeter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class KInstrument;

// What the panel's owner (the editor) implements to hear from the controls: knobs
// report to its slider listener, buttons to its button listener, combo boxes to its
// combo listener, faders to its fader delegate, the keyboards through the panel's
// keyboard state, and clicks on labels reach its mouse listener.
class CPlayerGUIDelegate : public juce::Slider::Listener,
                           public juce::Button::Listener,
                           public juce::ComboBox::Listener,
                           public RFaderDelegate,
                           public juce::MidiKeyboardState::Listener
{
public:
    ~CPlayerGUIDelegate() override = default;

    // The editor is a component, and so already a mouse listener of its own.
    virtual juce::MouseListener* getLabelMouseListener() = 0;
};

// How the layout's values read; shared by the panel and its tests.
namespace layout
{
// Decimal integer: leading blanks, an optional sign, digits; anything else ends the
// number; no digits give 0. Values beyond the 32-bit range saturate.
int readInteger (const juce::String& text);

// "low,high", split at the first comma.
juce::Point<int> readRange (const juce::String& text);

// The bytes of a layout image from their text (JUCE's base64 form: byte count, a dot,
// the characters). Fails when the count is negative or larger than the characters can
// hold, so a corrupt count never allocates.
bool decodeBase64 (const juce::String& text, juce::MemoryBlock& bytes);

// The size a PNG, JPEG or GIF announces in its header, without decoding it. False
// for anything else or a truncated header.
bool readImageSize (const void* data, size_t size, int& width, int& height);

// The largest picture a layout may carry: bigger announcements are refused before
// any pixel memory is allocated.
constexpr int maxImageSide = 32768;
constexpr juce::int64 maxImagePixels = 16 * 1024 * 1024;

// Decodes the bytes of a PNG, JPEG or GIF picture; invalid for anything else, for a
// picture that announces an absurd size, and for a corrupt or truncated one. Any
// thread. The processor should decode an instrument's panel picture this way too.
juce::Image decodeImageBytes (const void* data, size_t size);

// Decodes one image element's text; invalid when it does not decode, is no PNG,
// JPEG or GIF, or announces an absurd size.
juce::Image decodeImage (const juce::String& text);

// The layout text parsed, or null when it is not well-formed XML.
std::unique_ptr<juce::XmlElement> parse (const juce::String& text);

// The items of the combo boxes bound to `binding`; empty for other bindings.
juce::StringArray comboItems (int binding);

// Largest panel or control side a layout may ask for; bigger values are limited.
constexpr int maxSide = 16384;
} // namespace layout

class CPlayerGUI : public juce::Component, private juce::Thread, private juce::AsyncUpdater
{
public:
    CPlayerGUI (KInstrument* instrument, CPlayerGUIDelegate* editor);
    ~CPlayerGUI() override;

    // Discards the current panel and starts building one from `layout` (copied; the
    // caller keeps it). Returns at once; the controls appear later on the message
    // thread and `onLoaded` runs once after that build, unless another loadLayout
    // came first. A null layout only clears the panel.
    void loadLayout (const juce::XmlElement* layout, const juce::Image& background, std::function<void()> onLoaded);
    // The panel's theme colour as the instrument's load left it. Without it the panel
    // reads the instrument's record (a panel drawn outside the plug-in's loads).
    void setThemeColour (juce::Colour colour) { themeColour = colour; }

    // The first decoded layout image with this ID; invalid when there is none.
    juce::Image getImage (int id) const;

    void paint (juce::Graphics&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override {}

    // The control properties the editor reads: the binding ("2": an int, a text for
    // negative numbers, void when absent), the target-group mask ("9", "-1" for none)
    // and a note button's note ("10", 0 when absent).
    static juce::var getBinding (const juce::Component& control);
    static juce::String getTargets (const juce::Component& control);
    static int getNote (const juce::Component& control);

    // Every control whose binding equals `binding` (an int or a text), in stacking order.
    juce::Array<juce::Component*> findControls (const juce::var& binding) const;

    bool getIsBuilding() const noexcept { return isBuilding; }
    const juce::String& getWebsite() const noexcept { return website; }
    bool isDoubleResolutionLayout() const noexcept { return doubleResolutionLayout; }
    int getNumImages() const noexcept { return images.size(); }
    int getNumControls() const noexcept { return controls.size(); }

    juce::MidiKeyboardState keyboardState;

    juce::Array<CPlayerKeyboard*> keyboards;
    juce::Array<juce::Label*> labels;
    juce::Array<juce::Slider*> knobs;
    juce::Array<juce::ComboBox*> comboBoxes;
    juce::Array<juce::Button*> buttons;
    juce::Array<RFader*> faders;
    juce::Array<RLevelMeter*> meters;

    static constexpr int stopTimeoutMs = 2000;

private:
    void run() override;
    void handleAsyncUpdate() override;

    void stopWorker();
    void clearControls();
    std::unique_ptr<juce::Component> createControl (const juce::XmlElement& element);
    void applyAttributes (juce::Component& control, const juce::XmlElement& element);
    void purgeUnusedImages();
    juce::Colour panelColour() const;

    juce::Array<juce::Image> images;
    juce::OwnedArray<juce::Component> controls;
    juce::Image background;
    juce::String website;
    bool isBuilding = false;
    bool doubleResolutionLayout = false;
    KInstrument* instrument = nullptr;
    std::optional<juce::Colour> themeColour;
    CPlayerGUIDelegate* editor = nullptr;
    std::unique_ptr<juce::XmlElement> layoutCopy;
    std::function<void()> onLoaded;
    std::atomic<int> generation{0};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CPlayerGUI)
};
