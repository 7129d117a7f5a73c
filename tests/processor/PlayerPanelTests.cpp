// The player panel and its controls, headless: layouts are built through the real
// worker thread and message loop, and picture-based controls are checked by the
// pixels they draw.

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include "CBuiltInPictures.h"
#include "CKnob.h"
#include "CLoadingComponent.h"
#include "CLookAndFeel.h"
#include "CPlayerGUI.h"
#include "KInstrument.h"
#include "RLevelMeter.h"

#include <functional>

namespace
{
// ------------------------------------------------------------------------------------
// Fixtures made at test time.

juce::Colour frameColour (int i)
{
    return juce::Colour ((juce::uint8) (i * 4), (juce::uint8) (255 - i * 4), (juce::uint8) 90);
}

// A film strip whose frames are solid, distinct colours.
juce::Image makeStrip (int frameW, int frameH, int frames, bool vertical)
{
    // A vertical strip is one frame wide and stacks the frames top to bottom; a horizontal one
    // lays them left to right. The image starts cleared, so any pixel outside a frame stays
    // transparent. Sixty 40 x 40 frames stacked vertically give the 40 x 2400 strip used by the
    // knob tests.
    juce::Image strip (juce::Image::ARGB, vertical ? frameW : frameW * frames, vertical ? frameH * frames : frameH, true);
    juce::Graphics g (strip);
    for (int i = 0; i < frames; ++i)
    {
        // Each frame index gets its own colour. Red rises by 4 and green falls by 4 per frame,
        // with blue fixed at 90, so indexes 0 to 63 stay distinct; frame 59, for example, is (236,
        // 19, 90). The knob and VU tests read one pixel and compare it with the colour of the
        // frame they expect.
        g.setColour (frameColour (i));
        g.fillRect (vertical ? 0 : i * frameW, vertical ? i * frameH : 0, frameW, frameH);
    }
    return strip;
}

juce::Image makeSolid (int w, int h, juce::Colour colour)
{
    juce::Image image (juce::Image::ARGB, w, h, true);
    image.clear (image.getBounds(), colour);
    return image;
}

juce::Image markDoubleResolution (juce::Image image)
{
    // The "2x" property marks a picture drawn at double resolution. The knob, fader and meter
    // tests expect a control given such a picture to take half its pixel size; a 30 x 34 picture,
    // for example, makes a 15 x 17 fader handle.
    image.getProperties()->set ("2x", true);
    return image;
}

juce::MemoryBlock pngBytes (const juce::Image& image)
{
    juce::MemoryOutputStream stream;
    juce::PNGImageFormat().writeImageToStream (image, stream);
    return stream.getMemoryBlock();
}

juce::String base64Png (const juce::Image& image)
{
    // toBase64Encoding writes JUCE's "size.characters" form. That is the form layout::decodeBase64
    // accepts and the text that the layouts' image tags carry.
    return pngBytes (image).toBase64Encoding();
}

// A PNG whose header announces the given size; only the header is real.
juce::String announcedPng (juce::uint32 width, juce::uint32 height)
{
    // A real 4 x 4 PNG supplies a valid signature and header, and only its size fields are
    // overwritten afterwards. Its pixel data stays tiny, so only a check of the announced size can
    // refuse these pictures.
    juce::MemoryBlock block = pngBytes (makeSolid (4, 4, juce::Colours::red));
    auto* d = static_cast<juce::uint8*> (block.getData());
    for (int i = 0; i < 4; ++i)
    {
        // In a PNG, bytes 16 to 19 hold the header's width and bytes 20 to 23 its height, most
        // significant byte first. Shifting by 24, 16, 8 and then 0 writes each 32-bit value in
        // that order.
        d[16 + i] = (juce::uint8) (width >> (24 - 8 * i));
        d[20 + i] = (juce::uint8) (height >> (24 - 8 * i));
    }
    return block.toBase64Encoding();
}

// A 2 x 2 GIF with a four-colour table (red, green, blue, white) whose LZW data are the
// given (code, bits) pairs.
juce::MemoryBlock makeGif (std::initializer_list<std::pair<int, int>> codes)
{
    juce::MemoryOutputStream out;
    out.write ("GIF89a", 6);
    const juce::uint8 screen[] = {2, 0, 2, 0, 0x81, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    out.write (screen, sizeof (screen));
    const juce::uint8 image[] = {0x2c, 0, 0, 0, 0, 2, 0, 2, 0, 0, 2};
    out.write (image, sizeof (image));
    // The LZW codes are packed least significant bit first, one after another with no padding
    // between them. A zero byte is appended whenever the running bit position reaches a byte not
    // yet in the block.
    juce::MemoryBlock bits;
    size_t bit = 0;
    for (auto [code, width] : codes)
        for (int i = 0; i < width; ++i, ++bit)
        {
            if (bits.getSize() <= bit / 8)
                bits.append ("\0", 1);
            // Bit i of the current code lands at overall position bit, which is byte bit / 8 and
            // bit bit % 8 within that byte. For example, the 3-bit code 4 written at position 0
            // sets only bit 2 of the first byte.
            if ((code >> i) & 1)
                bits[bit / 8] = (char) (bits[bit / 8] | (1 << (bit % 8)));
        }
    // The packed codes go out as one data sub-block headed by its byte length, so a code list must
    // pack into at most 255 bytes. The zero byte then closes the sub-blocks, and 0x3b ends the
    // GIF.
    out.writeByte ((char) bits.getSize());
    out.write (bits.getData(), bits.getSize());
    out.writeByte (0);
    out.writeByte (0x3b);
    return out.getMemoryBlock();
}

juce::Colour pixelOf (juce::Component& c, int x, int y)
{
    // The snapshot is taken without children at scale 1, so its pixel coordinates match the
    // component's own. Areas the component does not paint come back with alpha 0, which several
    // tests check.
    const auto snapshot = c.createComponentSnapshot (c.getLocalBounds(), false, 1.0f);
    return snapshot.getPixelAt (x, y);
}

void expectColourNear (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    // Channels are compared one by one with a tolerance that absorbs rounding from premultiplied
    // alpha, JPEG compression and antialiased edges.
    EXPECT_NEAR (actual.getRed(), expected.getRed(), tolerance);
    EXPECT_NEAR (actual.getGreen(), expected.getGreen(), tolerance);
    EXPECT_NEAR (actual.getBlue(), expected.getBlue(), tolerance);
    EXPECT_NEAR (actual.getAlpha(), expected.getAlpha(), tolerance);
}

// Records what the panel's controls report, as the editor will.
struct RecordingEditor : public CPlayerGUIDelegate
{
    void sliderValueChanged (juce::Slider*) override { ++sliderChanges; }
    void buttonClicked (juce::Button*) override { ++buttonClicks; }
    void comboBoxChanged (juce::ComboBox*) override { ++comboChanges; }
    // Every fader report is kept in order with its finished flag. Tests can then tell a change
    // reported as finished (true) from one reported mid-gesture (false).
    void faderValueChanged (RFader*, bool finished) override { faderReports.add (finished); }
    // Only the note number is recorded; the channel and velocity are not checked by any test.
    void handleNoteOn (juce::MidiKeyboardState*, int, int note, float) override { notesOn.add (note); }
    void handleNoteOff (juce::MidiKeyboardState*, int, int, float) override {}
    // The panel's labels report mouse events to this listener. A plain juce::MouseListener ignores
    // them, which is all these tests need.
    juce::MouseListener* getLabelMouseListener() override { return &labelMouse; }

    int sliderChanges = 0, buttonClicks = 0, comboChanges = 0;
    juce::Array<bool> faderReports;
    juce::Array<int> notesOn;
    juce::MouseListener labelMouse;
};

class PlayerPanelTest : public ::testing::Test
{
protected:
    // One GUI initialiser lives for the whole suite, providing the message manager that
    // loadLayout's callbacks and pumpUntil's dispatch loop rely on. It is released after the last
    // test.
    static void SetUpTestSuite() { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { gui.reset(); }

    static bool pumpUntil (const std::function<bool()>& done, int timeoutMs = 10000)
    {
        // The message loop runs in 5 ms slices until done returns true, and the function gives
        // false once timeoutMs has passed. Tests also pass a predicate that is always false,
        // simply to let queued messages and stale builds run for a fixed time.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (!done())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return true;
    }

    // Builds `text` into the panel and waits for the build's callback.
    bool build (CPlayerGUI& panel, const juce::String& text, const juce::Image& background = {})
    {
        // Text that fails to parse returns false at once and never reaches the panel. The callback
        // sets loaded through a reference, and the wait below ends when it does or after the
        // default 10 seconds.
        auto xml = layout::parse (text);
        if (xml == nullptr)
            return false;
        bool loaded = false;
        panel.loadLayout (xml.get(), background, [&loaded]
                          { loaded = true; });
        return pumpUntil ([&loaded]
                          { return loaded; });
    }

    static juce::String player (const juce::String& body, const juce::String& rootAttributes = {})
    {
        // rootAttributes is spliced verbatim into the opening tag, so callers pass already-quoted
        // pairs such as width="300".
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<player " + rootAttributes + ">" + body + "</player>";
    }

    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

// ------------------------------------------------------------------------------------
TEST (LayoutValues, IntegersRangesAndBase64)
{
    struct Case
    {
        const char* text;
        int expected;
    } cases[] = {{"12", 12}, {"  -7x", -7}, {"+5", 5}, {"abc", 0}, {"", 0}, {"-", 0}, {"36,95", 36}, {"99999999999", std::numeric_limits<int>::max()}, {"-99999999999", std::numeric_limits<int>::min()}};
    // readInteger skips leading spaces, honours a sign and reads digits up to the first non-digit,
    // so "36,95" gives 36. Text with no digits gives 0, and values beyond the int range saturate
    // to its limits instead of wrapping.
    for (const auto& c : cases)
        EXPECT_EQ (layout::readInteger (c.text), c.expected) << c.text;

    // readRange takes the first two integers of a comma-separated list; a third one is ignored.
    EXPECT_EQ (layout::readRange ("36,95"), juce::Point<int> (36, 95));
    EXPECT_EQ (layout::readRange ("-40, 6,7"), juce::Point<int> (-40, 6));

    juce::MemoryBlock bytes;
    const juce::MemoryBlock original ("hearth", 6);
    // The round trip goes through JUCE's "size.characters" form. Each bad input breaks that form
    // in a different way: no dot, a negative size, a size far beyond what four characters hold, a
    // size overflowing 64 bits, an empty size, and a size that is not a number.
    EXPECT_TRUE (layout::decodeBase64 (original.toBase64Encoding(), bytes));
    EXPECT_EQ (bytes, original);
    for (const char* bad : {"no dot here", "-5.AAAA", "2000000000.AAAA", "99999999999999999999.AB", ".AAAA", "x.AAAA"})
        EXPECT_FALSE (layout::decodeBase64 (bad, bytes)) << bad;
}

TEST (LayoutValues, ImageHeadersAreCheckedBeforeDecoding)
{
    int w = 0, h = 0;
    const auto png = pngBytes (makeSolid (7, 3, juce::Colours::red));
    // readImageSize reads only the header's dimensions, here 7 x 3 from a PNG and then 9 x 5 from
    // a JPEG.
    ASSERT_TRUE (layout::readImageSize (png.getData(), png.getSize(), w, h));
    EXPECT_EQ (w, 7);
    EXPECT_EQ (h, 3);

    juce::MemoryOutputStream jpeg;
    juce::JPEGImageFormat().writeImageToStream (makeSolid (9, 5, juce::Colours::blue), jpeg);
    ASSERT_TRUE (layout::readImageSize (jpeg.getData(), jpeg.getDataSize(), w, h));
    EXPECT_EQ (w, 9);
    EXPECT_EQ (h, 5);

    // A GIF with a sane screen but a huge first image counts by the image.
    const juce::uint8 gif[] = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0, 0, 0,
                               0x2c, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0};
    // A small logical screen therefore cannot hide an oversized image from the size check that
    // runs before decoding.
    ASSERT_TRUE (layout::readImageSize (gif, sizeof (gif), w, h));
    EXPECT_EQ (w, 65535);

    const char junk[] = "this is no picture at all";
    // Text with no picture signature is refused. So is a real PNG cut to 10 bytes, which is too
    // short to reach its header.
    EXPECT_FALSE (layout::readImageSize (junk, sizeof (junk), w, h));
    EXPECT_FALSE (layout::readImageSize (png.getData(), 10, w, h));

    EXPECT_TRUE (layout::decodeImage (base64Png (makeSolid (7, 3, juce::Colours::red))).isValid());
    // decodeImage refuses pictures by their announced size before decoding. Both 100000 x 100000
    // and 2147483647 x 1 are turned away, although the data behind these headers is a 4 x 4
    // picture.
    EXPECT_FALSE (layout::decodeImage (announcedPng (100000, 100000)).isValid());
    EXPECT_FALSE (layout::decodeImage (announcedPng (0x7fffffff, 1)).isValid());
    EXPECT_FALSE (layout::decodeImage (juce::MemoryBlock (junk, sizeof (junk)).toBase64Encoding()).isValid());
    EXPECT_FALSE (layout::decodeImage ("not base64 at all").isValid());
}

TEST (LayoutValues, PicturesDecodeAndCorruptOnesAreRefused)
{
    // The fixed seed makes the noise the same on every run. Pixel (3, 4) is then set half
    // transparent, so the alpha round trip is checked at a partial value, with a tolerance of 3
    // for premultiplied rounding.
    juce::Image noise (juce::Image::ARGB, 64, 64, true);
    juce::Random random (7);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            noise.setPixelAt (x, y, juce::Colour ((juce::uint32) random.nextInt()));
    noise.setPixelAt (3, 4, juce::Colour (0x80ff8000u));

    // PNG with alpha, PNG without, JPEG: the decoded pixels are the written ones.
    const auto png = pngBytes (noise);
    const auto decoded = layout::decodeImageBytes (png.getData(), png.getSize());
    ASSERT_TRUE (decoded.isValid());
    EXPECT_EQ (decoded.getBounds(), noise.getBounds());
    for (auto point : {juce::Point<int> (0, 0), juce::Point<int> (3, 4), juce::Point<int> (63, 17)})
        expectColourNear (decoded.getPixelAt (point.x, point.y), noise.getPixelAt (point.x, point.y), 3);

    // Converting to RGB drops the alpha channel, so this PNG is written without one.
    const auto opaque = pngBytes (noise.convertedToFormat (juce::Image::RGB));
    const auto decodedOpaque = layout::decodeImageBytes (opaque.getData(), opaque.getSize());
    ASSERT_TRUE (decodedOpaque.isValid());
    expectColourNear (decodedOpaque.getPixelAt (9, 9), noise.convertedToFormat (juce::Image::RGB).getPixelAt (9, 9), 1);

    juce::MemoryOutputStream jpegStream;
    juce::JPEGImageFormat jpegFormat;
    // At full JPEG quality, a solid colour comes back within 4 on each channel.
    jpegFormat.setQuality (1.0f);
    jpegFormat.writeImageToStream (makeSolid (16, 8, juce::Colour (0xff336699u)), jpegStream);
    const auto jpeg = jpegStream.getMemoryBlock();
    const auto decodedJpeg = layout::decodeImageBytes (jpeg.getData(), jpeg.getSize());
    ASSERT_TRUE (decodedJpeg.isValid());
    expectColourNear (decodedJpeg.getPixelAt (5, 5), juce::Colour (0xff336699u), 4);

    // Cut short or damaged pictures never crash; a truncated PNG is refused.
    for (size_t cut : {(size_t) 30, (size_t) 60, png.getSize() / 2, png.getSize() - 13})
        EXPECT_FALSE (layout::decodeImageBytes (png.getData(), cut).isValid()) << cut;
    // Every seventh byte from byte 60 onwards is flipped with 0x5a, damaging the compressed data.
    // The decoder must then refuse the picture rather than return a partial one.
    juce::MemoryBlock damaged (png);
    for (size_t i = 60; i < damaged.getSize(); i += 7)
        damaged[i] = (char) (damaged[i] ^ 0x5a);
    EXPECT_FALSE (layout::decodeImageBytes (damaged.getData(), damaged.getSize()).isValid());
    for (size_t cut : {(size_t) 4, (size_t) 20, jpeg.getSize() / 2})
    {
        // A cut JPEG may still decode in part. The only demand is that whatever comes back has the
        // full 16 x 8 size.
        const auto part = layout::decodeImageBytes (jpeg.getData(), cut);
        if (part.isValid())
            EXPECT_EQ (part.getBounds(), juce::Rectangle<int> (0, 0, 16, 8));
    }
    juce::MemoryBlock damagedJpeg (jpeg);
    for (size_t i = 20; i < damagedJpeg.getSize(); i += 5)
        damagedJpeg[i] = (char) (damagedJpeg[i] ^ 0x33);
    // Only the absence of a crash is checked here; the result is discarded.
    layout::decodeImageBytes (damagedJpeg.getData(), damagedJpeg.getSize());
    // GIF: literal codes between clear codes, and a growing code table.
    const auto literal = makeGif ({{4, 3}, {0, 3}, {4, 3}, {1, 3}, {4, 3}, {2, 3}, {4, 3}, {3, 3}, {5, 3}});
    const auto four = layout::decodeImageBytes (literal.getData(), literal.getSize());
    ASSERT_TRUE (four.isValid());
    EXPECT_EQ (four.getPixelAt (0, 0), juce::Colours::red);
    EXPECT_EQ (four.getPixelAt (1, 0), juce::Colour (0xff00ff00u));
    EXPECT_EQ (four.getPixelAt (0, 1), juce::Colours::blue);
    EXPECT_EQ (four.getPixelAt (1, 1), juce::Colours::white);
    // After the clear code, 1 emits green, and 6 is the entry being defined as it arrives, so it
    // decodes as green plus its own first pixel: two greens. The next 1 defines entry 7, which
    // fills the 3-bit codes, so the end code 5 is read with 4 bits. That gives 1 + 2 + 1 = 4 green
    // pixels.
    const auto growing = makeGif ({{4, 3}, {1, 3}, {6, 3}, {1, 3}, {5, 4}});
    const auto green = layout::decodeImageBytes (growing.getData(), growing.getSize());
    ASSERT_TRUE (green.isValid());
    for (auto point : {juce::Point<int> (0, 0), juce::Point<int> (1, 0), juce::Point<int> (0, 1), juce::Point<int> (1, 1)})
        EXPECT_EQ (green.getPixelAt (point.x, point.y), juce::Colour (0xff00ff00u));
    const auto badCode = makeGif ({{4, 3}, {1, 3}, {7, 3}, {5, 3}}); // 7 is not in the table yet
    EXPECT_FALSE (layout::decodeImageBytes (badCode.getData(), badCode.getSize()).isValid());
    // Every prefix of the file, from the bare signature up to one byte short of the end, must
    // return without reading beyond the cut.
    for (size_t cut = 6; cut < literal.getSize(); ++cut)
        layout::decodeImageBytes (literal.getData(), cut); // never reads past the end

    const juce::uint8 gif[] = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                               0x2c, 0, 0, 0, 0, 4, 0, 4, 0, 0, 2, 22, 0x8c};
    layout::decodeImageBytes (gif, sizeof (gif)); // truncated inside its image data
}

TEST (LayoutValues, ComboItemLists)
{
    // comboItems maps a list number to a fixed list of item texts. Numbers with no list, and
    // negative ones, give an empty list, which the panel turns into an empty combo box.
    EXPECT_EQ (layout::comboItems (1), juce::StringArray ({"Low", "Mid", "High"}));
    EXPECT_EQ (layout::comboItems (4).size(), 5);
    EXPECT_EQ (layout::comboItems (100)[5], "Manual");
    EXPECT_EQ (layout::comboItems (101)[3], "Total Random");
    EXPECT_EQ (layout::comboItems (102).size(), 16);
    EXPECT_EQ (layout::comboItems (102)[15], "16");
    EXPECT_EQ (layout::comboItems (200).size(), 14);
    EXPECT_EQ (layout::comboItems (201)[13], "1/64 Triplet (1/96)");
    EXPECT_TRUE (layout::comboItems (8).isEmpty());
    EXPECT_TRUE (layout::comboItems (-1).isEmpty());
}

// ------------------------------------------------------------------------------------
TEST_F (PlayerPanelTest, DefaultLayoutGivesTheDocumentedPanel)
{
    RecordingEditor editor;
    CPlayerGUI panel (nullptr, &editor);
    // The panel comes out 593 x 242, the same size as the built-in panel picture drawn behind it.
    ASSERT_TRUE (build (panel, KInstrument::defaultLayoutXml(), getBuiltInPicture (BuiltInPicture::panel)));

    EXPECT_EQ (panel.getWidth(), 593);
    EXPECT_EQ (panel.getHeight(), 242);
    EXPECT_FALSE (panel.getIsBuilding());
    // 2 labels, 1 keyboard, 6 knobs, 1 button and 2 meters make 12 controls. The default layout
    // carries no images of its own.
    EXPECT_EQ (panel.getNumControls(), 12);
    EXPECT_EQ (panel.getNumImages(), 0);

    ASSERT_EQ (panel.labels.size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ (CPlayerGUI::getBinding (*panel.labels[i]), juce::var (i + 1));
        EXPECT_EQ (panel.labels[i]->findColour (juce::Label::textColourId), juce::Colours::white);
        // Colour attributes are stored as hex strings under their numeric attribute names,
        // alongside the colour that is actually applied.
        EXPECT_EQ (panel.labels[i]->getProperties()["16777957"].toString(), "ffffffff");
        EXPECT_EQ ((int) panel.labels[i]->getProperties()["5"], 0);
    }
    EXPECT_EQ (panel.labels[0]->getBounds(), juce::Rectangle<int> (173, 62, 286, 21));

    ASSERT_EQ (panel.keyboards.size(), 1);
    auto* keyboard = panel.keyboards[0];
    EXPECT_EQ (keyboard->getRangeStart(), 36);
    EXPECT_EQ (keyboard->getRangeEnd(), 95);
    EXPECT_FALSE (keyboard->getShowOctaveLabels());
    // MIDI notes 36 to 95 span exactly five octaves, 5 x 7 = 35 white keys. Sharing the 574-pixel
    // width over them gives 16.4 pixels per key.
    EXPECT_EQ (keyboard->countWhiteKeys(), 35);
    EXPECT_NEAR (keyboard->getKeyWidth(), 574.0f / 35.0f, 1.0e-4f);
    EXPECT_NEAR (keyboard->getKeyWidth(), 16.4f, 1.0e-4f);

    ASSERT_EQ (panel.knobs.size(), 6);
    const int knobBindings[] = {101, 102, 103, 104, 2, 3};
    for (int i = 0; i < 6; ++i)
    {
        auto* knob = panel.knobs[i];
        // Knobs with no picture are plain juce::Slider objects, not CKnob.
        EXPECT_EQ (dynamic_cast<CKnob*> (knob), nullptr);
        EXPECT_EQ (knob->getSliderStyle(), juce::Slider::RotaryVerticalDrag);
        EXPECT_EQ (knob->getTextBoxPosition(), juce::Slider::NoTextBox);
        EXPECT_EQ (knob->getMaximum(), 1.0);
        EXPECT_EQ ((int) CPlayerGUI::getBinding (*knob), knobBindings[i]);
        EXPECT_FALSE (knob->getProperties().contains ("1"));
        EXPECT_EQ (knob->getProperties()["16782198"].toString(), "66dfc4c4");
        EXPECT_EQ (knob->getProperties()["16782197"].toString(), "7fdadadc");
        EXPECT_EQ (knob->findColour (juce::Slider::rotarySliderOutlineColourId), juce::Colour (0x66dfc4c4u));
        EXPECT_EQ (knob->getWidth(), 40);
        // Stored on every control, with defaults.
        EXPECT_FALSE ((bool) knob->getProperties()["3"]);
        EXPECT_EQ (knob->getProperties()["6"].toString(), "<Sans-Serif>");
        EXPECT_EQ ((double) knob->getProperties()["7"], 12.0);
        EXPECT_TRUE (knob->getProperties().contains ("8"));
        EXPECT_FALSE (knob->getProperties().contains ("5"));
        EXPECT_FALSE (knob->getProperties().contains ("9"));
    }

    ASSERT_EQ (panel.buttons.size(), 1);
    auto* button = dynamic_cast<juce::ImageButton*> (panel.buttons[0]);
    ASSERT_NE (button, nullptr);
    EXPECT_EQ ((int) button->getProperties()["1"], 0);
    EXPECT_EQ ((int) CPlayerGUI::getBinding (*button), 9);
    // The built-in button picture is 34 x 17, split into a 17 x 17 normal half and a 17 x 17
    // pressed half.
    EXPECT_EQ (button->getNormalImage().getWidth(), 17);
    EXPECT_EQ (button->getNormalImage().getHeight(), 17);
    EXPECT_EQ (button->getDownImage().getWidth(), 17);

    ASSERT_EQ (panel.meters.size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ ((int) CPlayerGUI::getBinding (*panel.meters[i]), i + 1);
        EXPECT_EQ (panel.meters[i]->getWidth(), 2);
        EXPECT_EQ (panel.meters[i]->getHeight(), 14);
        EXPECT_FALSE (panel.meters[i]->isHorizontal());
    }

    // The editor finds controls by binding; labels report clicks to its listener.
    EXPECT_EQ (panel.findControls (2).size(), 3); // the group label, the gain knob, the right meter
    EXPECT_EQ (panel.findControls (9).getFirst(), panel.buttons[0]);
    // The lookup compares var values, so the string "9" does not match the integer binding 9.
    EXPECT_TRUE (panel.findControls ("9").isEmpty());

    // The background picture is drawn over the whole panel.
    const auto snapshot = panel.createComponentSnapshot (panel.getLocalBounds(), false, 1.0f);
    const auto picture = getBuiltInPicture (BuiltInPicture::panel);
    expectColourNear (snapshot.getPixelAt (2, 120), picture.getPixelAt (2, 120));
}

TEST_F (PlayerPanelTest, MissingSizesTakeDefaults)
{
    CPlayerGUI panel (nullptr, nullptr);
    // Tag names match without regard to case, so "Knob" builds a knob. A control with no x, y,
    // width or height gets 0, 0, 50 and 50, and a root with no size gives a 600 x 250 panel.
    ASSERT_TRUE (build (panel, player ("<label/><combo/><Knob x=\"5\" y=\"6\"/>")));
    EXPECT_EQ (panel.getBounds().getWidth(), 600);
    EXPECT_EQ (panel.getHeight(), 250);
    ASSERT_EQ (panel.getNumControls(), 3);
    EXPECT_EQ (panel.labels[0]->getBounds(), juce::Rectangle<int> (0, 0, 50, 50));
    EXPECT_EQ (panel.comboBoxes[0]->getBounds(), juce::Rectangle<int> (0, 0, 50, 50));
    EXPECT_EQ (panel.knobs[0]->getBounds(), juce::Rectangle<int> (5, 6, 50, 50));
    EXPECT_EQ (panel.comboBoxes[0]->getNumItems(), 0);
    // A control with no binding attribute has a void binding rather than 0.
    EXPECT_TRUE (CPlayerGUI::getBinding (*panel.labels[0]).isVoid());
}

TEST_F (PlayerPanelTest, AttributesAreReadAndStoredAsSpecified)
{
    RecordingEditor editor;
    CPlayerGUI panel (nullptr, &editor);
    // Tags in upper, lower and mixed case all build controls. The numeric attribute names are read
    // according to the type of control.
    ASSERT_TRUE (build (panel, player (
                                   "<Label 2=\"-3\" 5=\"36\" 6=\"\" 7=\"99999\" 8=\"Hello\" 9=\"5\"/>"
                                   "<label 2=\"abc\" 9=\"-1\"/>"
                                   "<BUTTON 10=\"0\" 2=\"10\" 3=\"yes\" 8=\"Note\"/>"
                                   "<button 10=\"nope\"/>"
                                   "<button 10=\"64\" 16777572=\"0000ff00\"/>"
                                   "<button/>"
                                   "<keyboard 4=\"10,200\" 2=\"5\" 3=\"1\"/>"
                                   "<combo 2=\"3\"/><Combo 2=\"200\"/><combo 2=\"-1\"/>"
                                   "<fader 3=\"1\"/><unknown/><meter 4=\"-40,6\"/><meter 4=\"10,20\" 3=\"1\"/>")));

    auto& first = panel.labels[0]->getProperties();
    EXPECT_TRUE (first["2"].isString());
    EXPECT_EQ (first["2"].toString(), "-3");
    EXPECT_EQ ((int) first["5"], 36);
    // Justification flags 36 are JUCE's centredHorizontally (4) plus centredVertically (32).
    EXPECT_EQ (panel.labels[0]->getJustificationType().getFlags(), 36);
    EXPECT_EQ (first["6"].toString(), "");
    // The oversize font height of 99999 is stored capped at 10000.
    EXPECT_EQ ((double) first["7"], 10000.0);
    EXPECT_EQ (panel.labels[0]->getText(), "Hello");
    EXPECT_EQ (first["9"].toString(), "5");
    EXPECT_EQ (CPlayerGUI::getTargets (*panel.labels[0]), "5");
    EXPECT_TRUE (panel.labels[0]->isVisible());

    auto& second = panel.labels[1]->getProperties();
    EXPECT_TRUE (second["2"].isInt());
    EXPECT_EQ ((int) second["2"], 0);
    EXPECT_FALSE (second.contains ("9"));
    EXPECT_EQ (CPlayerGUI::getTargets (*panel.labels[1]), "-1");

    ASSERT_EQ (panel.buttons.size(), 4);
    EXPECT_NE (dynamic_cast<juce::TextButton*> (panel.buttons[0]), nullptr);
    // A button with a note attribute becomes a toggling text button. Note 0 and an unreadable note
    // both come out as 60, while 64 is kept.
    EXPECT_EQ (CPlayerGUI::getNote (*panel.buttons[0]), 60);
    EXPECT_TRUE (panel.buttons[0]->getClickingTogglesState());
    EXPECT_EQ (panel.buttons[0]->getButtonText(), "Note");
    EXPECT_EQ (CPlayerGUI::getNote (*panel.buttons[1]), 60);
    EXPECT_EQ (CPlayerGUI::getNote (*panel.buttons[2]), 64);
    // juce::Colour::toString drops leading zeros, so "0000ff00" is stored as "ff00", while the
    // applied colour keeps its zero alpha.
    EXPECT_EQ (panel.buttons[2]->getProperties()["16777572"].toString(), "ff00");
    EXPECT_EQ (panel.buttons[2]->findColour (juce::TextButton::buttonColourId), juce::Colour (0x0000ff00u));
    EXPECT_FALSE (panel.buttons[3]->getProperties().contains ("10"));
    EXPECT_FALSE (panel.buttons[3]->getProperties().contains ("1"));

    auto* keyboard = panel.keyboards[0];
    EXPECT_EQ (keyboard->getRangeStart(), 10);
    // The range end of 200 is capped at 127, the highest MIDI note. The stored attribute keeps the
    // text as it was given.
    EXPECT_EQ (keyboard->getRangeEnd(), 127);
    EXPECT_EQ (keyboard->getMidiChannel(), 5);
    EXPECT_TRUE (keyboard->getShowOctaveLabels());
    // With octave labels on, only C keys get text; note 60 reads C3 under the default middle-C
    // octave.
    EXPECT_EQ (keyboard->getWhiteNoteText (60), "C3");
    EXPECT_EQ (keyboard->getWhiteNoteText (62), "");
    EXPECT_EQ (keyboard->getProperties()["4"].toString(), "10,200");

    EXPECT_EQ (panel.comboBoxes[0]->getNumItems(), 3);
    EXPECT_EQ (panel.comboBoxes[0]->getItemText (2), "Legato");
    // Item IDs start at 1, because a JUCE combo box reserves 0 for "nothing selected".
    EXPECT_EQ (panel.comboBoxes[0]->getItemId (0), 1);
    EXPECT_EQ (panel.comboBoxes[1]->getNumItems(), 14);
    EXPECT_EQ (panel.comboBoxes[2]->getNumItems(), 0);

    EXPECT_FALSE (panel.faders[0]->isVertical());
    // A fader with no picture falls back to the built-in handle, and its image attribute "1" reads
    // -1.
    EXPECT_EQ (panel.faders[0]->image.getWidth(), 31); // the built-in handle
    EXPECT_EQ ((int) panel.faders[0]->getProperties()["1"], -1);
    EXPECT_EQ (panel.meters[0]->getLowerBound(), -40.0f);
    EXPECT_EQ (panel.meters[0]->getUpperBound(), 6.0f);
    // On a new meter (upper bound 0 dB) a range above 0 dB moves only the lower bound.
    EXPECT_EQ (panel.meters[1]->getLowerBound(), 10.0f);
    EXPECT_EQ (panel.meters[1]->getUpperBound(), 0.0f);
    EXPECT_TRUE (panel.meters[1]->isLamp());
    // 2 labels, 4 buttons, 1 keyboard, 3 combo boxes, 1 fader and 2 meters make 13 controls.
    EXPECT_EQ (panel.getNumControls(), 13); // the unknown tag makes none

    // The controls report to the editor's listeners.
    panel.comboBoxes[0]->setSelectedItemIndex (1, juce::sendNotificationSync);
    EXPECT_EQ (editor.comboChanges, 1);
    // Passing true for both flags makes the fader report a finished change to the editor.
    panel.faders[0]->setValue (0.25f, true, true);
    EXPECT_EQ (editor.faderReports, juce::Array<bool> ({true}));
    keyboard->setKeyPressBaseOctave (5);
    // A note-on in the panel's shared keyboard state reaches the editor's handleNoteOn with its
    // note number.
    panel.keyboardState.noteOn (5, 64, 1.0f);
    EXPECT_EQ (editor.notesOn, juce::Array<int> ({64}));
}

TEST_F (PlayerPanelTest, ImagesAreFoundByTagNameAndUnusedOnesPurged)
{
    const auto red = base64Png (makeSolid (40, 40, juce::Colours::red));
    const auto blue = base64Png (makeSolid (40, 40, juce::Colours::blue));
    CPlayerGUI panel (nullptr, nullptr);
    // Image tag names are read as numbers, so "abc" becomes image 0 and keeps "abc" as its "path"
    // property. Of the two images numbered 7, controls get the first, yet both are counted.
    ASSERT_TRUE (build (panel, player ("<IMAGES><abc>" + red + "</abc><7>" + blue + "</7><7>" + red + "</7>"
                                                                                                      "<9>" +
                                       red + "</9><12>" + blue + "</12></IMAGES>"
                                                                 "<knob 1=\"0\" width=\"60\" height=\"70\"/><knob 1=\"7\"/><fader 1=\"12\"/>")));
    ASSERT_EQ (panel.knobs.size(), 2);
    auto* abc = dynamic_cast<CKnob*> (panel.knobs[0]);
    auto* seven = dynamic_cast<CKnob*> (panel.knobs[1]);
    ASSERT_NE (abc, nullptr);
    ASSERT_NE (seven, nullptr);
    EXPECT_EQ (abc->image.getPixelAt (1, 1), juce::Colours::red);
    EXPECT_EQ (seven->image.getPixelAt (1, 1), juce::Colours::blue); // the first "7" wins
    EXPECT_EQ ((int) seven->getProperties()["1"], 7);
    // A knob with a picture is sized by the layout afterwards.
    EXPECT_EQ (abc->getBounds(), juce::Rectangle<int> (0, 0, 60, 70));

    // Image 9 is named by nothing and goes; 0, both 7s and 12 stay.
    EXPECT_EQ (panel.getNumImages(), 4);
    EXPECT_FALSE (panel.getImage (9).isValid());
    EXPECT_EQ (panel.getImage (0).getProperties()->getWithDefault ("path", {}).toString(), "abc");
    EXPECT_TRUE (panel.getImage (12).isValid());

    // Rebuilding replaces the previous images. Image 3 is named by no control, since the knob has
    // no "1" attribute, so the panel ends up with none.
    ASSERT_TRUE (build (panel, player ("<images><3>" + red + "</3></images><label/><knob/>")));
    EXPECT_EQ (panel.getNumImages(), 0);
}

TEST_F (PlayerPanelTest, KnobFrameCountResizesToOneFrame)
{
    // The strip is 40 x 2400: sixty square 40 x 40 frames stacked vertically.
    const auto strip = base64Png (makeStrip (40, 40, 60, true));
    CPlayerGUI panel (nullptr, nullptr);
    ASSERT_TRUE (build (panel, player ("<images><1>" + strip + "</1><2 2x=\"true\">" + strip + "</2></images>"
                                                                                               "<knob x=\"3\" y=\"4\" width=\"90\" height=\"90\" 1=\"1\" 11=\"30\"/>"
                                                                                               "<knob 1=\"2\" 11=\"60\"/>"
                                                                                               "<knob 1=\"1\" 11=\"0\" width=\"77\"/>"
                                                                                               "<knob 1=\"1\" 11=\"2000000000\"/>"
                                                                                               "<knob 1=\"55\" width=\"33\" height=\"22\"/>"
                                                                                               "<knob 1=\"55\" 11=\"4\"/>")));
    ASSERT_EQ (panel.knobs.size(), 6);
    auto knob = [&panel] (int i)
    { return dynamic_cast<CKnob*> (panel.knobs[i]); };
    // A count of 30 splits the 2400 rows into frames 80 tall. The layout's 90 x 90 gives way to
    // one 40 x 80 frame at the layout's x and y.
    EXPECT_EQ (knob (0)->getBounds(), juce::Rectangle<int> (3, 4, 40, 80));
    EXPECT_EQ (knob (0)->frameCount, 30);
    // Knob 1 uses the 2x copy, which is read as 20 x 1200, and 1200 / 60 gives 20 x 20 frames.
    EXPECT_EQ (knob (1)->getBounds(), juce::Rectangle<int> (0, 0, 20, 20));
    EXPECT_EQ (knob (2)->getBounds().getWidth(), 77); // a count of 0 is ignored
    EXPECT_EQ (knob (2)->frameCount, 60);
    EXPECT_EQ (knob (3)->getBounds().getHeight(), 0); // absurd counts shrink frames to nothing
    EXPECT_EQ (knob (3)->frameCount, 2000000000);
    EXPECT_EQ (knob (4)->getBounds(), juce::Rectangle<int> (0, 0, 33, 22)); // no such image
    EXPECT_EQ (knob (4)->frameCount, 0);
    // A knob whose picture is missing draws light grey, 0xffd3d3d3, instead.
    EXPECT_EQ (pixelOf (*knob (4), 5, 5), juce::Colour (0xffd3d3d3u));
    // Knob 5 names the same missing picture with a frame count and no size, and the test expects
    // its bounds to be empty.
    EXPECT_EQ (knob (5)->getBounds(), juce::Rectangle<int> (0, 0, 0, 0));
    panel.createComponentSnapshot (panel.getLocalBounds()); // draws every one without harm
}

TEST_F (PlayerPanelTest, OnlyTheLastOfTwoQuickLoadsBuilds)
{
    CPlayerGUI panel (nullptr, nullptr);
    // Both layouts are parsed up front, so the two loads can be issued back to back before the
    // message loop turns once.
    auto first = layout::parse (player ("<label/><label/><label/>", "width=\"300\""));
    auto second = layout::parse (player ("<knob/>", "width=\"400\" height=\"100\""));
    int firstRuns = 0, secondRuns = 0;
    panel.loadLayout (first.get(), {}, [&firstRuns]
                      { ++firstRuns; });
    // The second load supersedes the first while the first is still in progress; only the second
    // callback may run.
    panel.loadLayout (second.get(), {}, [&secondRuns]
                      { ++secondRuns; });
    first.reset(); // the panel keeps its own copy
    EXPECT_TRUE (panel.getIsBuilding());
    ASSERT_TRUE (pumpUntil ([&]
                            { return secondRuns > 0; }));
    pumpUntil ([]
               { return false; },
               100); // give a stale build every chance to show up
    EXPECT_EQ (firstRuns, 0);
    EXPECT_EQ (secondRuns, 1);
    EXPECT_EQ (panel.getNumControls(), 1);
    EXPECT_EQ (panel.knobs.size(), 1);
    EXPECT_TRUE (panel.labels.isEmpty());
    EXPECT_EQ (panel.getWidth(), 400);
    // The knob is the only child, so none of the superseded build's three labels was ever
    // attached.
    EXPECT_EQ (panel.getNumChildComponents(), 1);

    // A null layout clears the panel, keeps its size and runs no callback.
    panel.loadLayout (nullptr, {}, [&secondRuns]
                      { ++secondRuns; });
    pumpUntil ([]
               { return false; },
               50);
    EXPECT_EQ (panel.getNumControls(), 0);
    EXPECT_EQ (panel.getNumChildComponents(), 0);
    EXPECT_EQ (panel.getWidth(), 400);
    EXPECT_EQ (secondRuns, 1);
}

TEST_F (PlayerPanelTest, BadLayoutsGiveCleanPanels)
{
    CPlayerGUI panel (nullptr, nullptr);

    // A root of another tag: nothing is built, the callback never runs.
    bool ran = false;
    auto other = layout::parse ("<layout width=\"320\" height=\"99\"><label/></layout>");
    panel.loadLayout (other.get(), {}, [&ran]
                      { ran = true; });
    pumpUntil ([]
               { return false; },
               200);
    EXPECT_FALSE (ran);
    EXPECT_TRUE (panel.getIsBuilding());
    EXPECT_EQ (panel.getNumControls(), 0);
    // The panel still takes the root's width of 320, although no control is built.
    EXPECT_EQ (panel.getWidth(), 320);

    // Malformed XML never reaches the panel.
    EXPECT_EQ (layout::parse ("<player><label></player>"), nullptr);
    EXPECT_EQ (layout::parse ("no xml"), nullptr);
    // Processing instructions followed by text inside an element sent JUCE's parser
    // round for ever (found by the layout fuzzer); they are dropped before parsing.
    const auto withInstructions = layout::parse ("<?xml version=\"1.0\"?><player width=\"7\"> <?a?>b<?c d?><label/></player>");
    // The instructions are dropped, while the width attribute and the label child survive.
    ASSERT_NE (withInstructions, nullptr);
    EXPECT_EQ (withInstructions->getIntAttribute ("width"), 7);
    EXPECT_NE (withInstructions->getChildByName ("label"), nullptr);
    // An instruction that never closes makes the whole parse fail.
    EXPECT_EQ (layout::parse ("<player> <?unterminated </player>"), nullptr);
    layout::parse ("<player><<?x?>?y?>z</player>"); // what is left cannot join into a new one: returns

    // Pictures that do not decode, are no pictures or announce absurd sizes are
    // skipped; controls that name them fall back to their built-in artwork.
    ASSERT_TRUE (build (panel, player ("<images><1>12.%%%%</1><2>-4.AAAA</2><3>4000000000.AB</3>"
                                       "<4>" +
                                           juce::MemoryBlock ("GIF89a...", 9).toBase64Encoding() + "</4>"
                                                                                                   "<5>" +
                                           announcedPng (100000, 100000) + "</5></images>"
                                                                           "<button 1=\"1\"/><fader 1=\"2\"/><meter 1=\"3\"/><vu 1=\"5\" 11=\"0\"/>"
                                                                           "<vu 11=\"2000000000\"/><knob 1=\"4\"/>"
                                                                           "<label x=\"-5\" width=\"-20\" height=\"-1\"/>",
                                       "width=\"-10\" height=\"99999999999\"")));
    EXPECT_EQ (panel.getNumImages(), 0);
    // A width of -10 becomes 0. A height of 99999999999 saturates in readInteger and is then
    // capped at layout::maxSide.
    EXPECT_EQ (panel.getWidth(), 0);
    EXPECT_EQ (panel.getHeight(), layout::maxSide);
    EXPECT_EQ (dynamic_cast<juce::ImageButton*> (panel.buttons[0])->getNormalImage().getWidth(), 17);
    EXPECT_EQ (panel.faders[0]->image.getHeight(), 34);
    EXPECT_EQ (panel.meters[0]->getImage().getHeight(), 14);
    auto* vu = dynamic_cast<RVUMeter*> (panel.meters[1]);
    ASSERT_NE (vu, nullptr);
    // A VU meter with a count of 0 keeps the built-in strip's 60 frames. With 2000000000 frames,
    // each frame shrinks to height 0.
    EXPECT_EQ (vu->getFrameCount(), 60);
    EXPECT_EQ (dynamic_cast<RVUMeter*> (panel.meters[2])->getFrameCount(), 2000000000);
    EXPECT_EQ (panel.meters[2]->getHeight(), 0);
    EXPECT_EQ (dynamic_cast<CKnob*> (panel.knobs[0])->frameCount, 0);
    // A negative x is kept as given, while a negative width or height becomes 0.
    EXPECT_EQ (panel.labels[0]->getBounds(), juce::Rectangle<int> (-5, 0, 0, 0));
}

TEST_F (PlayerPanelTest, TenThousandControlsBuild)
{
    juce::String body;
    // i % 3 cycles through label, knob and meter, giving 3334 labels, 3333 knobs and 3333 meters
    // out of 10000.
    for (int i = 0; i < 10000; ++i)
        body << (i % 3 == 0 ? "<label 2=\"1\"/>" : i % 3 == 1 ? "<knob 2=\"2\"/>"
                                                              : "<meter 2=\"3\"/>");
    CPlayerGUI panel (nullptr, nullptr);
    ASSERT_TRUE (build (panel, player (body), {}));
    EXPECT_EQ (panel.getNumControls(), 10000);
    EXPECT_EQ (panel.meters.size(), 3333);
    // Each meter registers with the shared RLevelMeterDriver. Loading a null layout removes every
    // control and so unregisters all the meters, after which the driver's timer stops.
    EXPECT_EQ (RLevelMeterDriver::getInstance()->getNumMeters(), 3333);
    panel.loadLayout (nullptr, {}, nullptr);
    EXPECT_EQ (RLevelMeterDriver::getInstance()->getNumMeters(), 0);
    EXPECT_FALSE (RLevelMeterDriver::getInstance()->isRunning());
}

TEST_F (PlayerPanelTest, PanelColourAndPopupHighlightFollowTheInstrument)
{
    KInstrument instrument;
    instrument.record.themeColour = 0xff204080u;
    CLookAndFeel lookAndFeel;
    // The panel here uses the default look and feel, which the build recolours. The panel lives in
    // an inner scope, so it is destroyed before the default is reset and before lookAndFeel goes
    // out of scope.
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    {
        CPlayerGUI panel (&instrument, nullptr);
        EXPECT_TRUE (panel.isOpaque());
        // Before any build, the slider background is light grey. The build copies the instrument's
        // theme colour into that background and into the popup highlight, and the panel is painted
        // with it.
        EXPECT_EQ (panel.findColour (juce::Slider::backgroundColourId), juce::Colour (0xffd3d3d3u));
        ASSERT_TRUE (build (panel, player ("<label/>", "width=\"20\" height=\"20\" website=\"https://a.example\"")));
        EXPECT_EQ (panel.findColour (juce::Slider::backgroundColourId), juce::Colour (0xff204080u));
        EXPECT_EQ (lookAndFeel.findColour (juce::PopupMenu::highlightedBackgroundColourId), juce::Colour (0xff204080u));
        EXPECT_EQ (lookAndFeel.findColour (juce::PopupMenu::highlightedTextColourId), juce::Colours::white);
        EXPECT_EQ (panel.getWebsite(), "https://a.example");
        EXPECT_EQ (pixelOf (panel, 10, 10), juce::Colour (0xff204080u));
    }
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

// ------------------------------------------------------------------------------------
TEST_F (PlayerPanelTest, KnobFilmStripsBothWays)
{
    // frameIndex truncates value x (frameCount - 1). For example, 0.5 x 59 = 29.5 gives 29, 0.25 x
    // 59 = 14.75 gives 14, and 0.01 x 59 = 0.59 gives 0.
    struct Case
    {
        double value;
        int frame;
    } cases[] = {{0.0, 0}, {1.0, 59}, {0.5, 29}, {0.25, 14}, {0.01, 0}};

    CKnob knob;
    knob.setRange (0.0, 1.0, 0.0);
    // A strip taller than it is wide is read as square frames stacked vertically, and the knob
    // sizes itself to one 40-pixel frame.
    knob.setImage (makeStrip (40, 40, 60, true));
    EXPECT_EQ (knob.frameCount, 60);
    EXPECT_TRUE (knob.vertical);
    EXPECT_EQ (knob.getWidth(), 40);
    // At 50 x 50, the knob has a 10-pixel band that the frame does not cover, which pixel (45, 45)
    // checks.
    knob.setSize (50, 50);
    for (const auto& c : cases)
    {
        knob.setValue (c.value, juce::dontSendNotification);
        EXPECT_EQ (knob.frameIndex(), c.frame) << c.value;
        // The frame is drawn in the top-left corner, unstretched.
        expectColourNear (pixelOf (knob, 39, 39), frameColour (c.frame));
        EXPECT_EQ (pixelOf (knob, 45, 45).getAlpha(), 0);
    }

    CKnob doubled;
    doubled.setRange (0.0, 1.0, 0.0);
    // In the 2x strip, each 40 x 40 frame is drawn into 20 x 20.
    doubled.setImage (markDoubleResolution (makeStrip (40, 40, 60, true)));
    EXPECT_EQ (doubled.getWidth(), 20);
    EXPECT_EQ (doubled.frameWidth, 20);
    doubled.setValue (1.0, juce::dontSendNotification);
    expectColourNear (pixelOf (doubled, 10, 10), frameColour (59));

    CKnob sideways;
    sideways.setRange (0.0, 1.0, 0.0);
    // A strip wider than it is tall is read as frames laid left to right; 0.5 x 9 = 4.5 gives
    // frame 4.
    sideways.setImage (makeStrip (40, 40, 10, false));
    EXPECT_FALSE (sideways.vertical);
    EXPECT_EQ (sideways.frameCount, 10);
    sideways.setValue (0.5, juce::dontSendNotification);
    EXPECT_EQ (sideways.frameIndex(), 4);
    expectColourNear (pixelOf (sideways, 20, 20), frameColour (4));

    // A frame count makes non-square frames: 40 x 2400 as 30 frames of 40 x 80.
    CKnob counted;
    counted.setRange (0.0, 1.0, 0.0);
    counted.setImage (makeStrip (40, 40, 60, true));
    // With 30 frames, the top value shows the strip's last 80 rows, 2320 to 2399. Knob row 75 is
    // therefore strip row 2395, which lies inside the original frame 59.
    counted.setFrameCount (30);
    EXPECT_EQ (counted.getBounds().getHeight(), 80);
    counted.setValue (1.0, juce::dontSendNotification);
    expectColourNear (pixelOf (counted, 5, 75), frameColour (59));
}

TEST_F (PlayerPanelTest, FaderGeometryMouseAndDelegate)
{
    RecordingEditor editor;
    juce::Component parent;
    parent.setSize (200, 200);
    RFader fader;
    parent.addAndMakeVisible (fader);
    // A 134-pixel fader with a 34-pixel handle leaves 100 pixels of travel. Value 1 puts the
    // handle at position 0 at the top, and value 0 puts it at 100 at the bottom.
    fader.setBounds (0, 0, 31, 134);
    fader.setImage (makeSolid (31, 34, juce::Colours::red));
    fader.setDelegate (&editor);

    EXPECT_EQ (fader.getValue(), 1.0f);
    EXPECT_EQ (fader.travel(), 100);
    EXPECT_EQ (fader.handlePosition(), 0);
    fader.setValue (0.255f, false, false);
    EXPECT_EQ (fader.handlePosition(), 74); // 100 x 0.745, truncated
    EXPECT_TRUE (editor.faderReports.isEmpty());
    // valueForPosition inverts the mapping: 1 - 25 / 100 = 0.75.
    EXPECT_FLOAT_EQ (fader.valueForPosition (25), 0.75f);
    // The out-of-range 7 is clamped to 1. With both flags true, this call makes the first report.
    fader.setValue (7.0f, true, true);
    EXPECT_EQ (fader.getValue(), 1.0f);

    // The handle's picture, and nothing else, is drawn.
    fader.setValue (0.5f, false, false);
    // At 0.5, the handle covers rows 50 to 83, so rows 49 and 84 lie outside it.
    EXPECT_EQ (pixelOf (fader, 15, 50), juce::Colours::red);
    EXPECT_EQ (pixelOf (fader, 15, 60), juce::Colours::red);
    EXPECT_EQ (pixelOf (fader, 15, 49).getAlpha(), 0);
    EXPECT_EQ (pixelOf (fader, 15, 84).getAlpha(), 0);

    auto source = juce::Desktop::getInstance().getMainMouseSource();
    // Builds an event at x 10 with no modifiers and the mouse-down at downY. It counts as dragged
    // whenever y differs from downY.
    auto event = [&] (float y, float downY, int clicks = 1)
    {
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent (source, {10.0f, y}, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &fader, &fader,
                                 now, {10.0f, downY}, now, clicks, y != downY);
    };

    // A click below the handle moves the handle's top to the click.
    fader.mouseDown (event (110.0f, 110.0f));
    // A press away from the handle starts no drag. The move happens on release: 110 is clamped to
    // the 100-pixel travel, which gives value 0 and a report marked finished.
    EXPECT_FALSE (fader.dragging);
    fader.mouseUp (event (110.0f, 110.0f));
    EXPECT_EQ (fader.handlePosition(), 100);
    EXPECT_FLOAT_EQ (fader.getValue(), 0.0f);
    EXPECT_EQ (editor.faderReports, juce::Array<bool> ({true, true}));

    // A drag on the handle moves it by the drag distance.
    fader.setValue (0.5f, false, false);
    // The handle covers rows 50 to 83, so a press at 60 grabs it and records the handle position
    // 50.
    fader.mouseDown (event (60.0f, 60.0f));
    EXPECT_TRUE (fader.dragging);
    EXPECT_EQ (fader.grabPosition, 50);
    // Dragging 19.6 pixels up gives 50 - 19.6 = 30.4, a whole-pixel position of 30 and a value of
    // 1 - 30 / 100 = 0.7. Together, the drag and the release add a single report, marked not
    // finished.
    fader.mouseDrag (event (40.4f, 60.0f));
    EXPECT_EQ (fader.handlePosition(), 30);
    EXPECT_FLOAT_EQ (fader.getValue(), 0.7f);
    fader.mouseUp (event (40.4f, 60.0f));
    EXPECT_FALSE (fader.dragging);
    EXPECT_FLOAT_EQ (fader.getValue(), 0.7f);
    EXPECT_EQ (editor.faderReports, juce::Array<bool> ({true, true, false}));

    // The wheel moves a vertical fader by its vertical delta.
    juce::MouseWheelDetails wheel{};
    wheel.deltaX = 0.5f;
    wheel.deltaY = -0.2f;
    // On a vertical fader only deltaY counts: 0.7 - 0.2 = 0.5.
    fader.mouseWheelMove (event (0.0f, 0.0f), wheel);
    EXPECT_FLOAT_EQ (fader.getValue(), 0.5f);
    fader.setVertical (false);
    fader.setBounds (0, 0, 131, 34);
    // Made horizontal and 131 wide, the fader keeps a 100-pixel travel and follows deltaX: 0.5 +
    // 0.5 = 1, with the handle at position 100.
    fader.mouseWheelMove (event (0.0f, 0.0f), wheel);
    EXPECT_FLOAT_EQ (fader.getValue(), 1.0f);
    EXPECT_EQ (fader.handlePosition(), 100);

    // A double-click restores the default; a disabled fader draws nothing.
    fader.setValue (0.3f, false, false);
    fader.mouseDoubleClick (event (0.0f, 0.0f, 2));
    EXPECT_EQ (fader.getValue(), 1.0f);
    EXPECT_EQ (editor.faderReports.getLast(), true);
    // Disabling the parent disables the fader too. At value 1 the horizontal handle would cover x
    // 100 to 130, yet (110, 10) stays transparent.
    parent.setEnabled (false);
    EXPECT_EQ (pixelOf (fader, 110, 10).getAlpha(), 0);

    // A handle picture marked 2x is half its pixel size.
    fader.setImage (markDoubleResolution (makeSolid (30, 34, juce::Colours::red)));
    EXPECT_EQ (fader.handleSize(), juce::Point<int> (15, 17));
}

TEST_F (PlayerPanelTest, KeyboardSharesItsWidthOverTheRange)
{
    juce::MidiKeyboardState state;
    CPlayerKeyboard keyboard (state);
    keyboard.setAvailableRange (36, 95);
    keyboard.setSize (574, 60);
    EXPECT_EQ (keyboard.countWhiteKeys(), 35);
    EXPECT_FLOAT_EQ (keyboard.getKeyWidth(), 16.4f);
    EXPECT_EQ (keyboard.getWhiteNoteText (48), "");
    keyboard.setShowOctaveLabels (true);
    // Note 48 is labelled with octave 2 under the default middle-C octave of 3. Moving middle C to
    // octave 4 relabels note 60 as C4.
    EXPECT_EQ (keyboard.getWhiteNoteText (48), "C2");
    EXPECT_EQ (keyboard.getWhiteNoteText (50), "");
    keyboard.setOctaveForMiddleC (4);
    EXPECT_EQ (keyboard.getWhiteNoteText (60), "C4");

    CPlayerKeyboard empty (state);
    const float baseWidth = empty.getKeyWidth();
    empty.setSize (0, 60);
    // At zero width, the key width keeps the value it had before any size was set, rather than
    // dropping to 0.
    EXPECT_EQ (empty.getKeyWidth(), baseWidth);
}

// ------------------------------------------------------------------------------------
TEST_F (PlayerPanelTest, LevelMeterBarsAndLamp)
{
    const auto bar = makeSolid (2, 14, juce::Colours::orange);
    // The meter takes its picture's size, and a picture taller than it is wide makes a vertical
    // bar.
    RLevelMeter meter (bar);
    EXPECT_EQ (meter.getLevel(), 0.0f);
    EXPECT_EQ (meter.getBounds().getHeight(), 14);
    EXPECT_FALSE (meter.isHorizontal());

    // A new meter sweeps down from 0 dB and stops one step below its lower bound.
    int steps = 0;
    // The loop counts 1 dB decay steps until the level falls below the lower bound, stopping at
    // 1000 steps in case it never does. From 0 dB it ends at -31, and a further step leaves it
    // there.
    while (meter.getLevel() >= meter.getLowerBound() && steps < 1000)
    {
        meter.decayStep();
        ++steps;
    }
    EXPECT_EQ (meter.getLevel(), -31.0f);
    meter.decayStep();
    EXPECT_EQ (meter.getLevel(), -31.0f);

    meter.setLevel (-15.0f);
    // Over the default -30 to 0 dB range, -15 fills half the bar: the lower 7 of the 14 rows, rows
    // 7 to 13.
    EXPECT_FLOAT_EQ (meter.filledFraction(), 0.5f);
    EXPECT_EQ (pixelOf (meter, 1, 7), juce::Colours::orange); // the lower half is lit
    EXPECT_EQ (pixelOf (meter, 1, 6).getAlpha(), 0);
    meter.setLevel (-20.0f); // lower values are ignored
    EXPECT_EQ (meter.getLevel(), -15.0f);

    meter.setLamp (true);
    // With the lamp on, the whole picture is drawn at a single opacity set by the level, 0.5 at
    // -15 dB. That gives an alpha of about 128 on every row.
    EXPECT_FLOAT_EQ (meter.lampOpacity(), 0.5f);
    EXPECT_NEAR (pixelOf (meter, 1, 1).getAlpha(), 128, 2);
    EXPECT_EQ (pixelOf (meter, 1, 13).getAlpha(), pixelOf (meter, 1, 1).getAlpha());

    // Linear amplitude is converted with 20 log10, so 1 gives 0 dB and 2 gives about 6.02 dB.
    // Above the upper bound, filledFraction is capped at 1.
    meter.setLevelLinear (1.0f);
    EXPECT_FLOAT_EQ (meter.getLevel(), 0.0f);
    meter.setLevelLinear (2.0f);
    EXPECT_NEAR (meter.getLevel(), 6.0206f, 1.0e-3f);
    meter.setLamp (false);
    EXPECT_EQ (meter.filledFraction(), 1.0f);
    // Amplitude 0 is minus infinity in decibels, which is lower than the current level, so it is
    // ignored like any lower value.
    meter.setLevelLinear (0.0f);
    EXPECT_NEAR (meter.getLevel(), 6.0206f, 1.0e-3f);

    // Bounds: the upper bound only moves while it lies above the lower one.
    RLevelMeter fresh (bar);
    fresh.setLowerBound (10.0f);
    fresh.setUpperBound (20.0f);
    EXPECT_EQ (fresh.getLowerBound(), 10.0f);
    EXPECT_EQ (fresh.getUpperBound(), 0.0f);

    // A 14 x 2 picture is a horizontal bar filling from the left; 2x halves it.
    RLevelMeter sideways (makeSolid (14, 2, juce::Colours::orange));
    EXPECT_TRUE (sideways.isHorizontal());
    // Fifteen steps take the level from 0 to -15 dB, which lights half of the 14-pixel width from
    // the left: columns 0 to 6.
    for (int i = 0; i < 15; ++i)
        sideways.decayStep();
    EXPECT_EQ (pixelOf (sideways, 6, 1), juce::Colours::orange);
    EXPECT_EQ (pixelOf (sideways, 7, 1).getAlpha(), 0);
    RLevelMeter doubled (markDoubleResolution (makeSolid (28, 4, juce::Colours::orange)));
    EXPECT_EQ (doubled.getBounds(), juce::Rectangle<int> (0, 0, 14, 2));

    // An invalid picture gives a meter of zero size.
    RLevelMeter none ({});
    EXPECT_EQ (none.getBounds().getWidth(), 0);
}

TEST_F (PlayerPanelTest, VUMeterShowsTheFrameForItsLevel)
{
    // A new VU meter starts at 0 dB, showing the last frame, 59, and its range runs down to -20
    // dB.
    RVUMeter vu (makeStrip (100, 100, 60, true));
    EXPECT_EQ (vu.getFrameCount(), 60);
    EXPECT_EQ (vu.getLowerBound(), -20.0f);
    EXPECT_EQ (vu.frameIndex(), 59);
    expectColourNear (pixelOf (vu, 50, 50), frameColour (59));
    // Ten 1 dB steps reach -10 dB, halfway through the -20 to 0 range.
    for (int i = 0; i < 10; ++i)
        vu.decayStep();
    EXPECT_EQ (vu.frameIndex(), 29); // (59 x 0.5), truncated
    expectColourNear (pixelOf (vu, 50, 50), frameColour (29));
    for (int i = 0; i < 10; ++i)
        vu.decayStep();
    // Twenty steps reach the lower bound, which shows frame 0.
    EXPECT_EQ (vu.frameIndex(), 0);
    expectColourNear (pixelOf (vu, 50, 50), frameColour (0));

    // A count of 1 is refused and 60 is kept. Thirty frames from the 6000-row strip then give
    // frames 200 pixels tall.
    vu.setFrameCount (1);
    EXPECT_EQ (vu.getFrameCount(), 60);
    vu.setFrameCount (30);
    EXPECT_EQ (vu.getBounds().getHeight(), 200);

    RVUMeter builtIn (getBuiltInPicture (BuiltInPicture::vu));
    EXPECT_EQ (builtIn.getFrameCount(), 60);
    // frameOffset is the strip row where the shown frame begins: 59 x 100 = 5900 at 0 dB.
    EXPECT_EQ (builtIn.frameOffset(), 5900);
}

TEST_F (PlayerPanelTest, DriverRegistersMetersAndLetsThemFall)
{
    auto* driver = RLevelMeterDriver::getInstance();
    // The driver is shared across the process, so counts are taken relative to meters still
    // registered from earlier tests.
    const int before = driver->getNumMeters();
    {
        RLevelMeter a (makeSolid (2, 14, juce::Colours::orange));
        RVUMeter b (makeStrip (10, 10, 6, true));
        EXPECT_EQ (driver->getNumMeters(), before + 2);
        EXPECT_TRUE (driver->isRunning());
        // Calling timerCallback directly steps every registered meter once, from 0 to -1 dB.
        driver->timerCallback();
        EXPECT_EQ (a.getLevel(), -1.0f);
        EXPECT_EQ (b.getLevel(), -1.0f);
        // The timer does the same every 50 ms: 20 dB per second.
        EXPECT_TRUE (pumpUntil ([&a]
                                { return a.getLevel() <= -3.0f; },
                                2000));
    }
    // Leaving the scope destroys both meters, and each one unregisters itself.
    EXPECT_EQ (driver->getNumMeters(), before);
}

// ------------------------------------------------------------------------------------
TEST_F (PlayerPanelTest, LoadingOverlayAndSpinnerGeometry)
{
    CLoadingComponent overlay;
    EXPECT_FALSE (overlay.isOpaque());
    // A progress of -1 marks the progress as unknown.
    EXPECT_EQ (overlay.progress, -1.0);
    EXPECT_EQ (overlay.statusLabel.getText(), "Please wait...");
    EXPECT_EQ (overlay.statusLabel.getName(), "Hint");
    EXPECT_EQ (overlay.statusLabel.getJustificationType().getFlags(), 36);
    EXPECT_EQ (overlay.colour, juce::Colour (0xffd3d3d3u));
    overlay.setSize (600, 250);
    // In a 600 x 250 overlay, the 50-pixel spinner is centred across at (600 - 50) / 2 = 275, with
    // its top at a quarter of the height, 62. The label and then the progress bar follow, each 10
    // pixels below the one above, and the bar is inset 50 pixels on each side.
    EXPECT_EQ (overlay.spinner.getBounds(), juce::Rectangle<int> (275, 62, 50, 50));
    EXPECT_EQ (overlay.statusLabel.getBounds(), juce::Rectangle<int> (0, 122, 600, 50));
    EXPECT_EQ (overlay.progressBar.getBounds(), juce::Rectangle<int> (50, 182, 500, 25));
    EXPECT_TRUE (overlay.spinner.isVisible());
    EXPECT_EQ (pixelOf (overlay, 5, 5), juce::Colour (0xffd3d3d3u));

    auto& spinner = overlay.spinner;
    // The angles step by 0.0833 of a turn, so the twelfth is 12 x 0.0833 = 0.9996.
    EXPECT_FLOAT_EQ (spinner.angles[1], 0.0833f);
    EXPECT_NEAR (spinner.angles[12], 0.9996f, 1.0e-5f);

    // A tick before the first paint adds a petal of zero size, harmlessly.
    spinner.timerCallback();
    EXPECT_EQ (spinner.petalIndex, 1);

    spinner.createComponentSnapshot (spinner.getLocalBounds()); // paints the ring
    // After a paint of the 50 x 50 spinner, the petal is 50 / 11 wide and 50 / 3.8 long. A left
    // edge of 25 - 50 / 22 centres it across, and a top of 50 - 50 / 3.8 sets it on the bottom
    // edge.
    EXPECT_NEAR (spinner.petalGeometry.width, 4.545f, 1.0e-3f);
    EXPECT_NEAR (spinner.petalGeometry.length, 13.158f, 1.0e-3f);
    EXPECT_NEAR (spinner.petalGeometry.left, 22.727f, 1.0e-3f);
    EXPECT_NEAR (spinner.petalGeometry.top, 36.842f, 1.0e-3f);
    EXPECT_FALSE (spinner.petalPath.isEmpty());
    EXPECT_NEAR (spinner.petalPath.getBounds().getWidth(), 4.545f, 0.01f);

    for (int i = 0; i < 12; ++i)
        spinner.timerCallback();
    EXPECT_EQ (spinner.petalIndex, 1); // 1 .. 12, then 1 again
    EXPECT_EQ (spinner.getNumChildComponents(), 0);
}

TEST_F (PlayerPanelTest, LookAndFeelColoursAndComboBox)
{
    CLookAndFeel lookAndFeel;
    EXPECT_EQ (lookAndFeel.findColour (juce::TextButton::buttonColourId), juce::Colour (0xfffffafau));
    EXPECT_EQ (lookAndFeel.findColour (juce::ScrollBar::thumbColourId), juce::Colour (0xffd3d3d3u));
    EXPECT_EQ (lookAndFeel.findColour (juce::ProgressBar::backgroundColourId), juce::Colour (0xff00ffffu));
    EXPECT_EQ (lookAndFeel.findColour (juce::ProgressBar::foregroundColourId), juce::Colour (0xff87ceebu));
    EXPECT_EQ (lookAndFeel.getPopupMenuFont().getHeight(), 15.0f);

    // With a transparent button colour only the arrows show over the background.
    juce::ComboBox box;
    box.setLookAndFeel (&lookAndFeel);
    box.setSize (120, 24);
    box.setColour (juce::ComboBox::backgroundColourId, juce::Colours::white);
    box.setColour (juce::ComboBox::outlineColourId, juce::Colours::black);
    box.setColour (juce::ComboBox::buttonColourId, juce::Colours::transparentBlack);
    box.setColour (juce::ComboBox::arrowColourId, juce::Colours::red);
    juce::Image picture (juce::Image::ARGB, 120, 24, true);
    {
        juce::Graphics g (picture);
        // The arrow button is the 24 x 24 square at x 96, so the arrows are centred on x 108,
        // above and below row 12. With a transparent button colour, no lozenge is drawn.
        lookAndFeel.drawComboBox (g, 120, 24, false, 96, 0, 24, 24, box);
    }
    // The outline colour appears at the corner.
    EXPECT_EQ (picture.getPixelAt (0, 0), juce::Colours::black);
    EXPECT_EQ (picture.getPixelAt (97, 2), juce::Colours::white); // no lozenge
    EXPECT_EQ (picture.getPixelAt (108, 9), juce::Colours::red);  // the upper arrow
    EXPECT_EQ (picture.getPixelAt (108, 15), juce::Colours::red); // the lower arrow

    box.setColour (juce::ComboBox::buttonColourId, juce::Colours::blue);
    {
        juce::Graphics g (picture);
        lookAndFeel.drawComboBox (g, 120, 24, false, 96, 0, 24, 24, box);
    }
    // A blue button colour now paints over the middle of the button.
    EXPECT_NE (picture.getPixelAt (102, 12), juce::Colours::white);
    box.setLookAndFeel (nullptr);
}

TEST_F (PlayerPanelTest, BuiltInPicturesHaveTheirSizes)
{
    struct Case
    {
        BuiltInPicture which;
        int w, h;
    } cases[] = {{BuiltInPicture::button, 34, 17}, {BuiltInPicture::fader, 31, 34}, {BuiltInPicture::meter, 2, 14}, {BuiltInPicture::vu, 100, 6000}, {BuiltInPicture::panel, 593, 242}};
    for (const auto& c : cases)
    {
        const auto picture = getBuiltInPicture (c.which);
        ASSERT_TRUE (picture.isValid());
        EXPECT_EQ (picture.getWidth(), c.w);
        EXPECT_EQ (picture.getHeight(), c.h);
    }
    // The two button halves differ (normal and pressed), and the meter bar is lit.
    const auto button = getBuiltInPicture (BuiltInPicture::button);
    EXPECT_NE (button.getPixelAt (8, 8), button.getPixelAt (17 + 8, 8));
    // The meter bar's bottom row is fully opaque, so a lit bar shows at full strength.
    EXPECT_EQ (getBuiltInPicture (BuiltInPicture::meter).getPixelAt (0, 13).getAlpha(), 255);
}
} // namespace
