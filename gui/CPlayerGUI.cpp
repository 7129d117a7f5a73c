/*
 * Builds the instrument's player panel from an XML layout. loadLayout stops earlier work, bumps
 * the generation, copies the layout and starts the worker thread. The worker decodes the pictures
 * of each "images" section and warms the built-in artwork, then triggers an async update. On the
 * message thread, that update creates one control per other child element, applies its numbered
 * attributes and sets the panel colour. When the generation still matches, it drops the layout
 * copy and the unused pictures and calls the load callback. The binding lookups at the end read
 * the attributes each control stored in its properties.
 */
#include "CPlayerGUI.h"
#include "CBuiltInPictures.h"
#include "KInstrument.h"

#include <cmath>
#include <limits>

namespace
{
const juce::Colour defaultPanelColour (0xffd3d3d3u);

bool hasTag (const juce::XmlElement& element, const char* tag)
{
    return element.getTagName().equalsIgnoreCase (tag);
}

bool isPlayerRoot (const juce::XmlElement* root)
{
    return root != nullptr && hasTag (*root, "player");
}

int readIntAttribute (const juce::XmlElement& element, const char* name, int fallback)
{
    // An absent attribute gives the fallback. A present one goes through readInteger, so text with
    // no leading number gives 0, not the fallback.
    if (!element.hasAttribute (name))
        return fallback;
    return layout::readInteger (element.getStringAttribute (name));
}

int readSide (const juce::XmlElement& element, const char* name, int fallback)
{
    // Sizes are kept within 0..maxSide: a negative width becomes 0.
    return juce::jlimit (0, layout::maxSide, readIntAttribute (element, name, fallback));
}

// The fifteen colours a control may carry, in the order they are applied. Each is
// stored under the decimal value of its identifier plus 100.
const int colourIds[] = {
    juce::Slider::rotarySliderOutlineColourId,
    juce::Slider::rotarySliderFillColourId,
    juce::TextButton::buttonColourId,
    juce::TextButton::buttonOnColourId,
    juce::Label::textColourId,
    juce::MidiKeyboardComponent::whiteNoteColourId,
    juce::MidiKeyboardComponent::blackNoteColourId,
    juce::MidiKeyboardComponent::mouseOverKeyOverlayColourId,
    juce::MidiKeyboardComponent::keyDownOverlayColourId,
    juce::MidiKeyboardComponent::keySeparatorLineColourId,
    juce::ComboBox::textColourId,
    juce::ComboBox::outlineColourId,
    juce::ComboBox::buttonColourId,
    juce::ComboBox::arrowColourId,
    juce::ComboBox::backgroundColourId,
};
static_assert (std::size (colourIds) == 15);

juce::uint32 readBigEndian32 (const juce::uint8* p)
{
    return ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | p[3];
}

int readBigEndian16 (const juce::uint8* p)
{
    return (p[0] << 8) | p[1];
}
int readLittleEndian16 (const juce::uint8* p)
{
    return p[0] | (p[1] << 8);
}

bool readPngSize (const juce::uint8* d, size_t size, int& width, int& height)
{
    static const juce::uint8 signature[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // The width and height sit at fixed offsets 16 and 20 of the IHDR chunk that must follow the
    // signature, so 24 bytes are enough.
    if (size < 24 || std::memcmp (d, signature, sizeof (signature)) != 0 || std::memcmp (d + 12, "IHDR", 4) != 0)
        return false;
    const auto w = readBigEndian32 (d + 16), h = readBigEndian32 (d + 20);
    // The size fields are 32-bit unsigned, and values that would not fit an int are refused.
    if (w > (juce::uint32) std::numeric_limits<int>::max() || h > (juce::uint32) std::numeric_limits<int>::max())
        return false;
    width = (int) w;
    height = (int) h;
    return true;
}

bool readJpegSize (const juce::uint8* d, size_t size, int& width, int& height)
{
    if (size < 4 || d[0] != 0xff || d[1] != 0xd8)
        return false;
    size_t pos = 2;
    while (pos + 4 <= size)
    {
        if (d[pos] != 0xff)
            return false;
        const int marker = d[pos + 1];
        if (marker == 0xff)
        {
            ++pos; // fill byte
            continue;
        }
        // Standalone markers carry no length field, so only the two marker bytes are skipped.
        if (marker == 0xd8 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
        {
            pos += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker, so the next marker starts at pos
        // + 2 + length.
        const size_t length = (size_t) readBigEndian16 (d + pos + 2);
        if (length < 2)
            return false;
        // The frame headers among 0xc0..0xcf. In a frame header, height and width follow the
        // length and a precision byte, at pos + 5 and pos + 7, which is why pos + 9 bytes must be
        // present.
        const bool startOfFrame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (startOfFrame)
        {
            if (pos + 9 > size)
                return false;
            height = readBigEndian16 (d + pos + 5);
            width = readBigEndian16 (d + pos + 7);
            return true;
        }
        if (marker == 0xd9 || marker == 0xda)
            return false; // image data or the end before any frame header
        pos += 2 + length;
    }
    return false;
}

// GIF pictures are allocated at the size of their first image descriptor, so that is
// the one that counts (the logical screen must be sane too).
bool readGifSize (const juce::uint8* d, size_t size, int& width, int& height)
{
    if (size < 13 || (std::memcmp (d, "GIF87a", 6) != 0 && std::memcmp (d, "GIF89a", 6) != 0))
        return false;
    // Byte 10 is the packed field. When its top bit is set, a global colour table of 3 × 2^(n+1)
    // bytes follows the 13-byte header; n = 7 gives 768 bytes.
    int screenW = readLittleEndian16 (d + 6), screenH = readLittleEndian16 (d + 8);
    size_t pos = 13;
    if ((d[10] & 0x80) != 0)
        pos += 3u * (size_t) (2 << (d[10] & 7));
    while (pos < size)
    {
        const int block = d[pos];
        if (block == 0x2c)
        {
            if (pos + 9 > size)
                return false;
            // Width and height are read at offsets 5 and 7 of the image descriptor, after its
            // introducer and position fields.
            width = std::max (screenW, readLittleEndian16 (d + pos + 5));
            height = std::max (screenH, readLittleEndian16 (d + pos + 7));
            return true;
        }
        // Anything but an extension block, or one too short for its label, ends the walk without a
        // size.
        if (block != 0x21 || pos + 2 > size)
            return false;
        pos += 2; // introducer and label, then sub-blocks until an empty one
        while (pos < size && d[pos] != 0)
            pos += 1u + d[pos];
        ++pos;
    }
    return false;
}

void setImageProperties (juce::Image& image, const juce::String& path, bool doubleResolution)
{
    if (auto* properties = image.getProperties())
    {
        // The element's tag name becomes the picture's "path"; imageId reads it back as the
        // picture's number.
        properties->set ("path", path);
        properties->set ("2x", doubleResolution);
    }
}

int imageId (const juce::Image& image)
{
    if (auto* properties = image.getProperties())
        return layout::readInteger (properties->getWithDefault ("path", {}).toString());
    return 0;
}
} // namespace

// ------------------------------------------------------------------------------------
namespace layout
{
int readInteger (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (p.isWhitespace())
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }
    juce::int64 value = 0;
    while (p.isDigit())
    {
        value = value * 10 + (*p - '0');
        // Saturating at one past INT_MAX keeps "-2147483648" exact. Larger magnitudes clamp to
        // INT_MIN or INT_MAX instead of overflowing.
        if (value > (juce::int64) std::numeric_limits<int>::max() + 1)
            value = (juce::int64) std::numeric_limits<int>::max() + 1;
        ++p;
    }
    if (negative)
        value = -value;
    return (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                               (juce::int64) std::numeric_limits<int>::max(), value);
}

juce::Point<int> readRange (const juce::String& text)
{
    const int comma = text.indexOfChar (',');
    // "21,108" gives (21, 108). Text without a comma gives its number and 0, so "36" gives (36,
    // 0).
    if (comma < 0)
        return {readInteger (text), 0};
    return {readInteger (text.substring (0, comma)), readInteger (text.substring (comma + 1))};
}

bool decodeBase64 (const juce::String& text, juce::MemoryBlock& bytes)
{
    const int dot = text.indexOfChar ('.');
    if (dot < 0)
        return false;
    const auto announced = text.substring (0, dot).trim();
    // The text must be "<byte count>.<characters>", the form fromBase64Encoding reads, with a
    // plain decimal count.
    if (announced.isEmpty() || !announced.containsOnly ("0123456789"))
        return false;

    // Count the characters the decoder will consume (its alphabet spans '+' .. 'z').
    juce::int64 characters = 0;
    for (auto p = text.getCharPointer() + (dot + 1); !p.isEmpty(); ++p)
        if (*p >= '+' && *p < '+' + 80)
            ++characters;

    // More than twelve digits is refused before the count is read as a number.
    if (announced.length() > 12)
        return false;
    const juce::int64 count = announced.getLargeIntValue();
    // Each counted character carries 6 bits. An announced size beyond what the characters can
    // hold, such as 100 bytes over 8 characters (at most 6), is refused before anything is decoded
    // or allocated.
    if (count > characters * 6 / 8)
        return false;

    return bytes.fromBase64Encoding (text);
}

bool readImageSize (const void* data, size_t size, int& width, int& height)
{
    if (data == nullptr)
        return false;
    const auto* d = static_cast<const juce::uint8*> (data);
    // The formats are tried in this order; the first that recognises the header sets the size.
    return readPngSize (d, size, width, height) || readJpegSize (d, size, width, height) || readGifSize (d, size, width, height);
}

juce::Image decodeImage (const juce::String& text)
{
    juce::MemoryBlock bytes;
    // A text that fails the base64 checks gives an invalid image, which the worker skips.
    if (!decodeBase64 (text, bytes))
        return {};
    return decodeImageBytes (bytes.getData(), bytes.getSize());
}

std::unique_ptr<juce::XmlElement> parse (const juce::String& text)
{
    // JUCE's parser skips processing instructions ("<?...?>") where it skips white
    // space, but inside an element it then rolls back to before one when text follows
    // it, and reads it again for ever: "<player> <?a?>b</player>" never returns (and
    // the loader thread parsing an instrument's layout would hang with it). They carry
    // nothing for a layout, so every one is replaced by a space before parsing (a space,
    // so that the text around one cannot join into a new one), the XML declaration
    // included (JUCE only skips that); one without its end takes the rest of the text.
    if (! text.contains ("<?"))
        return juce::XmlDocument::parse (text);
    juce::String withoutInstructions;
    withoutInstructions.preallocateBytes (text.getNumBytesAsUTF8());
    int position = 0;
    for (;;)
    {
        // Each instruction is cut from "<?" through "?>" and a space put in its place: "a<?x?>b"
        // becomes "a b".
        const int start = text.indexOf (position, "<?");
        if (start < 0)
        {
            withoutInstructions += text.substring (position);
            break;
        }
        withoutInstructions += text.substring (position, start);
        withoutInstructions += " ";
        const int end = text.indexOf (start + 2, "?>");
        // Without a closing "?>", the space is the last thing kept and everything after the "<?"
        // is dropped.
        if (end < 0)
            break;
        position = end + 2;
    }
    return juce::XmlDocument::parse (withoutInstructions);
}

// The item lists for a combo box's binding number. The items get IDs from 1 upward, in this order.
// Unlisted numbers give an empty box.
juce::StringArray comboItems (int binding)
{
    switch (binding)
    {
        case 1:
            return {"Low", "Mid", "High"};
        case 2:
            return {"Normal", "Weak", "Strong"};
        case 3:
            return {"Poly", "Mono", "Legato"};
        case 4:
            return {"Triangle", "Sin", "Saw", "Square", "Exponent"};
        case 5:
            return {"None", "Pitch", "Expression", "Pan"};
        case 6:
            return {"None", "Mod Wheel", "After Touch", "Velocity"};
        case 7:
            return {"None", "Low Pass", "High Pass"};
        case 100:
            return {"Always", "Channel", "Note", "Controller", "Program", "Manual"};
        case 101:
            return {"Stack", "Round Robin", "Random Robin", "Total Random"};
        case 102:
        {
            // Binding 102 lists the channels "1" to "16".
            juce::StringArray channels;
            for (int i = 1; i <= 16; ++i)
                channels.add (juce::String (i));
            return channels;
        }
        case 200:
        // Bindings 200 and 201 share one list of note lengths.
        case 201:
            return {"Use time", "1/1", "1/2", "1/4", "1/8", "1/16", "1/32", "1/64",
                    "1/2 Triplet (1/3)", "1/4 Triplet (1/6)", "1/8 Triplet (1/12)",
                    "1/16 Triplet (1/24)", "1/32 Triplet (1/48)", "1/64 Triplet (1/96)"};
        default:
            return {};
    }
}
} // namespace layout

// ------------------------------------------------------------------------------------
CPlayerGUI::CPlayerGUI (KInstrument* instrumentToShow, CPlayerGUIDelegate* owner)
    : juce::Thread ("Kelvory Sound Host GUI Thread")
    , instrument (instrumentToShow)
    , editor (owner)
{
    // The editor hears every key the panel's keyboards press.
    if (editor != nullptr)
        keyboardState.addListener (editor);
    // Slider::backgroundColourId holds the panel colour on this component. It starts at the
    // default grey and is replaced once a layout is built.
    setColour (juce::Slider::backgroundColourId, defaultPanelColour);
    setOpaque (true);
}

CPlayerGUI::~CPlayerGUI()
{
    // Cancelling first keeps handleAsyncUpdate from running on a half-destroyed panel. The worker
    // is stopped before `images`, which it writes, is cleared.
    cancelPendingUpdate();
    stopWorker();
    clearControls();
    images.clear();
    layoutCopy.reset();
    onLoaded = nullptr;
    if (editor != nullptr)
        keyboardState.removeListener (editor);
}

void CPlayerGUI::stopWorker()
{
    signalThreadShouldExit();
    notify();
    // Decoding one picture is bounded by the size limit, so the worker always ends;
    // after the usual grace period we still wait for it rather than touch `images`
    // while it may write them.
    if (!waitForThreadToExit (stopTimeoutMs))
        waitForThreadToExit (-1);
}

void CPlayerGUI::clearControls()
{
    // Children are detached before they are deleted. The per-kind lists point at the same
    // controls, so they are emptied together.
    for (int i = getNumChildComponents(); --i >= 0;)
        removeChildComponent (i);
    controls.clear();
    keyboards.clear();
    labels.clear();
    knobs.clear();
    comboBoxes.clear();
    buttons.clear();
    faders.clear();
    meters.clear();
}

void CPlayerGUI::loadLayout (const juce::XmlElement* layout, const juce::Image& newBackground, std::function<void()> callback)
{
    // Any update still queued for an earlier layout is cancelled, and its worker stopped, before
    // anything is replaced.
    cancelPendingUpdate();
    stopWorker();
    // A run or update already under way from before compares its generation with this one and does
    // not finish the new panel.
    ++generation;

    clearControls();
    images.clear();
    layoutCopy.reset();
    onLoaded = nullptr;
    isBuilding = false;

    // A null layout leaves an empty panel with no callback.
    if (layout == nullptr)
        return;

    // The worker and the later update read this copy, so they do not depend on the caller's
    // element staying alive.
    layoutCopy = std::make_unique<juce::XmlElement> (*layout);
    // Without "width" or "height" attributes the panel is 600 × 250.
    setSize (readSide (*layoutCopy, "width", 600), readSide (*layoutCopy, "height", 250));
    background = newBackground;
    doubleResolutionLayout = layoutCopy->getBoolAttribute ("2x", false);

    onLoaded = std::move (callback);
    isBuilding = true;
    startThread();
}

// ------------------------------------------------------------------------------------
void CPlayerGUI::run()
{
    // Runs on the worker thread. loadLayout replaces layoutCopy only after stopping this thread,
    // so reading the copy here needs no lock.
    const int startGeneration = generation.load();
    const auto* root = layoutCopy.get();

    if (isPlayerRoot (root))
    {
        for (auto* section : root->getChildIterator())
        {
            if (!hasTag (*section, "images"))
                continue;
            for (auto* element : section->getChildIterator())
            {
                if (!element->isTextElement() && element->getTagName().isNotEmpty())
                {
                    auto image = layout::decodeImage (element->getAllSubText());
                    // Checked after each picture, so a stop request waits for at most one decode.
                    if (threadShouldExit())
                        return;
                    if (image.isValid())
                    {
                        setImageProperties (image, element->getTagName(), element->getBoolAttribute ("2x", false));
                        images.add (image);
                    }
                }
            }
        }

        // The built-in artwork is decoded once per process; doing it here keeps the
        // 100 x 6000 VU strip off the message thread.
        for (auto which : {BuiltInPicture::button, BuiltInPicture::fader, BuiltInPicture::meter, BuiltInPicture::vu})
            getBuiltInPicture (which);
    }

    // A stopped or superseded worker triggers nothing. Otherwise the update follows, and for a
    // root that is not "player" it returns at once.
    if (!threadShouldExit() && generation.load() == startGeneration)
        triggerAsyncUpdate();
}

void CPlayerGUI::handleAsyncUpdate()
{
    if (!isPlayerRoot (layoutCopy.get()))
        return;

    const int startGeneration = generation.load();
    website = layoutCopy->getStringAttribute ("website");

    for (auto* element : layoutCopy->getChildIterator())
    {
        if (element->isTextElement() || hasTag (*element, "images"))
            continue;
        auto control = createControl (*element);
        if (control == nullptr)
            continue;
        // Positions are kept within ±maxSide. Missing coordinates put the control at 0, and
        // missing sizes make it 50 × 50.
        control->setBounds (juce::jlimit (-layout::maxSide, layout::maxSide, readIntAttribute (*element, "x", 0)),
                            juce::jlimit (-layout::maxSide, layout::maxSide, readIntAttribute (*element, "y", 0)),
                            readSide (*element, "width", 50),
                            readSide (*element, "height", 50));
        applyAttributes (*control, *element);
        addAndMakeVisible (control.get());
        controls.add (control.release());
        if (threadShouldExit())
            break;
    }

    const auto colour = panelColour();
    setColour (juce::Slider::backgroundColourId, colour);
    // A panel colour with any alpha also becomes the pop-up menus' highlight, with a contrasting
    // text colour. The colour is set on the default look-and-feel, so it reaches every menu in the
    // process.
    if (colour.getAlpha() != 0)
    {
        auto& defaultLook = juce::LookAndFeel::getDefaultLookAndFeel();
        defaultLook.setColour (juce::PopupMenu::highlightedBackgroundColourId, colour);
        defaultLook.setColour (juce::PopupMenu::highlightedTextColourId, colour.contrasting (1.0f));
    }

    if (!threadShouldExit() && generation.load() == startGeneration)
    {
        // The callback is copied before it runs, so a loadLayout started from inside it, which
        // clears onLoaded, cannot destroy the function while it runs.
        auto callback = onLoaded;
        layoutCopy.reset();
        // The layout copy is no longer needed. Pictures no control refers to are dropped now that
        // every control exists.
        purgeUnusedImages();
        repaint();
        // Cleared before the callback, so the callback already sees the panel as built.
        isBuilding = false;
        if (callback)
            callback();
    }
}

juce::Colour CPlayerGUI::panelColour() const
{
    // A set theme colour wins over the instrument's record, and the default grey is used only when
    // there is no instrument.
    if (themeColour.has_value())
        return *themeColour;
    return instrument != nullptr ? juce::Colour ((juce::uint32) instrument->record.themeColour) : defaultPanelColour;
}

std::unique_ptr<juce::Component> CPlayerGUI::createControl (const juce::XmlElement& element)
{
    // Attribute "1" is the control's picture number; -1 means none. pictureOr falls back to the
    // built-in artwork when that picture was not decoded.
    const int id = readIntAttribute (element, "1", -1);
    auto pictureOr = [this, id] (BuiltInPicture fallback)
    {
        auto picture = getImage (id);
        return picture.isValid() ? picture : getBuiltInPicture (fallback);
    };

    if (hasTag (element, "Label"))
    {
        auto label = std::make_unique<juce::Label>();
        if (editor != nullptr)
            if (auto* listener = editor->getLabelMouseListener())
                label->addMouseListener (listener, false);
        labels.add (label.get());
        return label;
    }
    if (hasTag (element, "keyboard"))
    {
        auto keyboard = std::make_unique<CPlayerKeyboard> (keyboardState);
        keyboard->setScrollButtonsVisible (false);
        keyboards.add (keyboard.get());
        return keyboard;
    }
    if (hasTag (element, "knob"))
    {
        std::unique_ptr<juce::Slider> knob;
        // Without a picture number the knob is a plain rotary slider. With one, it is a film strip
        // given the decoded picture, which may be invalid, since knobs get no built-in fallback.
        if (id == -1)
        {
            knob = std::make_unique<juce::Slider>();
        }
        else
        {
            auto filmStrip = std::make_unique<CKnob>();
            filmStrip->setImage (getImage (id));
            knob = std::move (filmStrip);
        }
        knob->setSliderStyle (juce::Slider::RotaryVerticalDrag);
        knob->setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
        // Every knob sends a continuous 0..1 value, whatever it controls.
        knob->setRange (0.0, 1.0, 0.0);
        if (editor != nullptr)
            knob->addListener (editor);
        if (id == -1)
            knob->getProperties().remove ("1");
        else
            knob->getProperties().set ("1", id);
        knobs.add (knob.get());
        return knob;
    }
    if (hasTag (element, "Combo"))
    {
        auto combo = std::make_unique<juce::ComboBox> (juce::String());
        combo->setBounds (0, 0, 100, 20);
        // Applied here only to read the binding and fill the items. handleAsyncUpdate applies the
        // attributes again with the real bounds.
        applyAttributes (*combo, element); // only its binding matters here
        const auto binding = getBinding (*combo);
        if (binding.isInt())
            combo->addItemList (layout::comboItems ((int) binding), 1);
        if (editor != nullptr)
            combo->addListener (editor);
        comboBoxes.add (combo.get());
        return combo;
    }
    if (hasTag (element, "Button"))
    {
        std::unique_ptr<juce::Button> button;
        if (id == -1)
        {
            button = std::make_unique<juce::TextButton>();
            button->getProperties().remove ("1");
        }
        else
        {
            auto imageButton = std::make_unique<juce::ImageButton> ("button");
            const auto picture = pictureOr (BuiltInPicture::button);
            // The picture's left half is the normal state and its right half the pressed state.
            // With an odd width the right half gets the extra column: 101 splits into 50 and 51.
            const int half = picture.getWidth() / 2;
            const auto normal = picture.getClippedImage ({0, 0, half, picture.getHeight()});
            const auto pressed = picture.getClippedImage ({half, 0, picture.getWidth() - half, picture.getHeight()});
            imageButton->setImages (false, true, true,
                                    normal, 1.0f, juce::Colours::transparentBlack,
                                    juce::Image(), 1.0f, juce::Colours::transparentBlack,
                                    pressed, 1.0f, juce::Colours::transparentBlack, 0.0f);
            imageButton->getProperties().set ("1", id);
            button = std::move (imageButton);
        }
        if (editor != nullptr)
            button->addListener (editor);
        buttons.add (button.get());
        return button;
    }
    if (hasTag (element, "fader"))
    {
        auto fader = std::make_unique<RFader>();
        fader->setImage (pictureOr (BuiltInPicture::fader));
        fader->setDelegate (editor);
        // Faders and meters store their number even when it is -1, so purgeUnusedImages also
        // collects -1.
        fader->getProperties().set ("1", id);
        faders.add (fader.get());
        return fader;
    }
    if (hasTag (element, "meter"))
    {
        auto meter = std::make_unique<RLevelMeter> (pictureOr (BuiltInPicture::meter));
        meter->getProperties().set ("1", id);
        meters.add (meter.get());
        return meter;
    }
    if (hasTag (element, "vu"))
    {
        auto meter = std::make_unique<RVUMeter> (pictureOr (BuiltInPicture::vu));
        meter->getProperties().set ("1", id);
        meters.add (meter.get());
        return meter;
    }
    // Unknown tags give no control, and the element is skipped.
    return nullptr;
}

void CPlayerGUI::applyAttributes (juce::Component& control, const juce::XmlElement& element)
{
    // Every attribute read here is also stored under its own name in the control's properties,
    // where the lookups below and purgeUnusedImages find it.
    auto& stored = control.getProperties();
    auto* label = dynamic_cast<juce::Label*> (&control);
    auto* keyboard = dynamic_cast<CPlayerKeyboard*> (&control);
    auto* button = dynamic_cast<juce::Button*> (&control);
    auto* meter = dynamic_cast<RLevelMeter*> (&control);
    auto* fader = dynamic_cast<RFader*> (&control);

    // "5" justification, labels only.
    if (label != nullptr)
    {
        const int justification = readIntAttribute (element, "5", 0);
        stored.set ("5", justification);
        if (label->getJustificationType().getFlags() != justification)
        {
            label->setJustificationType (juce::Justification (justification));
            label->repaint();
        }
    }

    // "6" and "7": typeface name and height.
    {
        const auto name = element.getStringAttribute ("6", "<Sans-Serif>");
        double height = element.getDoubleAttribute ("7", 12.0);
        // A non-finite height becomes 12, and any height is kept within 0.1..10000. An empty
        // typeface name means the default sans-serif font.
        if (!std::isfinite (height))
            height = 12.0;
        height = juce::jlimit (0.1, 10000.0, height);
        stored.set ("6", name);
        stored.set ("7", height);
        if (label != nullptr)
        {
            const auto typeface = name.isEmpty() ? juce::Font::getDefaultSansSerifFontName() : name;
            label->setFont (juce::Font (typeface, "Regular", (float) height));
        }
    }

    // "4": a keyboard's note range or a meter's bounds in decibels.
    {
        const auto text = element.getStringAttribute ("4");
        if (text.isNotEmpty())
        {
            stored.set ("4", text);
            const auto range = layout::readRange (text);
            if (keyboard != nullptr)
            {
                // The ends are sorted and clamped: "108,21" gives 21..108, and "36" gives 0..36.
                const int low = juce::jlimit (0, 127, std::min (range.x, range.y));
                const int high = juce::jlimit (0, 127, std::max (range.x, range.y));
                keyboard->setAvailableRange (low, high);
            }
            else if (meter != nullptr)
            {
                // A meter takes the two numbers as they are, with no sorting or clamping.
                meter->setLowerBound ((float) range.x);
                meter->setUpperBound ((float) range.y);
            }
        }
    }

    // "10": a note button's note; 0 (or no number) means middle C.
    if (button != nullptr)
    {
        const auto text = element.getStringAttribute ("10");
        if (text.isNotEmpty())
        {
            const int note = layout::readInteger (text);
            // The note is stored only when the attribute is present; without it, getNote returns
            // 0.
            stored.set ("10", note == 0 ? 60 : note);
        }
    }

    // The fifteen colours.
    for (const int colourId : colourIds)
    {
        const auto text = element.getStringAttribute (juce::String (colourId + 100));
        if (text.isEmpty())
            continue;
        const auto argb = (juce::uint32) text.getHexValue32();
        // The colour is stored back in the hex form toHexString gives, whatever form the layout
        // wrote.
        stored.set (juce::String (colourId + 100), juce::String::toHexString ((int) argb));
        control.setColour (colourId, juce::Colour (argb));
    }

    // "8": caption or label text.
    {
        const auto text = element.getStringAttribute ("8");
        // Stored even when empty, so an absent caption clears the text.
        stored.set ("8", text);
        if (button != nullptr)
            button->setButtonText (text);
        else if (label != nullptr)
            label->setText (text, juce::dontSendNotification);
    }

    // "3": the flag each kind reads its own way.
    {
        const bool flag = element.getBoolAttribute ("3", false);
        stored.set ("3", flag);
        if (button != nullptr)
            button->setClickingTogglesState (flag);
        else if (keyboard != nullptr)
            keyboard->setShowOctaveLabels (flag);
        else if (meter != nullptr)
            meter->setLamp (flag);
        else if (fader != nullptr)
            fader->setVertical (!flag);
    }

    // "2" and "9": the binding and the target groups.
    if (element.hasAttribute ("2"))
    {
        const auto text = element.getStringAttribute ("2");
        // readInteger decides the form: "12" is stored as the number 12, "abc" as the number 0,
        // and "-3" stays the text "-3".
        const int binding = layout::readInteger (text);
        if (binding >= 0)
        {
            stored.set ("2", binding);
            if (keyboard != nullptr && binding != keyboard->getMidiChannel())
                keyboard->setMidiChannel (juce::jlimit (1, 16, binding));
        }
        else
        {
            stored.set ("2", text);
        }
    }
    {
        const auto targets = element.getStringAttribute ("9", "-1");
        // The default "-1" is not stored, and getTargets gives "-1" back for such controls.
        if (targets != "-1")
            stored.set ("9", targets);
    }

    // "11": the frame count of a film strip.
    {
        // Only a non-zero frame count is stored and passed to a VU meter or a film-strip knob.
        const int count = readIntAttribute (element, "11", 0);
        if (count != 0)
        {
            stored.set ("11", count);
            if (auto* vu = dynamic_cast<RVUMeter*> (&control))
                vu->setFrameCount (count);
            else if (auto* knob = dynamic_cast<CKnob*> (&control))
                knob->setFrameCount (count);
        }
    }
}

// ------------------------------------------------------------------------------------
juce::Image CPlayerGUI::getImage (int id) const
{
    // A linear search: the first picture with this number is returned, or an invalid image when
    // there is none.
    for (const auto& image : images)
        if (imageId (image) == id)
            return image;
    return {};
}

void CPlayerGUI::purgeUnusedImages()
{
    juce::SortedSet<int> used;
    auto collect = [&used] (const juce::Component* control)
    {
        if (const auto* id = control->getProperties().getVarPointer ("1"))
            used.add (layout::readInteger (id->toString()));
    };
    // Only knobs, buttons, meters and faders refer to pictures, so they are the only controls
    // searched.
    for (auto* c : knobs)
        collect (c);
    for (auto* c : buttons)
        collect (c);
    for (auto* c : meters)
        collect (c);
    for (auto* c : faders)
        collect (c);

    // Walking backwards keeps the remaining indices valid as pictures are removed.
    for (int i = images.size(); --i >= 0;)
        if (!used.contains (imageId (images.getReference (i))))
            images.remove (i);
}

void CPlayerGUI::paint (juce::Graphics& g)
{
    // The panel is opaque: an instrument colour with alpha still covers every pixel.
    g.fillAll (defaultPanelColour);
    g.fillAll (panelColour());
    if (background.isValid())
        g.drawImage (background, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit, false);
}

// ------------------------------------------------------------------------------------
juce::var CPlayerGUI::getBinding (const juce::Component& control)
{
    return control.getProperties().getWithDefault ("2", juce::var());
}

juce::String CPlayerGUI::getTargets (const juce::Component& control)
{
    return control.getProperties().getWithDefault ("9", "-1").toString();
}

int CPlayerGUI::getNote (const juce::Component& control)
{
    // A control without attribute "10" gives 0.
    return (int) control.getProperties().getWithDefault ("10", 0);
}

juce::Array<juce::Component*> CPlayerGUI::findControls (const juce::var& binding) const
{
    juce::Array<juce::Component*> found;
    for (auto* control : controls)
    {
        const auto own = getBinding (*control);
        if (own.isVoid())
            continue;
        // A text binding matches only the same text, and numbers match by value. So the number 5
        // finds controls stored with 5, while "-3" finds only controls whose binding is the text
        // "-3".
        const bool same = own.isString() || binding.isString() ? own.isString() && binding.isString() && own.toString() == binding.toString()
                                                               : (int) own == (int) binding;
        if (same)
            found.add (control);
    }
    return found;
}
