#include "KInstrument.h"
#include "Conversions.h"
#include "EngineThread.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr uint64_t ringSlots = kse::config::eventRingSlots;

const char* const defaultLayoutText =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<player width=\"593\" height=\"242\">\n"
    "<images/>\n"
    "<label x=\"173\" y=\"62\" width=\"286\" height=\"21\" 8=\"\" 2=\"1\" 16777957=\"ffffffff\"/>\n"
    "<label x=\"149\" y=\"82\" width=\"317\" height=\"23\" 8=\"\" 2=\"2\" 16777957=\"ffffffff\"/>\n"
    "<keyboard x=\"9\" y=\"180\" width=\"574\" height=\"60\" 4=\"36,95\"/>\n"
    "<knob x=\"75\" y=\"123\" width=\"40\" height=\"40\" 2=\"101\" 16782198=\"66dfc4c4\" 16782197=\"7fdadadc\"/>\n"
    "<knob x=\"148\" y=\"124\" width=\"40\" height=\"40\" 2=\"102\" 16782198=\"66dfc4c4\" 16782197=\"7fdadadc\"/>\n"
    "<knob x=\"222\" y=\"123\" width=\"40\" height=\"40\" 2=\"103\" 16782198=\"66dfc4c4\" 16782197=\"7fdadadc\"/>\n"
    "<knob x=\"309\" y=\"124\" width=\"40\" height=\"40\" 2=\"104\" 16782198=\"66dfc4c4\" 16782197=\"7fdadadc\"/>\n"
    "<knob x=\"393\" y=\"124\" width=\"40\" height=\"40\" 2=\"2\" 16782198=\"66dfc4c4\" 16782197=\"7fdadadc\"/>\n"
    "<knob x=\"477\" y=\"124\" width=\"40\" height=\"40\" 2=\"3\" 16782198=\"66dfc4c4\" 16782197=\"7fdadadc\"/>\n"
    "<button x=\"471\" y=\"82\" width=\"24\" height=\"22\" 2=\"9\" 1=\"0\"/>"
    "<meter x=\"479\" y=\"67\" width=\"2\" height=\"14\" 2=\"1\"/>"
    "<meter x=\"485\" y=\"67\" width=\"2\" height=\"14\" 2=\"2\"/></player>";
} // namespace

const char* KInstrument::defaultLayoutXml() { return defaultLayoutText; }

void designBiquad (KBiquad& section, int kind, double frequency, double rate, double q)
{
    const double w = 2.0 * M_PI * frequency / rate;
    const double cosW = std::cos (w);
    const double alpha = std::sin (w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    double b0, b1;
    if (kind == 0)
    {
        b0 = (1.0 - cosW) / 2.0;
        b1 = 1.0 - cosW;
    }
    else
    {
        b0 = (1.0 + cosW) / 2.0;
        b1 = -(1.0 + cosW);
    }
    section.b0 = (float) (b0 / a0);
    section.b1 = (float) (b1 / a0);
    section.b2 = (float) (b0 / a0);
    section.a1 = (float) (-2.0 * cosW / a0);
    section.a2 = (float) ((1.0 - alpha) / a0);
}

// ------------------------------------------------------------------------------------
KInstrument::KInstrument()
{
    noteVelocity.fill (127);
    std::memset (&record, 0, sizeof (record));
    record.preloadFrames = record.storedPreloadFrames = 44100;
    record.sixteenBit = record.storedSixteenBit = 1;
    record.diskStreaming = record.storedDiskStreaming = 1;
    record.polyphony = record.storedPolyphony = 32;
    setDefaults();
    rebuildVoices();
    createDefaultGroup();
    kse::engine::addClient (this);
}

KInstrument::~KInstrument()
{
    closing.store (true, std::memory_order_release);
    // After this returns the engine thread neither runs nor starts our threadProc.
    kse::engine::removeClient (this);
    clearInstrument();
    for (auto& voice : voices)
        voice->finish();
    voicePool.clear();
    voices.clear();
}

void KInstrument::setDefaults()
{
    record.interpolation = KInterpolation::High;
    record.velocityCurve = KVelocityCurve::Normal;
    record.gainDb = 0.0f;
    record.pan = 0.0f;
    record.lfoWaveform = KLfoWaveform::Triangle;
    record.lfoTarget = KLfoTarget::Pitch;
    record.lfoDepthSource = KLfoDepthSource::ModWheel;
    record.lfoRate = 3.0f;
    record.lfoDepth = 0.0f;
    record.reverbSend = 0.0f;
    record.velocityFloorDb = -48;
    record.velocityTopCutDb = 0;
    record.clipOutput = 1;
    record.distortionDrive = 1.0f;
    record.distortionGain = 0.7f;
    record.distortionMix = 0.5f;
    record.delayTime = 0.25f;
    record.delayFeedback = 0.01f;
    record.delayMix = 0.5f;
    record.chorusFrequency = 0.5f;
    record.chorusMod = 0.5f;
    record.chorusMix = 0.5f;
    record.reverbSize = 0.6f;
    record.reverbDamping = 1.0f;
    record.reverbWidth = 0.7f;
    record.reverbMix = 0.5f;
    name = "Untitled";
    vendor = "Quorvanta";
    panelImage.clear();
    layoutXml = defaultLayoutText;
}

void KInstrument::createDefaultGroup()
{
    clearInstrument();
    addGroup ("Default Group");
    activateGroup (groups.front().get());
    currentGroup = groups.front().get();
    setDefaults();
    updateSettings();
}

void KInstrument::clearInstrument()
{
    clearGroups();
    panelImage.clear();
    extraText.clear();
    // After the zones, which borrow it.
    instrumentFile.reset();
}

KGroup* KInstrument::addGroup (const std::string& groupName)
{
    groups.push_back (std::make_unique<KGroup> (groupName));
    currentGroup = groups.back().get();
    return currentGroup;
}

void KInstrument::clearGroups()
{
    currentGroup = nullptr;
    activeGroups.clear();
    for (auto& group : groups)
        group.reset();
    groups.clear();
}

KGroup* KInstrument::groupAt (int index) const
{
    if (index < 0 || index >= groupCount())
        return nullptr;
    return groups[(size_t) index].get();
}

void KInstrument::setCurrentGroup (int index)
{
    currentGroup = groupAt (index);
}

int KInstrument::currentGroupIndex() const
{
    for (int i = 0; i < groupCount(); ++i)
        if (groups[(size_t) i].get() == currentGroup && currentGroup != nullptr)
            return i;
    return -1;
}

bool KInstrument::isGroupActive (const KGroup* group) const
{
    return group != nullptr && std::find (activeGroups.begin(), activeGroups.end(), group) != activeGroups.end();
}

void KInstrument::deactivateGroup (KGroup* group)
{
    const auto found = std::find (activeGroups.begin(), activeGroups.end(), group);
    if (group == nullptr || found == activeGroups.end())
        return;
    activeGroups.erase (found);
    group->record.active = 0;
    if (delegate != nullptr)
        delegate->groupsChanged();
}

void KInstrument::selectGroup (int index)
{
    KGroup* group = groupAt (index);
    if (group == nullptr)
        return;
    clearActiveGroups();
    activateGroup (group);
    currentGroup = group;
}

void KInstrument::activateGroup (KGroup* group)
{
    if (group == nullptr || std::find (activeGroups.begin(), activeGroups.end(), group) != activeGroups.end())
        return;
    activeGroups.push_back (group);
    group->record.active = 1;
    if (delegate != nullptr)
        delegate->groupsChanged();
}

void KInstrument::clearActiveGroups()
{
    for (auto* group : activeGroups)
        group->record.active = 0;
    activeGroups.clear();
}

// ------------------------------------------------------------------------------------
void KInstrument::setSampleRate (float rate)
{
    sampleRate = rate;
    effects.prepare (rate);
    effects.setTempo (tempoBpm, timeSigDenominator);
    lfo.setSampleRate (rate);
    if (! isClosing())
        for (auto& group : groups)
            group->updateZones();
}

void KInstrument::setTempo (float bpm, int32_t denominator)
{
    // A host may report a tempo of 0 (or garbage) while stopped; tempo-synchronised
    // delay times would divide by it, so such a report keeps the stored values.
    if (! std::isfinite (bpm) || bpm <= 0.0f || denominator <= 0)
        return;
    if (std::abs (bpm - tempoBpm) <= 0.1f && denominator == timeSigDenominator)
        return;
    tempoBpm = bpm;
    timeSigDenominator = denominator;
    effects.setTempo (bpm, denominator);
    if (record.delayEnable != 0)
        effects.applySettings (record);
}

void KInstrument::updateSettings()
{
    float gain = std::pow (10.0f, record.gainDb / 20.0f);
    if (gain < 0.000001f)
        gain = 0.0f;
    masterGainTarget = gain;

    if (record.pan <= 0.0f)
    {
        panGainLeft = 1.0f;
        panGainRight = std::abs (record.pan + 1.0f);
    }
    else
    {
        panGainRight = 1.0f;
        panGainLeft = std::abs (1.0f - record.pan);
    }

    lfo.setRate (record.lfoRate);
    lfo.setWaveform (record.lfoWaveform);

    // Without a valid rate the design would give NaN coefficients; the filter then
    // keeps its coefficients until the rate is set.
    if (record.filterType > 0 && sampleRate > 0.0f)
    {
        const double cutoff = std::trunc ((double) record.filterCutoff * 19980.0 + 20.0);
        const int kind = record.filterType == KFilterType::LowPass ? 0 : 1;
        designBiquad (filterLeft, kind, cutoff, sampleRate, 1.0);
        designBiquad (filterRight, kind, cutoff, sampleRate, 1.0);
    }

    effects.applySettings (record);

    if (delegate != nullptr)
        delegate->settingsChanged();
}

void KInstrument::applyStoredSettings()
{
    // Stored values come from files: a preload or polyphony that no instrument needs
    // would only exhaust memory (every streaming voice holds two preload-sized
    // halves), so they are brought into the engine's limits first.
    if (record.storedPreloadFrames <= 0)
        record.storedPreloadFrames = kse::config::defaultPreloadFrames;
    record.storedPreloadFrames = std::min (record.storedPreloadFrames, kse::config::maxPreloadFrames);
    record.storedPolyphony = std::clamp (record.storedPolyphony, 0, kse::config::maxPolyphony);
    record.preloadFrames = record.storedPreloadFrames;
    record.sixteenBit = record.storedSixteenBit;
    record.diskStreaming = record.storedDiskStreaming;
    record.polyphony = record.storedPolyphony;
}

void KInstrument::rebuildVoices()
{
    for (auto& voice : voices)
        voice->finish();
    voicePool.clear();
    voices.clear();

    const int count = std::max (0, record.polyphony);
    voices.reserve ((size_t) count);
    voicePool.reserve ((size_t) count);
    for (int i = 0; i < count; ++i)
    {
        std::unique_ptr<KVoice> voice;
        if (record.diskStreaming != 0)
            voice = std::make_unique<KDSVoice> (record.preloadFrames, record.sixteenBit != 0);
        else
            voice = std::make_unique<KVoice>();
        voicePool.push_back (voice.get());
        voices.push_back (std::move (voice));
    }
}

// ------------------------------------------------------------------------------------
void KInstrument::threadProc()
{
    if (record.diskStreaming == 0 || isClosing())
        return;
    std::lock_guard<std::mutex> lock (instrumentLock);
    // Streaming voices are served here once they exist (streaming voice).
}

// ------------------------------------------------------------------------------------
void KInstrument::pushMidiEvent (uint8_t type, uint8_t channel, uint8_t data1, uint8_t data2, int32_t offset)
{
    const uint64_t write = eventWriteIndex.load (std::memory_order_relaxed);
    const uint64_t next = (write + 1) % ringSlots;
    if (next == eventReadIndex.load (std::memory_order_acquire))
        return; // full: the event is dropped
    KMidiEvent& slot = eventRing[(size_t) write];
    slot.status = (uint8_t) ((type & 0xF0) | (channel & 0x0F));
    slot.data1 = data1;
    slot.data2 = data2;
    slot.offset = offset == -1 ? 0 : offset;
    eventWriteIndex.store (next, std::memory_order_release);
}

void KInstrument::pushRawMidi (const uint8_t bytes[3], int32_t offset)
{
    pushMidiEvent ((uint8_t) (bytes[0] & 0xF0), (uint8_t) (bytes[0] & 0x0F), bytes[1], bytes[2], offset);
}

void KInstrument::postMidiEvent (uint8_t type, uint8_t channel, uint8_t data1, uint8_t data2, int32_t offset)
{
    std::lock_guard<std::mutex> lock (postedWriterLock);
    const uint64_t write = postedWriteIndex.load (std::memory_order_relaxed);
    const uint64_t next = (write + 1) % ringSlots;
    if (next == postedReadIndex.load (std::memory_order_acquire))
        return;
    KMidiEvent& slot = postedEvents[(size_t) write];
    slot.status = (uint8_t) ((type & 0xF0) | (channel & 0x0F));
    slot.data1 = data1;
    slot.data2 = data2;
    slot.offset = offset == -1 ? 0 : offset;
    postedWriteIndex.store (next, std::memory_order_release);
}

void KInstrument::drainPostedEvents()
{
    uint64_t read = postedReadIndex.load (std::memory_order_relaxed);
    const uint64_t write = postedWriteIndex.load (std::memory_order_acquire);
    while (read != write)
    {
        const KMidiEvent& e = postedEvents[(size_t) read];
        pushMidiEvent ((uint8_t) (e.status & 0xF0), (uint8_t) (e.status & 0x0F), e.data1, e.data2, e.offset);
        read = (read + 1) % ringSlots;
    }
    postedReadIndex.store (read, std::memory_order_release);
}

int KInstrument::pendingEventCount() const
{
    const uint64_t read = eventReadIndex.load (std::memory_order_acquire);
    const uint64_t write = eventWriteIndex.load (std::memory_order_acquire);
    return (int) ((write + ringSlots - read) % ringSlots);
}

std::vector<KMidiEvent> KInstrument::peekEvents() const
{
    std::vector<KMidiEvent> events;
    uint64_t read = eventReadIndex.load (std::memory_order_acquire);
    const uint64_t write = eventWriteIndex.load (std::memory_order_acquire);
    while (read != write)
    {
        events.push_back (eventRing[(size_t) read]);
        read = (read + 1) % ringSlots;
    }
    return events;
}

void KInstrument::processEvents (uint32_t index, bool isLastSample)
{
    for (;;)
    {
        const uint64_t read = eventReadIndex.load (std::memory_order_relaxed);
        if (read == eventWriteIndex.load (std::memory_order_acquire))
            return;
        const KMidiEvent event = eventRing[(size_t) read];
        if ((uint32_t) event.offset > index && ! isLastSample)
            return;
        eventReadIndex.store ((read + 1) % ringSlots, std::memory_order_release);
        applyEvent (event);
    }
}

void KInstrument::applyEvent (const KMidiEvent& event)
{
    // The controller and program memory; notes, group switching and the controller
    // table act here once voices and zone picking exist (note handling).
    const int type = event.status & 0xF0;
    if (type == 0xB0)
        controllers[event.data1 & 0x7F] = event.data2;
    else if (type == 0xC0)
        program = event.data1;
}

void KInstrument::resetControllers()
{
    // Every controller is set back to 0 through its normal handling, except those in
    // `kept`, which carry settings a load must not undo (and 121, the reset itself).
    static constexpr uint8_t kept[] = { 6, 7, 8, 10, 11, 40, 43, 72, 73, 74, 75, 76, 89, 91, 121 };
    for (int controller = 0; controller < kse::config::midiControllers; ++controller)
        if (std::find (std::begin (kept), std::end (kept), controller) == std::end (kept))
            postMidiEvent (0xB0, 0, (uint8_t) controller, 0, 0);
}

void KInstrument::stopAllVoices()
{
    for (auto& voice : voices)
        if (voice->isActive())
            voice->finish();
}

void KInstrument::releaseVoices (bool sustainedOnly, bool fast)
{
    if (isClosing())
        return;
    (void) sustainedOnly; // every voice counts as unsustained until the pedal is handled
    for (auto& voice : voices)
        if (voice->isActive())
        {
            if (fast)
                voice->fastRelease();
            else
                voice->release();
        }
}

// ------------------------------------------------------------------------------------
void KInstrument::renderBlock (float* const* channels, int32_t channelCount, int32_t sampleCount)
{
    if (channels == nullptr || sampleCount < 1)
        return;
    for (int32_t c = 0; c < channelCount; ++c)
        if (channels[c] != nullptr)
            std::fill (channels[c], channels[c] + sampleCount, 0.0f);
    if (isClosing() || channelCount < 2)
        return;

    drainPostedEvents();

    const bool clip = record.clipOutput != 0;
    for (int32_t i = 0; i < sampleCount; ++i)
    {
        processEvents ((uint32_t) i, i == sampleCount - 1);

        // Pitch and gain move by at most 0.01 a sample toward their targets.
        pitchGliding = true;
        if (pitchFactor == pitchFactorTarget)
            pitchGliding = false;
        else if (std::abs (pitchFactor - pitchFactorTarget) < 0.01f)
            pitchFactor = pitchFactorTarget;
        else
            pitchFactor += pitchFactor < pitchFactorTarget ? 0.01f : -0.01f;

        if (std::abs (masterGain - masterGainTarget) < 0.01f)
            masterGain = masterGainTarget;
        else
            masterGain += masterGain < masterGainTarget ? 0.01f : -0.01f;

        lfo.tick();

        float& left = channels[0][i];
        float& right = channels[1][i];
        if (record.filterType > 0)
        {
            left = filterLeft.process (left);
            right = filterRight.process (right);
        }
        effects.processSample (left, right);

        if (clip)
            for (int32_t c = 0; c + 1 < channelCount; c += 2)
            {
                channels[c][i] = std::clamp (channels[c][i], -1.0f, 1.0f);
                channels[c + 1][i] = std::clamp (channels[c + 1][i], -1.0f, 1.0f);
            }
    }
}
