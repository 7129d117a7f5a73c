// The editor checks of the host test: what a DAW does with a plug-in's window, and a
// musician's mouse on it.
//
// Lifetime checks (on the demo instrument): the editor opened and closed twice in a
// row; two instances each with its editor open at once; editors created, shown and
// destroyed while an audio thread renders blocks with notes; random parameter changes
// every 10 ms for three seconds with the editor open and audio running; states set
// from a background thread with the editor open and audio running. They pass when
// nothing crashes or hangs and the editor still shows the instrument's panel.
//
// Pointer checks (on a small instrument written here, whose layout has a knob bound
// to the gain (2), a toggling button bound to the distortion switch (200), a knob
// bound to controller 74 (274), two meters of the main pair (33, 34) and a keyboard):
// the pointer is moved and pressed with XTest at screen positions computed from the
// window's place and the layout's coordinates, so the events travel through the X
// server to the plug-in's own window. What they did is read back as a host sees it:
// the instrument settings in the plug-in's state, the audio it renders, and pixels of
// the screen.
//
// Standalone checks: the built app started with a home of its own, on the demo
// instrument and then on the pointer-check instrument, its window found by title,
// the gain knob and the distortion switch worked with XTest, the window closed
// through the window system; the state the app saved on closing shows the changes.
//
// Every wait polls a condition with a deadline; nothing depends on a fixed sleep
// being long enough.

#include "HostEditorChecks.h"
#include "HostSupport.h"

#include "KseWriter.h"
#include "Records.h"
#include "WavWriter.h"

#include "XDisplay.h"
#include "../import/Sf2Builder.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <utility>

namespace host_editor
{
namespace
{
constexpr double sampleRate = 44100.0;
constexpr int blockSize = 256;


//==============================================================================
// The plug-in reads its library folder from its settings file in the home folder's
// configuration folder (XDG_CONFIG_HOME is not set here) when a new instance starts.
void useLibrary (const juce::File& folder)
{
    juce::PropertiesFile::Options options;
    options.applicationName = "pluginsettings";
    options.filenameSuffix = "xml";
    options.folderName = "~/.config/Kelvory Sound Host";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = true;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile settings (options);
    settings.setValue ("Vexmorra:Hearthwood.instruments", folder.getFullPathName());
    settings.saveIfNeeded();
}

const char* const pointerLayout =
    "<player width=\"420\" height=\"240\">"
    "<knob x=\"20\" y=\"20\" width=\"64\" height=\"64\" 2=\"2\"/>"
    "<button x=\"110\" y=\"30\" width=\"44\" height=\"44\" 2=\"200\" 3=\"1\" 8=\"Drive\"/>"
    "<knob x=\"180\" y=\"20\" width=\"64\" height=\"64\" 2=\"274\"/>"
    "<meter x=\"290\" y=\"60\" width=\"2\" height=\"14\" 2=\"33\"/>"
    "<meter x=\"296\" y=\"60\" width=\"2\" height=\"14\" 2=\"34\"/>"
    "<keyboard x=\"0\" y=\"140\" width=\"420\" height=\"100\" 4=\"48,71\"/>"
    "</player>";
// Places on the panel (EditorWindow::onScreen counts from the panel's top left, below
// the header bar, where the memory display sits too).
const juce::Rectangle<int> gainKnob (20, 20, 64, 64), driveButton (110, 30, 44, 44),
    controllerKnob (180, 20, 64, 64), meters (290, 60, 8, 14);
const juce::Point<int> lowestWhiteKey (12, 225);

// A mono WAV of a 441 Hz sine at 44.1 kHz.
bool writeSine (const juce::File& wav, int frames, float level, std::string& message)
{
    wav.getParentDirectory().createDirectory();
    std::vector<float> tone ((size_t) frames);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = level * (float) std::sin (2.0 * M_PI * 441.0 * (double) i / 44100.0);
    return kse::writeWav (wav.getFullPathName().toStdString(), tone, 1, 44100, kse::WavFormat {}, {}, message);
}

// A memory-mode instrument with one looped sine zone over the whole keyboard.
bool writePointerInstrument (const juce::File& file, juce::String& error)
{
    const auto wav = file.getSiblingFile ("tone.wav");
    constexpr int frames = 44100;
    std::string message;
    if (! writeSine (wav, frames, 0.5f, message))
        return (error = message), false;

    kse::KseInstrumentSpec plan;
    plan.name = "Window Test";
    plan.vendor = "Hearthwood tests";
    plan.record = kse::defaultInstrumentRecord();
    plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
    plan.layoutXml = pointerLayout;
    kse::GroupSpec group { kse::defaultGroupRecord(), "Tone", {} };
    group.record.active = 1;
    kse::ZoneSpec zone;
    zone.record = kse::defaultZoneRecord (frames);
    zone.record.loopStart = 0;
    zone.record.loopEnd = (uint64_t) frames - 1;
    zone.record.loopMode = KLoopMode::Loop;
    zone.samplePath = "tone.wav";
    group.zones.push_back (zone);
    plan.groups.push_back (group);
    if (! kse::writeKse (plan, file.getFullPathName().toStdString(), message))
        return (error = message), false;
    return true;
}

//==============================================================================
// The instrument settings record that follows the path of `instrument` in a state.
std::optional<KInstrumentRecord> settingsInState (const juce::MemoryBlock& saved, const juce::File& instrument)
{
    const auto path = instrument.getFullPathName();
    const auto length = (size_t) path.getNumBytesAsUTF8() + 1; // with its NUL
    for (const auto& candidate : stateCandidates (saved))
    {
        const auto* bytes = static_cast<const char*> (candidate.getData());
        for (size_t i = 0; i + length + sizeof (KInstrumentRecord) <= candidate.getSize(); ++i)
            if (std::memcmp (bytes + i, path.toRawUTF8(), length) == 0)
            {
                KInstrumentRecord record;
                std::memcpy (&record, bytes + i + length, sizeof record);
                return record;
            }
    }
    return std::nullopt;
}

std::optional<KInstrumentRecord> settingsInState (juce::AudioPluginInstance& instance, const juce::File& instrument)
{
    juce::MemoryBlock saved;
    instance.getStateInformation (saved);
    return settingsInState (saved, instrument);
}

//==============================================================================
// A top-level window holding a plug-in's editor, sized to it.
class EditorWindow : public juce::Component, private juce::ComponentListener
{
public:
    EditorWindow (juce::AudioPluginInstance& instance, juce::Point<int> place) : editor (instance.createEditorIfNeeded())
    {
        setOpaque (true);
        if (editor != nullptr)
        {
            addAndMakeVisible (*editor);
            editor->addComponentListener (this);
            setSize (std::max (1, editor->getWidth()), std::max (1, editor->getHeight()));
        }
        else
            setSize (100, 100);
        setTopLeftPosition (place);
        addToDesktop (0);
        setVisible (true);
    }
    ~EditorWindow() override
    {
        if (editor != nullptr)
            editor->removeComponentListener (this);
        // JUCE's embedding of a plug-in's X window (XEmbedComponent, under its LV2 and
        // VST3 editors) answers a resize of that window with a message that holds the
        // embedding by a plain pointer: whatever is pending runs first, while the
        // embedding is still there, or a message delivered after the editor is gone
        // reads freed memory (AddressSanitizer showed it in the editor checks under
        // load). Events that come later are not delivered to a deleted embedding.
        drainMessages();
        // The editor goes before the window it lives in, as hosts close them.
        editor.reset();
    }

    bool hasEditor() const { return editor != nullptr; }
    // The instrument's panel: the editor below its header bar (gui/CHeaderBar.h).
    static constexpr int headerBarHeight = 24;
    juce::Rectangle<int> editorOnScreen() const
    {
        return editor != nullptr ? editor->getScreenBounds().withTrimmedTop (headerBarHeight) : juce::Rectangle<int>();
    }
    juce::Point<int> onScreen (juce::Point<int> local) const { return editorOnScreen().getPosition() + local; }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

private:
    void componentMovedOrResized (juce::Component&, bool, bool wasResized) override
    {
        if (wasResized && editor != nullptr)
            setSize (editor->getWidth(), editor->getHeight());
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

//==============================================================================
// An audio thread as a host's: blocks of 256 samples at about the real-time pace,
// optionally with notes, and controllers handed over by the message thread.
class AudioRunner
{
public:
    AudioRunner (juce::AudioPluginInstance& p, bool withNotes) : instance (p), notes (withNotes)
    {
        thread = std::thread ([this] { run(); });
    }
    ~AudioRunner() { stop(); }

    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }

    void sendController (int number, int value) { pendingController = (number << 8) | value; }
    // The loudest sample since the last call.
    float takePeak() { return peak.exchange (0.0f); }
    bool wasAlwaysFinite() const { return finite.load(); }
    bool sentMidi() const { return midiOut.load(); }
    int blocksRendered() const { return blocks.load(); }

private:
    void run()
    {
        juce::ScopedNoDenormals noDenormals;
        const int channels = std::max ({ 2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels() });
        juce::AudioBuffer<float> buffer (channels, blockSize);
        juce::MidiBuffer midi;
        const auto blockTime = std::chrono::microseconds ((int) (1.0e6 * blockSize / sampleRate));
        auto next = std::chrono::steady_clock::now();
        for (int block = 0; ! stopping; ++block)
        {
            buffer.clear();
            midi.clear();
            if (notes)
            {
                if (block % 8 == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1, 60 + block % 12, (juce::uint8) 100), 0);
                if (block % 8 == 5)
                    midi.addEvent (juce::MidiMessage::allNotesOff (1), 17);
            }
            if (const int c = pendingController.exchange (-1); c >= 0)
                midi.addEvent (juce::MidiMessage::controllerEvent (1, c >> 8, c & 0x7f), 0);
            instance.processBlock (buffer, midi);
            if (! midi.isEmpty())
                midiOut = true;
            float loudest = 0.0f;
            for (int c = 0; c < std::min (2, buffer.getNumChannels()); ++c)
                for (int i = 0; i < blockSize; ++i)
                {
                    const float v = buffer.getSample (c, i);
                    if (! std::isfinite (v))
                        finite = false;
                    loudest = std::max (loudest, std::abs (v));
                }
            if (loudest > peak.load())
                peak = loudest;
            ++blocks;
            next += blockTime;
            std::this_thread::sleep_until (next);
        }
    }

    juce::AudioPluginInstance& instance;
    const bool notes;
    std::thread thread;
    std::atomic<bool> stopping { false }, finite { true }, midiOut { false };
    std::atomic<int> pendingController { -1 }, blocks { 0 };
    std::atomic<float> peak { 0.0f };
};

// Counts the parameter changes an instance reports to its host. A VST3 host turns
// incoming MIDI controllers into changes of the "MIDI CC" parameters the VST3 wrapper
// emulates them with: those are the host's own input coming in, not sent back.
struct ChangeCounter : juce::AudioProcessorListener
{
    std::atomic<int> parameterChanges { 0 };
    // Changes of "Filter Cutoff Frequency", the parameter controller 74 writes.
    std::atomic<int> cutoffChanges { 0 };
    void audioProcessorParameterChanged (juce::AudioProcessor* p, int index, float) override
    {
        auto* parameter = p->getParameters()[index];
        if (parameter == nullptr || ! parameter->getName (64).startsWith ("MIDI CC"))
            ++parameterChanges;
        if (parameter != nullptr && parameter->getName (64) == "Filter Cutoff Frequency")
            ++cutoffChanges;
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
};

//==============================================================================
struct Context
{
    juce::AudioPluginFormat& format;
    juce::PluginDescription description;
    const Record& record;
    xdisplay::Connection& x;
};

std::unique_ptr<juce::AudioPluginInstance> makeInstance (Context& c, juce::String& error)
{
    auto instance = c.format.createInstanceFromDescription (c.description, sampleRate, blockSize, error);
    if (instance != nullptr)
    {
        instance->setNonRealtime (false);
        instance->prepareToPlay (sampleRate, blockSize);
    }
    return instance;
}

// The instrument is loaded once its path heads the plug-in's state.
bool waitForInstrument (juce::AudioPluginInstance& instance, const juce::File& file)
{
    return waitFor ([&] { return settingsInState (instance, file).has_value(); }, 20000);
}

// With HW_EDITOR_CHECK_PICTURES naming a folder, what the screen showed at the
// pointer checks' main moments is kept there as PNGs (for looking at a failure).
void keepPicture (const juce::String& name, const juce::Image& image)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable ("HW_EDITOR_CHECK_PICTURES", {});
    if (folder.isEmpty() || ! image.isValid())
        return;
    static int serial = 0;
    juce::File file (juce::File (folder).getChildFile (juce::String (++serial).paddedLeft ('0', 2) + "-" + name + ".png"));
    file.deleteFile();
    juce::FileOutputStream stream (file);
    juce::PNGImageFormat().writeImageToStream (image, stream);
}

// The panel is up when the editor has the layout's size and the screen shows more
// than a blank window there, unchanged over two looks 100 ms apart.
//
// JUCE's LV2 host embeds a plug-in's window through an inner window of its own that
// now and then stays 1 x 1 pixels (it misses the plug-in window's first size), so the
// panel, though there, is clipped away. `allowClippedByHost` then accepts a viewable
// plug-in window of the panel's size below the host's window instead, and counts it.
int panelsClippedByHost = 0;

// When it is not, `why` (if given) gets what was last seen.
bool waitForPanel (Context& c, EditorWindow& window, juce::Point<int> layoutSize, bool allowClippedByHost = true,
                   juce::String* why = nullptr)
{
    juce::Image previous;
    juce::String lastSeen = "no look taken";
    const bool shown = waitFor ([&] {
        const auto area = window.editorOnScreen();
        if (area.getWidth() != layoutSize.x || area.getHeight() != layoutSize.y)
        {
            lastSeen = "editor at " + area.toString() + ", not the layout's size";
            return false;
        }
        auto now = c.x.grab (area);
        const int colours = xdisplay::countColours (now);
        const int changed = xdisplay::countDifferentPixels (now, previous);
        const bool settled = colours > 8 && changed == 0;
        lastSeen = "editor at " + area.toString() + ", " + juce::String (colours) + " colours, "
                   + juce::String (changed) + " pixels changed since the look before";
        previous = now;
        if (! settled)
            pump (90);
        return settled;
    }, 20000); // a machine busy with other builds can hold a second editor's first paint back for seconds
    if (why != nullptr)
        *why << lastSeen;
    if (shown)
        return true;
    keepPicture ("panel-not-shown", previous);
    if (juce::SystemStats::getEnvironmentVariable ("HW_EDITOR_CHECK_PICTURES", {}).isNotEmpty())
        std::cerr << c.x.describeWindows() << std::endl;
    auto* peer = window.getPeer();
    if (allowClippedByHost && peer != nullptr
        && c.x.hasViewableDescendant ((unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle(), layoutSize.x, layoutSize.y + EditorWindow::headerBarHeight))
    {
        ++panelsClippedByHost;
        return true;
    }
    return false;
}

// The panels' sizes: the layouts' (the editor adds its header bar above).
const juce::Point<int> demoLayoutSize (593, 242), pointerLayoutSize (420, 240);

//==============================================================================
void lifetimeChecks (Context& c, const juce::File& demo)
{
    juce::String error;
    // Opened twice, one editor after the other.
    {
        auto instance = makeInstance (c, error);
        bool ok = instance != nullptr && waitForInstrument (*instance, demo);
        juce::String why = instance == nullptr ? error : juce::String();
        for (int round = 0; ok && round < 2; ++round)
        {
            EditorWindow window (*instance, { 40, 40 });
            ok = window.hasEditor() && waitForPanel (c, window, demoLayoutSize);
            if (! ok)
                why << "round " << round << ": editor " << window.editorOnScreen().toString();
        }
        c.record ("editor opened twice, one after the other", ok, why);
    }
    // Two instances, each with its editor open at once.
    {
        auto first = makeInstance (c, error);
        auto second = makeInstance (c, error);
        bool ok = first != nullptr && second != nullptr && waitForInstrument (*first, demo) && waitForInstrument (*second, demo);
        if (ok)
        {
            EditorWindow a (*first, { 20, 20 });
            EditorWindow b (*second, { 20, 300 });
            juce::String seenA, seenB;
            ok = a.hasEditor() && b.hasEditor() && waitForPanel (c, a, demoLayoutSize, true, &seenA)
                 && waitForPanel (c, b, demoLayoutSize, true, &seenB);
            if (! ok)
                error << "first: " << (a.hasEditor() ? seenA : juce::String ("no editor")) << "; second: "
                      << (b.hasEditor() ? seenB : juce::String ("no editor"));
        }
        c.record ("two instances, each with its editor open", ok, error);
    }

    auto instance = makeInstance (c, error);
    if (instance == nullptr || ! waitForInstrument (*instance, demo))
        return c.record ("editor while audio runs", false, "no instance with the demo instrument: " + error);

    // Created, shown and destroyed while an audio thread plays notes.
    {
        AudioRunner audio (*instance, true);
        bool ok = true;
        for (int round = 0; ok && round < 6; ++round)
        {
            EditorWindow window (*instance, { 40, 40 });
            ok = window.hasEditor() && (round % 2 == 1 || waitForPanel (c, window, demoLayoutSize));
            pump (round * 15);
        }
        audio.stop();
        c.record ("editor opened and closed six times while audio plays notes", ok && audio.wasAlwaysFinite() && audio.blocksRendered() > 0,
                  juce::String (audio.blocksRendered()) + " blocks");
    }

    // Random parameter changes every 10 ms for three seconds, editor open, audio running.
    {
        EditorWindow window (*instance, { 40, 40 });
        bool ok = window.hasEditor() && waitForPanel (c, window, demoLayoutSize);
        AudioRunner audio (*instance, true);
        std::mt19937 random (20261213);
        juce::Array<juce::AudioProcessorParameter*> automated;
        for (auto* p : instance->getParameters())
            if (p->getName (64) != "Program" && p->getName (64) != "Bypass")
                automated.add (p);
        int changes = 0;
        const auto end = juce::Time::getMillisecondCounter() + 3000;
        while (juce::Time::getMillisecondCounter() < end)
        {
            auto* p = automated[(int) (random() % (juce::uint32) std::max (1, automated.size()))];
            if (p != nullptr)
            {
                p->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (random));
                ++changes;
            }
            pump (10);
        }
        for (auto* p : automated)
            p->setValueNotifyingHost (p->getDefaultValue());
        pump (100);
        audio.stop();
        c.record ("random parameter changes every 10 ms for 3 s, editor open, audio running",
                  ok && changes > 100 && audio.wasAlwaysFinite(), juce::String (changes) + " changes, " + juce::String (audio.blocksRendered()) + " blocks");
    }

    // States set from a background thread while the editor is open and audio runs.
    {
        juce::MemoryBlock state;
        instance->getStateInformation (state);
        EditorWindow window (*instance, { 40, 40 });
        bool ok = window.hasEditor() && waitForPanel (c, window, demoLayoutSize);
        AudioRunner audio (*instance, true);
        std::atomic<bool> done { false };
        std::thread setter ([&] {
            for (int i = 0; i < 5; ++i)
            {
                instance->setStateInformation (state.getData(), (int) state.getSize());
                std::this_thread::sleep_for (std::chrono::milliseconds (60));
            }
            done = true;
        });
        const bool finished = waitFor ([&] { return done.load(); }, 20000);
        setter.join();
        // The panel is still there (the same instrument came back) and draws.
        ok = ok && finished && waitForInstrument (*instance, demo) && waitForPanel (c, window, demoLayoutSize);
        audio.stop();
        c.record ("state set five times from a background thread, editor open, audio running", ok && audio.wasAlwaysFinite(),
                  finished ? juce::String() : juce::String ("the setter never returned"));
    }
    instance.reset();
    pump (50);
}

//==============================================================================
// Presses the pointer at `from`, moves it in steps to `to` and lets go, giving both
// message loops time to see every event.
void drag (Context& c, juce::Point<int> from, juce::Point<int> to)
{
    c.x.moveTo (from);
    pump (30);
    c.x.press();
    pump (30);
    constexpr int steps = 12;
    for (int i = 1; i <= steps; ++i)
    {
        c.x.moveTo (from + (to - from) * i / steps);
        pump (15);
    }
    c.x.release();
    pump (60);
}

void click (Context& c, juce::Point<int> at) { drag (c, at, at); }

// The same for a window of another process: our message loop only passes the time.
void dragOutside (xdisplay::Connection& x, juce::Point<int> from, juce::Point<int> to)
{
    x.moveTo (from);
    pump (60);
    x.press();
    pump (60);
    constexpr int steps = 12;
    for (int i = 1; i <= steps; ++i)
    {
        x.moveTo (from + (to - from) * i / steps);
        pump (30);
    }
    x.release();
    pump (150);
}

void pointerChecks (Context& c, const juce::File& instrumentFile)
{
    juce::String error;
    auto instance = makeInstance (c, error);
    if (instance == nullptr || ! waitForInstrument (*instance, instrumentFile))
        return c.record ("pointer: the window-test instrument loads", false, error);
    // The pointer needs the panel on screen: an editor clipped away by the host (see
    // waitForPanel) is closed and opened again, at most three times.
    std::unique_ptr<EditorWindow> owned;
    for (int attempt = 0; attempt < 3 && owned == nullptr; ++attempt)
    {
        owned = std::make_unique<EditorWindow> (*instance, juce::Point<int> (60, 60));
        if (! owned->hasEditor() || ! waitForPanel (c, *owned, pointerLayoutSize, false))
            owned.reset();
    }
    if (owned == nullptr)
        return c.record ("pointer: the editor shows the window-test panel", false, "not on screen after three openings");
    auto& window = *owned;
    AudioRunner audio (*instance, false);
    ChangeCounter changes;
    instance->addListener (&changes);
    auto shot = [&] (juce::Rectangle<int> r) { return c.x.grab (r + window.editorOnScreen().getPosition()); };
    keepPicture ("pointer-start", shot ({ 0, 0, pointerLayoutSize.x, pointerLayoutSize.y }));

    // A key of the on-screen keyboard pressed makes the engine sound; the meters of the
    // main pair (drawn over the panel's dark display) light up while it sounds and go
    // dark again after.
    {
        auto litPixels = [&] {
            const auto image = shot (meters);
            int lit = 0;
            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                    lit += image.getPixelAt (x, y).getBrightness() > 0.5f ? 1 : 0;
            return lit;
        };
        const bool darkBefore = waitFor ([&] { return litPixels() == 0; }, 5000);
        keepPicture ("meters-before", shot (meters));
        audio.takePeak();
        c.x.moveTo (window.onScreen (lowestWhiteKey));
        pump (30);
        c.x.press();
        float heldPeak = 0.0f;
        const bool sounded = waitFor ([&] { heldPeak = std::max (heldPeak, audio.takePeak()); return heldPeak > 0.01f; }, 5000);
        int litWhileHeld = 0;
        const bool rose = waitFor ([&] { litWhileHeld = litPixels(); return litWhileHeld > 8; }, 5000);
        keepPicture ("meters-held", shot (meters));
        keepPicture ("key-held", shot ({ 0, 0, pointerLayoutSize.x, pointerLayoutSize.y }));
        c.x.release();
        pump (30);
        c.record ("pointer: clicking a key of the on-screen keyboard makes the engine sound", sounded, "peak " + juce::String (heldPeak));
        // Release 100 ms, then the meters fall at 20 dB/s below their lower bound.
        const bool fell = waitFor ([&] { return litPixels() == 0; }, 6000);
        audio.takePeak();
        pump (200);
        const float afterPeak = audio.takePeak();
        keepPicture ("meters-after", shot (meters));
        c.record ("pointer: the meters rise while the note sounds and fall back after", darkBefore && rose && fell && afterPeak < 1.0e-4f,
                  juce::String ("dark before ") + (darkBefore ? "yes" : "no") + ", lit pixels while held " + juce::String (litWhileHeld)
                      + ", dark after " + (fell ? "yes" : "no") + ", peak after " + juce::String (afterPeak));
    }

    // The gain knob dragged down 120 pixels lowers gainDb (0 dB in a new instrument).
    {
        const auto before = settingsInState (*instance, instrumentFile);
        drag (c, window.onScreen (gainKnob.getCentre()), window.onScreen (gainKnob.getCentre() + juce::Point<int> (0, 120)));
        std::optional<KInstrumentRecord> after;
        const bool changed = waitFor ([&] { after = settingsInState (*instance, instrumentFile); return after && after->gainDb < -5.0f; }, 5000);
        c.record ("pointer: dragging the knob bound to 2 down lowers gainDb", before && before->gainDb == 0.0f && changed,
                  "gainDb " + juce::String (before ? before->gainDb : NAN) + " -> " + juce::String (after ? after->gainDb : NAN));
    }

    // The toggling button bound to 200 switches the distortion on, and off again.
    {
        click (c, window.onScreen (driveButton.getCentre()));
        const bool on = waitFor ([&] { auto r = settingsInState (*instance, instrumentFile); return r && r->distortionEnable != 0; }, 5000);
        click (c, window.onScreen (driveButton.getCentre()));
        const bool off = waitFor ([&] { auto r = settingsInState (*instance, instrumentFile); return r && r->distortionEnable == 0; }, 5000);
        c.record ("pointer: clicking the toggle button bound to 200 switches the distortion on and off", on && off,
                  juce::String ("on ") + (on ? "yes" : "no") + ", off " + (off ? "yes" : "no"));
    }

    // An incoming controller 74 turns the knob bound to 274 (drawn differently) and sends
    // nothing back: no MIDI out, and of the parameters only "Filter Cutoff Frequency"
    // changes, the setting the controller writes (the host reads back what plays).
    {
        const auto before = shot (controllerKnob);
        const int changesBefore = changes.parameterChanges.load();
        const int cutoffBefore = changes.cutoffChanges.load();
        audio.sendController (74, 127);
        const bool moved = waitFor ([&] { return xdisplay::countDifferentPixels (shot (controllerKnob), before) > 20; }, 5000);
        pump (200);
        const int others = (changes.parameterChanges.load() - changesBefore) - (changes.cutoffChanges.load() - cutoffBefore);
        c.record ("pointer: an incoming controller 74 moves the knob bound to 274 and sends nothing back",
                  moved && ! audio.sentMidi() && others == 0,
                  juce::String ("moved ") + (moved ? "yes" : "no") + ", MIDI out " + (audio.sentMidi() ? "yes" : "no") + ", changes of other parameters "
                      + juce::String (others));
        juce::AudioProcessorParameter* cutoff = nullptr;
        for (auto* p : instance->getParameters())
            if (p->getName (64) == "Filter Cutoff Frequency")
                cutoff = p;
        c.record ("pointer: the host reads back the cutoff controller 74 set",
                  cutoff != nullptr && waitFor ([&] { return std::abs (cutoff->getValue() - 1.0f) < 1.0e-4f; }, 3000),
                  cutoff != nullptr ? "value " + juce::String (cutoff->getValue()) : juce::String ("no such parameter"));
    }
    // MIDI learn: a right click on the gain knob opens its menu, a click on its first
    // item ("Learn MIDI controller") arms learning, and the next controller (20) moves
    // the gain over its whole range from then on; the state carries the assignment.
    {
        const auto knob = window.onScreen (gainKnob.getCentre());
        c.x.moveTo (knob);
        pump (30);
        c.x.press (3);
        pump (30);
        c.x.release (3);
        pump (400);
        // The menu opens at the pointer: its first item just below and right of it.
        click (c, knob + juce::Point<int> (30, 10));
        pump (200);
        audio.sendController (20, 127);
        std::optional<KInstrumentRecord> top, bottom;
        const bool toTop = waitFor ([&] { top = settingsInState (*instance, instrumentFile); return top && top->gainDb > 5.9f; }, 5000);
        audio.sendController (20, 0);
        const bool toBottom = waitFor ([&] { bottom = settingsInState (*instance, instrumentFile); return bottom && bottom->gainDb < -59.9f; }, 5000);
        juce::MemoryBlock saved;
        instance->getStateInformation (saved);
        // The trailing section: "HWML", version 2, one entry { 20, offset of gainDb }.
        bool sectionSaved = false;
        for (const auto& candidate : stateCandidates (saved))
        {
            const auto* bytes = static_cast<const char*> (candidate.getData());
            for (size_t i = 0; i + 20 <= candidate.getSize(); ++i)
                if (std::memcmp (bytes + i, "HWML", 4) == 0)
                    sectionSaved = sectionSaved
                                   || ((int) juce::ByteOrder::littleEndianInt (bytes + i + 4) == 2
                                       && (int) juce::ByteOrder::littleEndianInt (bytes + i + 12) == 20
                                       && (int) juce::ByteOrder::littleEndianInt (bytes + i + 16) == (int) offsetof (KInstrumentRecord, gainDb));
        }
        c.record ("pointer: learning controller 20 on the gain knob through its menu, the controller moves the gain over its range",
                  toTop && toBottom && sectionSaved,
                  "gainDb at 127 " + juce::String (top ? top->gainDb : NAN) + ", at 0 " + juce::String (bottom ? bottom->gainDb : NAN)
                      + ", learn section in the state " + (sectionSaved ? "yes" : "no"));
    }
    // A right click on the distortion switch opens its menu and leaves the switch as
    // it was; a click beside the menu (the panel's top left corner, where the demo's
    // layout has no control) closes it.
    {
        const auto before = settingsInState (*instance, instrumentFile);
        const auto button = window.onScreen (driveButton.getCentre());
        c.x.moveTo (button);
        pump (30);
        c.x.press (3);
        pump (30);
        c.x.release (3);
        pump (400);
        click (c, window.onScreen ({ 4, 4 }));
        pump (300);
        const auto after = settingsInState (*instance, instrumentFile);
        c.record ("pointer: a right click on the switch bound to 200 opens its menu without switching it",
                  before && after && before->distortionEnable == after->distortionEnable,
                  "distortionEnable " + juce::String (before ? before->distortionEnable : -1) + " -> "
                      + juce::String (after ? after->distortionEnable : -1));
    }
    audio.stop();
    instance->removeListener (&changes);
    c.record ("pointer: audio stayed finite", audio.wasAlwaysFinite(), {});
}
} // namespace

// The library browser through the pointer: the "Library" tab of the header bar, then
// the library's second instrument, a row of the browser's table; the host's state
// then names it. Places in the editor, above the panel (negative y) and below it:
// the bar's tabs are 70 pixels wide from x = 2; the browser's table starts 60 pixels
// below the bar's top with a 28-pixel header and 20-pixel rows (gui/CLibraryBrowser).
void browserChecks (Context& c, const juce::File& first, const juce::File& second)
{
    juce::String error;
    auto instance = makeInstance (c, error);
    if (instance == nullptr || ! waitForInstrument (*instance, first))
        return c.record ("browser: the library's first instrument loads", false, error);
    std::unique_ptr<EditorWindow> owned;
    for (int attempt = 0; attempt < 3 && owned == nullptr; ++attempt)
    {
        owned = std::make_unique<EditorWindow> (*instance, juce::Point<int> (60, 60));
        if (! owned->hasEditor() || ! waitForPanel (c, *owned, pointerLayoutSize, false))
            owned.reset();
    }
    if (owned == nullptr)
        return c.record ("browser: the editor shows the panel", false, "not on screen after three openings");
    auto& window = *owned;
    const int top = -EditorWindow::headerBarHeight;
    click (c, window.onScreen ({ 2 + 70 + 35, top + 12 }));
    // The scanner's first list comes within a second. The search field (from x = 6,
    // 30 pixels below the bar's top) takes the second instrument's folder name (both
    // instruments are named alike, and the search looks at folders too), so its row
    // is the only one, below its folder's title.
    //
    // JUCE's LV2 host does not pass typed keys on to the plug-in's window: there the
    // whole list is shown, the library's folder with the first instrument (rows 0, 1),
    // then the second one's folder and the second instrument (rows 2, 3).
    pump (1500);
    const bool typing = c.format.getName() != "LV2";
    if (typing)
    {
        click (c, window.onScreen ({ 60, top + 42 }));
        c.x.typeText ("windowtest2");
        pump (300);
    }
    const int row = typing ? 1 : 3;
    click (c, window.onScreen ({ 120, top + 60 + 28 + row * 20 + 10 }));
    const bool loaded = waitFor ([&] { return settingsInState (*instance, second).has_value(); }, 20000);
    if (! loaded)
        keepPicture ("browser-click", c.x.grab (window.editorOnScreen().withTrimmedTop (top)));
    c.record (typing ? "browser: the Library tab, a search typed, a click on the entry found loads it"
                     : "browser: the Library tab and a click on the second entry load it",
              loaded, {});
}

//==============================================================================
// The standalone app: started with a home of its own whose settings name a library
// holding the window-test instrument, its window found by title, the editor's place
// in it worked out from the window's size (the editor fills the window but for the
// frame: an equal border left, right and below, the title bar above), the pointer
// moved and pressed with XTest, then the window closed through the window system.
// The app saves the plug-in's state when its window is closed; that state shows what
// the pointer did. (Without an audio device the standalone renders nothing, so sound,
// meters and incoming MIDI are checked in the hosts above.)
namespace
{
// One run of the standalone app with a home of its own (settings naming `library`),
// its window, and where its editor is on the screen once the panel shows.
struct StandaloneRun
{
    juce::File app;
    juce::ChildProcess process;
    unsigned long window = 0;
    juce::Rectangle<int> editor;
    bool started = false, shown = false;

    StandaloneRun (xdisplay::Connection& x, const juce::File& app, const juce::File& home, const juce::File& library, juce::Point<int> layoutSize)
        : app (app)
    {
        const auto previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        useLibrary (library);
        started = process.start (app.getFullPathName(), 0);
        setenv ("HOME", previousHome.toRawUTF8(), 1);
        if (! started)
            return;
        juce::Image previous;
        shown = waitFor ([&] {
            window = window != 0 ? window : x.findTopLevelWindow ("Hearthwood");
            if (window == 0)
                return false;
            const auto frame = x.screenBounds (window);
            const int border = (frame.getWidth() - layoutSize.x) / 2;
            if (border < 0 || border > 8 || frame.getHeight() - border - layoutSize.y < 0)
                return false;
            editor = { frame.getX() + border, frame.getBottom() - border - layoutSize.y, layoutSize.x, layoutSize.y };
            auto now = x.grab (editor);
            const bool settled = xdisplay::countColours (now) > 8 && xdisplay::countDifferentPixels (now, previous) == 0;
            previous = now;
            if (! settled)
                pump (90);
            return settled;
        }, 20000);
        keepPicture ("standalone", previous);
        if (! shown && juce::SystemStats::getEnvironmentVariable ("HW_EDITOR_CHECK_PICTURES", {}).isNotEmpty())
            std::cerr << "window " << (juce::int64) window << "\n" << x.describeWindows() << std::endl;
    }

    // Closes the window as a window manager's close button does; true when the app
    // ended within 15 s (else it is killed, after its threads' stacks are printed
    // where gdb is at hand: an app that does not quit is stuck somewhere).
    bool close (xdisplay::Connection& x)
    {
        if (window != 0)
            x.askToClose (window);
        const bool ended = waitFor ([&] { return ! process.isRunning(); }, 15000);
        if (! ended)
        {
            std::cerr << "the standalone app did not quit within 15 s; its threads:" << std::endl;
            const auto command = "command -v gdb >/dev/null && gdb -batch -p \"$(pgrep -n -x '" + app.getFileName().toStdString()
                                 + "')\" -ex 'thread apply all bt' 1>&2";
            [[maybe_unused]] const int status = std::system (command.c_str());
            process.kill();
        }
        return ended;
    }
};
} // namespace

void runStandaloneChecks (const juce::File& app, const juce::File& demoInstrument, const Record& record)
{
    xdisplay::Connection x;
    if (! x.canDrive())
        return record ("an X display with XTest (run under xvfb-run)", false, {});
    const auto home = juce::File::createTempFile ("hw-standalone-home");
    home.createDirectory();

    // The demo instrument: the window takes its panel's size and shows it.
    {
        const auto library = home.getChildFile ("demo-library");
        library.createDirectory();
        demoInstrument.copyFileTo (library.getChildFile ("Demo.kse"));
        StandaloneRun run (x, app, home.getChildFile ("demo-home"), library, demoLayoutSize);
        record ("standalone: opens its editor on the demo instrument", run.started && run.shown, run.editor.toString());
        record ("standalone: closes when its window is asked to (demo)", run.close (x), {});
    }

    const auto instrumentFile = home.getChildFile ("library/WindowTest.kse");
    juce::String error;
    if (! writePointerInstrument (instrumentFile, error))
        return record ("writes the window-test instrument", false, error);
    StandaloneRun run (x, app, home, instrumentFile.getParentDirectory(), pointerLayoutSize);
    record ("standalone: opens its editor on the window-test panel", run.started && run.shown, run.editor.toString());
    if (run.shown)
    {
        const auto at = [&] (juce::Point<int> local) { return run.editor.getPosition() + local; };
        dragOutside (x, at (gainKnob.getCentre()), at (gainKnob.getCentre() + juce::Point<int> (0, 120)));
        dragOutside (x, at (driveButton.getCentre()), at (driveButton.getCentre()));
    }
    record ("standalone: closes when its window is asked to", run.close (x), {});

    // The state the app saved when its window closed.
    const auto savedState = [] (const juce::File& appHome) {
        juce::PropertiesFile::Options options;
        options.applicationName = "Hearthwood";
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        const auto previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
        setenv ("HOME", appHome.getFullPathName().toRawUTF8(), 1);
        juce::MemoryBlock state;
        {
            juce::PropertiesFile settings (options);
            state.fromBase64Encoding (settings.getValue ("filterState"));
        }
        setenv ("HOME", previousHome.toRawUTF8(), 1);
        return state;
    };
    const auto state = savedState (home);
    const auto saved = settingsInState (state, instrumentFile);
    record ("standalone: dragging the knob bound to 2 down lowered gainDb", saved && saved->gainDb < -5.0f,
            saved ? "gainDb " + juce::String (saved->gainDb) : "no saved state (" + juce::String ((int) state.getSize()) + " bytes)");
    record ("standalone: clicking the toggle button bound to 200 switched the distortion on", saved && saved->distortionEnable != 0,
            saved ? "distortionEnable " + juce::String (saved->distortionEnable) : juce::String ("no saved state"));

    // Files dragged from outside (as from a file manager) and dropped on the window: a
    // file that is no instrument changes nothing; an instrument from outside the
    // library loads (its panel sets the window's size) and is what the app saves.
    const auto dropped = home.getChildFile ("dropped");
    dropped.createDirectory();
    {
        const auto notes = dropped.getChildFile ("notes.txt");
        notes.replaceWithText ("not an instrument\n");
        const auto droppedInstrument = dropped.getChildFile ("Dropped Demo.kse");
        demoInstrument.copyFileTo (droppedInstrument);
        const auto dropHome = home.getChildFile ("drop-home");
        StandaloneRun dropRun (x, app, dropHome, instrumentFile.getParentDirectory(), pointerLayoutSize);
        if (dropRun.shown)
        {
            const auto frame = x.screenBounds (dropRun.window);
            const auto at = dropRun.editor.getCentre();
            const auto refused = x.dropFiles (at, { notes.getFullPathName() });
            pump (500);
            record ("standalone: a dropped file that is no instrument is taken and changes nothing",
                    refused.finished && x.screenBounds (dropRun.window) == frame, refused.toString());
            const auto before = x.grab (dropRun.editor);
            juce::Image over;
            const auto drop = x.dropFiles (at, { droppedInstrument.getFullPathName() }, [&] { over = x.grab (dropRun.editor); });
            keepPicture ("standalone-drop-over", over);
            record ("standalone: the window shows the drop target while files are dragged over it",
                    xdisplay::countDifferentPixels (before, over) > 0, {});
            const bool resized = waitFor ([&] { return x.screenBounds (dropRun.window).getWidth() == frame.getWidth() + demoLayoutSize.x - pointerLayoutSize.x; },
                                          20000);
            record ("standalone: a dropped instrument loads (its panel sets the window's size)", drop.finished && resized,
                    drop.toString() + ", window " + x.screenBounds (dropRun.window).toString());
        }
        record ("standalone: closes when its window is asked to (drops)", dropRun.close (x), {});
        const auto dropState = savedState (dropHome);
        record ("standalone: the dropped instrument is what the app saves", settingsInState (dropState, droppedInstrument).has_value(),
                juce::String ((int) dropState.getSize()) + " bytes saved");
    }

    // Each other kind of file, and a folder, dropped in a run of its own: what the app
    // saves names what was dropped (a SoundFont's file, which loads its first preset; a
    // folder's instrument).
    {
        const auto tone = dropped.getChildFile ("sfz/tone.wav");
        std::string message;
        const bool wrote = writeSine (tone, 22050, 0.4f, message);
        const auto sfz = tone.getSiblingFile ("Dropped Tone.sfz");
        sfz.replaceWithText ("<region> sample=tone.wav lokey=0 hikey=127 pitch_keycenter=69\n");
        const auto folderSfz = dropped.getChildFile ("a folder/Folder Tone.sfz");
        folderSfz.getParentDirectory().createDirectory();
        tone.copyFileTo (folderSfz.getSiblingFile ("tone.wav"));
        folderSfz.replaceWithText ("<region> sample=tone.wav\n");

        using B = hwimport::test::Sf2Build;
        B font;
        B::Sample sample { "Tone", B::sine (2000, 0.0628, 12000) };
        sample.loopStart = 100, sample.loopEnd = 1900;
        font.samples = { sample };
        font.instruments = { { "Tone", { { { B::gen (54, 1), B::gen (53, 0) } } } } };
        font.presets = { { "Dropped Font Tone", 0, 0, { { { B::gen (41, 0) } } } } };
        const auto sf2 = dropped.getChildFile ("Dropped Font.sf2");
        const bool wroteFont = kse::writeFileBytes (sf2.getFullPathName().toStdString(), font.build(), message);
        record ("standalone: writes the files to drop", wrote && wroteFont, message);

        struct Kind
        {
            const char* what;
            juce::File file;      // what is dropped
            juce::String saved;   // the path the saved state names
        };
        const Kind kinds[] = {
            { "an SFZ file", sfz, sfz.getFullPathName() },
            { "a SoundFont (its first preset)", sf2, sf2.getFullPathName() },
            { "a folder (its instrument)", folderSfz.getParentDirectory(), folderSfz.getFullPathName() },
        };
        int n = 0;
        for (const auto& kind : kinds)
        {
            const auto kindHome = home.getChildFile ("drop-kind-" + juce::String (++n));
            StandaloneRun run (x, app, kindHome, instrumentFile.getParentDirectory(), pointerLayoutSize);
            xdisplay::Connection::Drop drop;
            if (run.shown)
            {
                const auto frame = x.screenBounds (run.window);
                drop = x.dropFiles (run.editor.getCentre(), { kind.file.getFullPathName() });
                // The instrument's own panel sets the window's size once it has loaded.
                waitFor ([&] { return x.screenBounds (run.window) != frame; }, 10000);
            }
            const bool closed = run.close (x);
            const auto state = savedState (kindHome);
            record (juce::String ("standalone: ") + kind.what + " dropped on the window loads and is what the app saves",
                    drop.finished && closed && settingsInState (state, juce::File (kind.saved)).has_value(),
                    drop.toString() + (closed ? ", quit" : ", did not quit (killed)") + ", " + juce::String ((int) state.getSize())
                        + " bytes saved");
        }
    }
    home.deleteRecursively();
}

void runEditorChecks (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier, const juce::File& demoInstrument,
                      const Record& record)
{
    xdisplay::Connection x;
    if (! x.canDrive())
        return record ("an X display with XTest (run under xvfb-run)", false, juce::String (getenv ("DISPLAY") != nullptr ? getenv ("DISPLAY") : "no DISPLAY"));
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, fileOrIdentifier);
    if (found.size() != 1)
        return record ("finds the plug-in for the editor checks", false, fileOrIdentifier);
    Context c { format, *found[0], record, x };

    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto demoLibrary = home.getChildFile ("editor-demo-library");
    demoLibrary.createDirectory();
    const auto demo = demoLibrary.getChildFile ("Demo.kse");
    if (! demoInstrument.copyFileTo (demo))
        return record ("the demo instrument", false, demoInstrument.getFullPathName());
    useLibrary (demoLibrary);
    lifetimeChecks (c, demo);

    const auto windowLibrary = home.getChildFile ("editor-window-library");
    const auto windowInstrument = windowLibrary.getChildFile ("WindowTest.kse");
    juce::String error;
    if (! writePointerInstrument (windowInstrument, error))
        return record ("writes the window-test instrument", false, error);
    useLibrary (windowLibrary);
    pointerChecks (c, windowInstrument);
    pump (50);

    const auto browserLibrary = home.getChildFile ("editor-browser-library");
    const auto browserFirst = browserLibrary.getChildFile ("WindowTest.kse"), browserSecond = browserLibrary.getChildFile ("WindowTest2/WindowTest2.kse");
    if (! writePointerInstrument (browserFirst, error) || ! writePointerInstrument (browserSecond, error))
        return record ("writes the browser's instruments", false, error);
    useLibrary (browserLibrary);
    browserChecks (c, browserFirst, browserSecond);
    pump (50);
    if (std::exchange (panelsClippedByHost, 0) > 0)
        std::cout << "note: the host's embedding window clipped a shown panel away (JUCE's LV2 host); the plug-in's window was there" << std::endl;
    if (const int errors = xdisplay::Connection::errorCount().exchange (0); errors > 0)
        std::cout << "note: " << errors << " X error(s) ignored as hosts do, the last " << xdisplay::Connection::lastError() << std::endl;
}
} // namespace host_editor
