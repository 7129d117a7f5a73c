#include "KInstrument.h"
#include "Conversions.h"
#include "EngineThread.h"
#include "Platform.h"
#include "RecordFields.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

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

// ------------------------------------------------------------------------------------
KInstrument::KInstrument()
{
    KSE_EXPECT_THREAD (kse::threads::message);
    noteVelocity.fill (127);
    record = newRecord();
    setDefaults();
    rebuildVoices();
    createDefaultGroup();
    kse::engine::addClient (this);
}

KInstrument::KInstrument (Aside) : servedByEngine (false)
{
    noteVelocity.fill (127);
    record = newRecord();
    setDefaults();
}

KInstrument::~KInstrument()
{
    KSE_EXPECT_THREAD (kse::threads::message);
    closing.store (true, std::memory_order_release);
    // After this returns the engine thread neither runs nor starts our threadProc.
    if (servedByEngine)
        kse::engine::removeClient (this);
    stopAllVoices();
    clearInstrument();
    voicePool.clear();
    voices.clear();
}

KInstrumentRecord KInstrument::newRecord()
{
    return kse::defaultInstrumentRecord();
}

void KInstrument::setDefaults()
{
    kse::applyPlayingDefaults (record);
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
    // The active set never holds more groups than exist, so the audio thread's
    // activations never allocate.
    activeGroups.reserve (groups.size());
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
    KSE_EXPECT_THREAD (kse::threads::message);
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
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    const auto found = std::find (activeGroups.begin(), activeGroups.end(), group);
    if (group == nullptr || found == activeGroups.end())
        return;
    activeGroups.erase (found);
    group->record.active = 0;
    group->publish();
    if (delegate != nullptr)
        delegate->groupsChanged();
}

void KInstrument::selectGroup (int index)
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    KGroup* group = groupAt (index);
    if (group == nullptr)
        return;
    clearActiveGroups();
    activateGroup (group);
    currentGroup = group;
}

void KInstrument::activateGroup (KGroup* group)
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    if (group == nullptr || std::find (activeGroups.begin(), activeGroups.end(), group) != activeGroups.end())
        return;
    activeGroups.push_back (group);
    group->record.active = 1;
    group->publish();
    if (delegate != nullptr)
        delegate->groupsChanged();
}

void KInstrument::clearActiveGroups()
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    for (auto* group : activeGroups)
    {
        group->record.active = 0;
        group->publish();
    }
    activeGroups.clear();
}

void KInstrument::postSelectGroup (int index)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    if (index < 0 || index >= (int) groups.size() || index > 0x3FFF)
        return;
    postEvent (selectGroupStatus, (uint8_t) (index & 0x7F), (uint8_t) (index >> 7), 0);
}

void KInstrument::postActivateGroup (int index, bool active)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    if (index < 0 || index >= (int) groups.size() || index > 0x3FFF)
        return;
    postEvent (active ? activateGroupStatus : deactivateGroupStatus, (uint8_t) (index & 0x7F), (uint8_t) (index >> 7), 0);
}

// ------------------------------------------------------------------------------------
void KInstrument::setSampleRate (float rate)
{
    KSE_EXPECT_THREAD (kse::threads::message);
    // The rate reaches every zone, so it is applied under instrumentLock: a load on
    // another thread rebuilds the groups under that lock. A load may run for seconds
    // and wait meanwhile for the host's message thread (which calls this) to find a
    // missing sample, so this never waits for a load: the rate is left pending and
    // the load applies it, before it releases the lock or just after.
    pendingSampleRate.store (rate, std::memory_order_relaxed);
    sampleRatePending.store (true, std::memory_order_release);
    for (;;)
    {
        if (instrumentLock.try_lock())
        {
            applyPendingSampleRate();
            instrumentLock.unlock();
            return;
        }
        if (fileLoading.load (std::memory_order_acquire))
            return;
        std::this_thread::yield(); // the engine thread holds the lock only briefly
    }
}

void KInstrument::applyPendingSampleRate()
{
    if (! sampleRatePending.exchange (false, std::memory_order_acq_rel))
        return;
    const float rate = pendingSampleRate.load (std::memory_order_relaxed);
    sampleRate = rate;
    effects.prepare (rate);
    effects.setTempo (tempoBpm, timeSigDenominator);
    lfo.setSampleRate (rate);
    // Coefficients designed for the old rate would move the filter's corner by the
    // ratio of the rates until the next settings change.
    askForFilterDesign();
    if (! isClosing())
        for (auto& group : groups)
            group->updateZones();
}

void KInstrument::designFilterIfAsked()
{
    const uint32_t asked = filterDesignsAsked.load (std::memory_order_acquire);
    if (asked == filterDesignsMade)
        return;
    filterDesignsMade = asked;
    // Without a valid rate there is nothing to design for; the filter keeps its
    // coefficients until a rate is set. The history stays, so a change while notes
    // sound does not restart the filter from silence.
    if (record.filterType <= 0 || ! (sampleRate > 0.0f))
        return;
    // The cutoff setting 0 ... 1 spans 20 Hz ... 20 kHz linearly, in whole hertz; the
    // design keeps it below the Nyquist frequency of the rate.
    const double cutoff = std::trunc ((double) record.filterCutoff * 19980.0 + 20.0);
    const auto kind = record.filterType == KFilterType::LowPass ? KBiquad::lowPass : KBiquad::highPass;
    filterLeft.design (kind, cutoff, sampleRate, 1.0);
    filterRight.design (kind, cutoff, sampleRate, 1.0);
}

void KInstrument::setTempo (float bpm, int32_t denominator)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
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
    // Settings come from files and from hosts' state blocks, which may hold any bit
    // pattern: a float field that is not finite (a NaN LFO depth makes every voice's
    // position NaN) takes the value a new instrument has. Writes nothing otherwise.
    kse::replaceNonFiniteFloats (&record, kse::instrumentRecordFields());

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

    askForFilterDesign();
    effects.applySettings (record);
    publishedSettings.publish (record);
    publishGroupRecords();

    if (delegate != nullptr)
        delegate->settingsChanged();
}

void KInstrument::postRecordField (size_t offset, uint32_t bits, bool recompute)
{
    postedRecordFields.post (offset, bits, recompute);
}

void KInstrument::postGroupField (KGroup& group, size_t offset, uint32_t bits, bool updateZones)
{
    group.postedFields.post (offset, bits, updateZones);
    groupFieldsPosted.store (true, std::memory_order_release);
}

void KInstrument::postPanelBend (float bend)
{
    postedBend.store (bend, std::memory_order_relaxed);
    bendPosted.store (true, std::memory_order_release);
}

bool KInstrument::applyPostedSettings()
{
    bool any = false;
    bool recompute = false;
    if (postedRecordFields.takeInto (&record, recompute))
    {
        if (recompute)
            updateSettings(); // publishes too
        else
            publishedSettings.publish (record);
        any = true;
    }
    if (groupFieldsPosted.exchange (false, std::memory_order_acq_rel))
        for (auto& group : groups)
        {
            bool zonesToUpdate = false;
            if (group->postedFields.takeInto (&group->record, zonesToUpdate))
            {
                if (zonesToUpdate)
                    group->updateZones();
                group->publish();
                any = true;
            }
        }
    if (bendPosted.exchange (false, std::memory_order_acq_rel))
    {
        const float bend = postedBend.load (std::memory_order_relaxed);
        bendValue = bend;
        const float semitones = bend * (float) bendRange;
        pitchFactorTarget = std::abs (semitones) <= 24.0f ? kse::semitonesToRatio (semitones) : std::pow (2.0f, semitones / 12.0f);
        any = true;
    }
    return any;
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
    stopAllVoices();
    voicePool.clear();
    voices.clear();
    poolStreams = record.diskStreaming != 0;
    voicesBuilt = true;

    const int count = std::max (0, record.polyphony);
    voices.reserve ((size_t) count);
    voicePool.reserve ((size_t) count);
    for (int i = 0; i < count; ++i)
    {
        std::unique_ptr<KVoice> voice;
        if (record.diskStreaming != 0)
            voice = std::make_unique<KDSVoice> (this, record.preloadFrames, record.sixteenBit != 0);
        else
            voice = std::make_unique<KVoice> (this);
        voicePool.push_back (voice.get());
        voices.push_back (std::move (voice));
    }
}

// ------------------------------------------------------------------------------------
std::unique_ptr<KInstrument> KInstrument::makeAside()
{
    std::unique_ptr<KInstrument> aside (new KInstrument (Aside {}));
    // The record as published: the audio thread may be writing the live one.
    aside->record = publishedSettings.read();
    aside->name = name;
    aside->vendor = vendor;
    aside->layoutXml = layoutXml;
    {
        // The host sets the rate under this lock (setSampleRate); a rate set after
        // this reaches the new zones when they are adopted.
        std::lock_guard<std::mutex> lock (instrumentLock);
        aside->sampleRate = sampleRate;
    }
    aside->clockMs = clockMs;
    aside->delegate = delegate;
    return aside;
}

void KInstrument::claimContent()
{
    for (auto& group : groups)
        for (auto& zone : group->zones)
            zone->instrument = this;
    for (auto& voice : voices)
        voice->setOwner (this);
}

void KInstrument::swapRecordWith (KInstrument& aside)
{
    // The engine thread reads the streaming switch before it takes instrumentLock (a
    // pass over an instrument that does not stream takes no lock at all), so that one
    // field changes as an atomic word; the rest of the record is not read there.
    const KInstrumentRecord previous = record;
    constexpr size_t switchAt = offsetof (KInstrumentRecord, diskStreaming);
    constexpr size_t switchEnd = switchAt + sizeof (record.diskStreaming);
    auto* bytes = reinterpret_cast<char*> (&record);
    const auto* incoming = reinterpret_cast<const char*> (&aside.record);
    std::memcpy (bytes, incoming, switchAt);
    std::memcpy (bytes + switchEnd, incoming + switchEnd, sizeof (KInstrumentRecord) - switchEnd);
    std::atomic_ref<int32_t> (record.diskStreaming).store (aside.record.diskStreaming, std::memory_order_relaxed);
    aside.record = previous;
}

void KInstrument::adopt (KInstrument& aside)
{
    // Changes posted before the swap belong to what played until now, never to what
    // comes in.
    applyPostedSettings();
    {
        // The engine thread walks the voices and zones under this lock; it is held
        // for the swap alone, never for a file read.
        std::lock_guard<std::mutex> lock (instrumentLock);
        stopAllVoices();
        swapRecordWith (aside);
        std::swap (name, aside.name);
        std::swap (vendor, aside.vendor);
        std::swap (panelImage, aside.panelImage);
        std::swap (extraText, aside.extraText);
        std::swap (layoutXml, aside.layoutXml);
        std::swap (groups, aside.groups);
        // Offers out belong to the zones that leave with the aside.
        zoneOffers.store (0, std::memory_order_relaxed);
        std::swap (activeGroups, aside.activeGroups);
        aside.currentGroup.store (currentGroup.exchange (aside.currentGroup.load()));
        std::swap (instrumentFile, aside.instrumentFile);
        std::swap (refusedZoneCount, aside.refusedZoneCount);
        if (aside.voicesBuilt)
        {
            std::swap (voices, aside.voices);
            std::swap (voicePool, aside.voicePool);
            std::swap (poolStreams, aside.poolStreams);
            // Passed on when this instrument is itself an aside (a load's own reader
            // reads into one more).
            voicesBuilt = true;
        }
        claimContent();
        aside.claimContent();
        // The controllers take the instrument's start values at once, so notes that
        // come before the queued resets below already find them.
        for (int number = 0; number < kse::config::midiControllers; ++number)
            if (const int start = controllerStartValue (record.controllerStart, number); start >= 0)
                controllers[(size_t) number].store ((uint8_t) start, std::memory_order_relaxed);
        // A rate the host set while the file was read reaches the new zones too.
        if (aside.sampleRate != sampleRate && ! isClosing())
            for (auto& group : groups)
                group->updateZones();
    }
    // Published first: the resets read the controllers' start values from there.
    updateSettings();
    resetControllers();
}

// ------------------------------------------------------------------------------------
void KInstrument::purgeUnusedSamples()
{
    if (! purgeAsked.exchange (true, std::memory_order_acq_rel))
        residencyRequests.fetch_add (1, std::memory_order_acq_rel);
    kse::engine::wake();
}

void KInstrument::notePlaysZone (KZone& zone)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (zone.notePlays())
    {
        if (! reloadsAsked.exchange (true, std::memory_order_acq_rel))
            residencyRequests.fetch_add (1, std::memory_order_acq_rel);
        kse::engine::wake();
    }
}

bool KInstrument::sampleResidencyBusy() const
{
    return residencyRequests.load (std::memory_order_acquire) > 0 || zoneOffers.load (std::memory_order_acquire) > 0
           || samplesReturned.load (std::memory_order_acquire);
}

void KInstrument::serviceSampleResidency()
{
    if (! purgeAsked.load (std::memory_order_acquire) && ! reloadsAsked.load (std::memory_order_acquire)
        && ! samplesReturned.load (std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock (instrumentLock);
    // Flags are cleared before the zones are looked at: whatever is asked meanwhile
    // finds its flag set again for the next pass.
    samplesReturned.store (false, std::memory_order_release);
    const bool purgeWanted = purgeAsked.exchange (false, std::memory_order_acq_rel);
    // A streaming pool's zones hold their preloads only: nothing to give back.
    const bool purge = purgeWanted && ! poolStreams;
    const bool reloads = reloadsAsked.exchange (false, std::memory_order_acq_rel);
    int offers = 0;
    for (auto& group : groups)
        for (auto& zone : group->zones)
        {
            zone->collectReturned();
            // A reload first: a note is waiting for it.
            if ((reloads && zone->offerReload()) || (purge && zone->offerPurge()))
                ++offers;
        }
    if (offers > 0)
        zoneOffers.fetch_add (offers, std::memory_order_release);
    // Done with what was asked only now that its offers are counted.
    residencyRequests.fetch_sub ((purgeWanted ? 1 : 0) + (reloads ? 1 : 0), std::memory_order_acq_rel);
}

void KInstrument::takeZoneOffers()
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (zoneOffers.load (std::memory_order_acquire) <= 0)
        return;
    int taken = 0;
    for (auto& group : groups)
        for (auto& zone : group->zones)
        {
            // Every offer counts as taken once handed back (applied or not).
            if (! zone->hasOffer())
                continue;
            ++taken;
            if (zone->takeOffer())
                for (auto* voice : voicePool)
                    if (voice->isActive() && voice->zone() == zone.get())
                        voice->zoneDataChanged();
        }
    if (taken > 0)
    {
        zoneOffers.fetch_sub (taken, std::memory_order_acq_rel);
        samplesReturned.store (true, std::memory_order_release);
        kse::engine::wake();
    }
}

void KInstrument::threadProc()
{
    serviceSampleResidency();
    if (std::atomic_ref<int32_t> (record.diskStreaming).load (std::memory_order_relaxed) == 0 || isClosing())
        return;
    {
        std::lock_guard<std::mutex> lock (instrumentLock);
        if (! poolStreams)
            return;
        for (auto* voice : voicePool)
        {
            auto* streamVoice = static_cast<KDSVoice*> (voice);
            if (! streamVoice->isActive())
                continue;
            std::lock_guard<std::mutex> voiceLock (streamVoice->lock);
            streamVoice->serviceStream();
        }
        closeIdleStreamFiles();
        streamPasses.fetch_add (1, std::memory_order_release);
    }
    // Taking the mutex orders this signal after a waiter's check of the halves, so
    // the waiter either saw them written or is already waiting for this signal.
    {
        std::lock_guard<std::mutex> signal (streamPassMutex);
    }
    streamPassDone.notify_all();
}

void KInstrument::closeIdleStreamFiles()
{
    // A sweep now and then is enough: files are closed after a second of idleness.
    constexpr double sweepIntervalMs = 250.0;
    const double now = kse::tickMs();
    if (std::abs (now - lastIdleSweepMs) < sweepIntervalMs)
        return;
    lastIdleSweepMs = now;
    // Zones that voices stream from keep their files open, however long ago their last
    // read was (a long half at a low pitch, or a loop kept in memory).
    zonesInUse.clear();
    for (auto* voice : voicePool)
        if (voice->isActive())
            if (const KZone* playing = static_cast<const KDSVoice*> (voice)->streamingZone())
                zonesInUse.push_back (playing);
    std::sort (zonesInUse.begin(), zonesInUse.end());
    for (auto& group : groups)
        for (auto& zone : group->zones)
            if (zone->source != nullptr && zone->source->isOpen() && zone->streaming
                && ! std::binary_search (zonesInUse.begin(), zonesInUse.end(), zone.get()))
                zone->closeIdleStreamFile (now, kse::config::idleFileMs);
}

bool KInstrument::waitForStreaming (int timeoutMs)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (! poolStreams || isClosing())
        return true;
    const auto outstanding = [this] {
        for (auto* voice : voicePool)
            if (voice->isActive() && static_cast<KDSVoice*> (voice)->hasOutstandingRequest())
                return true;
        return false;
    };
    if (! outstanding())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));
    // Every request released the engine's semaphore already; one more release covers
    // a release that was lost to a full semaphore.
    kse::engine::wake();
    std::unique_lock<std::mutex> lock (streamPassMutex);
    while (outstanding())
    {
        // Each pass signals; a pass that served nothing of ours is followed by the
        // passes of the releases still pending. Should those have been lost, the
        // engine is woken again after a while.
        constexpr auto rewake = std::chrono::milliseconds (50);
        const auto until = std::min (deadline, std::chrono::steady_clock::now() + rewake);
        if (streamPassDone.wait_until (lock, until) == std::cv_status::timeout)
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return ! outstanding();
            kse::engine::wake();
        }
    }
    return true;
}

uint64_t KInstrument::staleStreamReads() const
{
    uint64_t total = 0;
    if (poolStreams)
        for (auto* voice : voicePool)
            total += static_cast<const KDSVoice*> (voice)->staleReadCount();
    return total;
}

// ------------------------------------------------------------------------------------
void KInstrument::pushMidiEvent (uint8_t type, uint8_t channel, uint8_t data1, uint8_t data2, int32_t offset)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    // Status values below 0x80 are not MIDI; the engine keeps them for its own
    // events (a group selection from the editor).
    if (type < 0x80)
        return;
    pushEvent ((uint8_t) ((type & 0xF0) | (channel & 0x0F)), data1, data2, offset);
}

void KInstrument::pushEvent (uint8_t status, uint8_t data1, uint8_t data2, int32_t offset)
{
    const uint64_t write = eventWriteIndex.load (std::memory_order_relaxed);
    const uint64_t next = (write + 1) % ringSlots;
    if (next == eventReadIndex.load (std::memory_order_acquire))
        return; // full: the event is dropped
    KMidiEvent& slot = eventRing[(size_t) write];
    slot.status = status;
    slot.data1 = data1;
    slot.data2 = data2;
    slot.offset = offset == -1 ? 0 : offset;
    eventWriteIndex.store (next, std::memory_order_release);
}

void KInstrument::pushRawMidi (const uint8_t bytes[3], int32_t offset)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    pushMidiEvent ((uint8_t) (bytes[0] & 0xF0), (uint8_t) (bytes[0] & 0x0F), bytes[1], bytes[2], offset);
}

void KInstrument::postMidiEvent (uint8_t type, uint8_t channel, uint8_t data1, uint8_t data2, int32_t offset)
{
    if (type < 0x80)
        return;
    postEvent ((uint8_t) ((type & 0xF0) | (channel & 0x0F)), data1, data2, offset);
}

void KInstrument::postEvent (uint8_t status, uint8_t data1, uint8_t data2, int32_t offset)
{
    std::lock_guard<std::mutex> lock (postedWriterLock);
    const uint64_t write = postedWriteIndex.load (std::memory_order_relaxed);
    const uint64_t next = (write + 1) % ringSlots;
    if (next == postedReadIndex.load (std::memory_order_acquire))
        return;
    KMidiEvent& slot = postedEvents[(size_t) write];
    slot.status = status;
    slot.data1 = data1;
    slot.data2 = data2;
    slot.offset = offset == -1 ? 0 : offset;
    postedWriteIndex.store (next, std::memory_order_release);
}

void KInstrument::drainPostedEvents()
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    uint64_t read = postedReadIndex.load (std::memory_order_relaxed);
    const uint64_t write = postedWriteIndex.load (std::memory_order_acquire);
    while (read != write)
    {
        const KMidiEvent& e = postedEvents[(size_t) read];
        pushEvent (e.status, e.data1, e.data2, e.offset);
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
    KSE_EXPECT_THREAD (kse::threads::audio);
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

bool KInstrument::nextEventOffset (uint32_t& offset) const
{
    const uint64_t read = eventReadIndex.load (std::memory_order_relaxed);
    if (read == eventWriteIndex.load (std::memory_order_acquire))
        return false;
    offset = (uint32_t) eventRing[(size_t) read].offset;
    return true;
}

void KInstrument::applyEvent (const KMidiEvent& event)
{
    ++eventSerial;
    if (event.status == selectGroupStatus)
    {
        selectGroup (event.data1 | (event.data2 << 7));
        return;
    }
    if (event.status == activateGroupStatus || event.status == deactivateGroupStatus)
    {
        if (auto* group = groupAt (event.data1 | (event.data2 << 7)))
        {
            if (event.status == activateGroupStatus)
                activateGroup (group);
            else
                deactivateGroup (group);
        }
        return;
    }

    const int type = event.status & 0xF0;
    const int channel = event.status & 0x0F;
    const int d1 = event.data1 & 0x7F;
    const int d2 = event.data2 & 0x7F;
    const bool noteOn = type == 0x90 && d2 > 0;
    const bool noteOff = type == 0x80 || (type == 0x90 && d2 == 0);

    const int controllerBefore = controllers[(size_t) d1].load (std::memory_order_relaxed);
    if (type == 0xB0)
    {
        controllers[(size_t) d1].store ((uint8_t) d2, std::memory_order_relaxed);
        updateControllerStates (d1);
        if (d1 == 123) // all notes off: no key counts as held on the channel
        {
            keyHeld[(size_t) channel].fill (0);
            keysHeld[(size_t) channel] = 0;
        }
    }

    switchGroups (event);
    // A new note starts unpressed, whatever its key's last note was left at.
    if (noteOn)
    {
        keyPressure[(size_t) d1] = 0;
        noteKeyDelta = (int8_t) (previousNoteOn < 0 ? 0 : d1 - previousNoteOn);
        previousNoteOn = d1;
    }

    // Groups a controller starts: when it moves into their range (a value sent again,
    // or moving within the range, starts nothing).
    if (type == 0xB0)
        for (size_t k = 0; k < activeGroups.size(); ++k)
        {
            KGroup* group = activeGroups[k];
            const auto& r = group->record;
            const auto inRange = [&r] (int value) { return r.startControllerLow <= value && value <= r.startControllerHigh; };
            if (r.startsByController != 0 && r.startController == d1 && inRange (d2) && ! inRange (controllerBefore))
                startByController (*group, event);
        }

    // Index loop: the active set does not change while its groups are triggered.
    for (size_t k = 0; k < activeGroups.size(); ++k)
    {
        KGroup* group = activeGroups[k];
        if (noteOn)
        {
            if (group->record.releaseTrigger == 0)
                triggerGroup (*group, d1, d2, event);
            noteVelocity[(size_t) d1] = (uint8_t) d2;
            noteOnTimeMs[(size_t) d1] = nowMs();
            noteOnSample[(size_t) d1] = renderedSamples + (uint64_t) currentSampleInBlock;
        }
        else if (noteOff && group->record.releaseTrigger != 0 && ! sustainDown)
        {
            int velocity = noteVelocity[(size_t) d1] == 0 ? 127 : noteVelocity[(size_t) d1];
            const float decayMs = group->record.releaseDecayMs;
            if (decayMs > 0.0f)
            {
                const double elapsed = heldMs (d1);
                if (elapsed < decayMs)
                    velocity = (int) (((int64_t) ((1.0 - elapsed / decayMs) * velocity)) & 0xFF);
                else
                    velocity = 0;
            }
            // A level falling with the time held (decibels a second), for the whole of
            // it: a release after a long note is quieter, in whichever layer it plays.
            const float dbPerSecond = group->record.releaseDecayDbPerSecond;
            triggerGroup (*group, d1, velocity, event,
                          dbPerSecond > 0.0f && std::isfinite (dbPerSecond) ? releaseGain (dbPerSecond, heldMs (d1)) : 1.0f);
        }
    }

    // Keys held on the channel, for zones that play on first or legato notes only; a
    // note counts from after its own triggers until its note-off's.
    uint8_t& held = keyHeld[(size_t) channel][(size_t) d1];
    if (noteOn && held == 0)
    {
        held = 1;
        ++keysHeld[(size_t) channel];
    }
    else if (noteOff && held != 0)
    {
        held = 0;
        --keysHeld[(size_t) channel];
    }

    if (noteOff)
    {
        while (KVoice* voice = findReleasableVoice (d1, channel + 1))
            voice->release();
        return;
    }

    switch (type)
    {
        case 0xA0:
        {
            if (record.lfoDepthSource == KLfoDepthSource::AfterTouch)
                record.lfoDepth = (float) d2 / 127.0f;
            const int before = keyPressure[(size_t) d1];
            keyPressure[(size_t) d1] = (uint8_t) d2;
            updateControllerStates (KModSource::KeyPressure, d1);
            // Groups the keys' pressure starts: when this key's moves into their range.
            for (size_t k = 0; k < activeGroups.size(); ++k)
            {
                KGroup* group = activeGroups[k];
                const auto& r = group->record;
                const auto inRange = [&r] (int value) { return r.startControllerLow <= value && value <= r.startControllerHigh; };
                if (r.startsByController != 0 && r.startController == KModSource::KeyPressure && inRange (d2) && ! inRange (before))
                    startByKeyPressure (*group, d1, channel);
            }
            break;
        }
        case 0xD0:
            channelPressure = (uint8_t) d1;
            updateControllerStates (KModSource::ChannelPressure);
            break;
        case 0xB0:
            applyController (d1, d2);
            break;
        case 0xC0:
            program = (uint8_t) d1;
            channelProgram[(size_t) channel] = (uint8_t) d1;
            break;
        case 0xE0:
        {
            const int bend = d2 * 128 + d1;
            const float x = bend == 8192 ? 0.0f : (float) bend / 8192.0f - 1.0f;
            pitchFactorTarget = kse::semitonesToRatio ((float) bendRange * x);
            break;
        }
        default:
            break;
    }
}

void KInstrument::applyController (int number, int value)
{
    auto scaleGroups = [this] (auto&& apply)
    {
        for (auto& group : groups)
        {
            apply (group->record);
            group->updateZones();
        }
        updateSettings();
    };

    switch (number)
    {
        case 1:
            if (record.lfoDepthSource == KLfoDepthSource::ModWheel)
                record.lfoDepth = (float) value / 127.0f;
            break;
        case 6:
            if (value > 0)
                bendRange = value;
            break;
        case 7:
            record.gainDb = (float) (127 - value) / 127.0f * -60.0f;
            updateSettings();
            break;
        case 8:
        case 10:
            record.pan = (float) (value - 64) * 0.015625f;
            updateSettings();
            break;
        case 11:
            masterGainTarget = std::pow (10.0f, ((float) (127 - value) / 127.0f * -30.0f) / 20.0f);
            break;
        case 64:
            if (value >= 64)
                sustainDown = true;
            else
            {
                sustainDown = false;
                releaseVoices (true, false);
            }
            break;
        case 72:
            scaleGroups ([value] (KGroupRecord& r) { r.releaseScale = (float) value / 63.5f; });
            break;
        case 73:
            scaleGroups ([value] (KGroupRecord& r) { r.attackScale = (float) value / 63.5f; });
            break;
        case 74:
            record.filterCutoff = std::pow ((float) value / 127.0f, 5.0f);
            updateSettings();
            break;
        case 75:
            scaleGroups ([value] (KGroupRecord& r) { r.decayScale = (float) value / 63.5f; });
            break;
        case 76:
            scaleGroups ([value] (KGroupRecord& r) { r.sustainScale = (float) value / 127.0f * 2.0f; });
            break;
        case 91:
            record.reverbSend = (float) value / 127.0f;
            updateSettings();
            break;
        case 120:
        case 123:
            releaseVoices (false, true);
            break;
        case 121:
            queueControllerResets (true);
            channelPressure = 0;
            keyPressure.fill (0);
            updateControllerStates (KModSource::ChannelPressure);
            updateControllerStates (KModSource::KeyPressure);
            break;
        default:
            break;
    }
}

void KInstrument::switchGroups (const KMidiEvent& event)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const int type = event.status & 0xF0;
    const int channel = event.status & 0x0F;
    const int d1 = event.data1 & 0x7F;
    bool keyswitchMatched = false;
    for (auto& owned : groups)
    {
        KGroup* group = owned.get();
        const auto& r = group->record;
        if (r.muted != 0)
        {
            deactivateGroup (group);
            continue;
        }
        switch (r.triggerMode)
        {
            case KTriggerMode::Always:
                activateGroup (group);
                break;
            case KTriggerMode::Channel:
                if (channel == r.triggerChannel)
                    activateGroup (group);
                else
                    deactivateGroup (group);
                break;
            case KTriggerMode::Note:
                if (type == 0x90 && d1 == r.keyswitchNote)
                {
                    if (! keyswitchMatched)
                        clearActiveGroups();
                    keyswitchMatched = true;
                    activateGroup (group);
                }
                break;
            case KTriggerMode::Controller:
                if (d1 == r.triggerController)
                {
                    const int value = controllers[(size_t) d1].load (std::memory_order_relaxed);
                    if (r.controllerLow <= value && value <= r.controllerHigh)
                        activateGroup (group);
                    else
                        deactivateGroup (group);
                }
                break;
            case KTriggerMode::Program:
                if (program == r.triggerProgram)
                    activateGroup (group);
                else
                    deactivateGroup (group);
                break;
            default:
                break;
        }
    }
}

float KInstrument::releaseGain (float dbPerSecond, double heldMs)
{
    const double db = std::min (144.0, (double) dbPerSecond * std::max (0.0, heldMs) / 1000.0);
    return db >= 144.0 ? 0.0f : (float) std::pow (10.0, -db / 20.0);
}

void KInstrument::triggerGroup (KGroup& group, int note, int velocity, const KMidiEvent& event, float gain)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const auto& r = group.record;
    const uint8_t channelTag = (uint8_t) (r.triggerMode == KTriggerMode::Channel ? r.triggerChannel + 1 : 0);
    const int startVelocity = (record.fixedVelocity >= 1 && record.fixedVelocity <= 127) ? record.fixedVelocity : velocity;
    const size_t channel = (size_t) (event.status & 0x0F);
    // Other keys held on the channel than this note's own.
    const bool othersHeld = keysHeld[channel] > keyHeld[channel][(size_t) (note & 127)];
    // A group with a program range plays while the channel's program lies in it, and
    // one with controller gates while they all hold; it does not even step its round
    // robin otherwise.
    const int channelProgramNow = channelProgram[channel];
    const bool programPlays = (r.programRange == 0 || (r.programLow <= channelProgramNow && channelProgramNow <= r.programHigh))
                              && gatesHold (group, note);

    auto startZone = [&] (KZone* zone)
    {
        const auto& z = zone->record;
        if ((z.zoneTrigger == KZoneTrigger::First && othersHeld) || (z.zoneTrigger == KZoneTrigger::Legato && ! othersHeld))
            return;
        // The crossfades go by the velocity that chose the zone (a fixed velocity only
        // changes the response).
        if (startVoice (*zone, note, startVelocity, channelTag, zone->crossfadeGain (note, velocity) * gain))
            lastNote = note;
    };

    if (programPlays && r.playMode == KPlayMode::Stack)
    {
        for (;;)
        {
            if (note < r.keyLow || note > r.keyHigh || velocity < r.velocityLow || velocity > r.velocityHigh)
            {
                group.stackIndex = 0;
                break;
            }
            const auto& list = group.cell (note, velocity);
            if (group.stackIndex < (int32_t) list.size())
                startZone (list[(size_t) group.stackIndex++]);
            else
            {
                group.stackIndex = 0;
                break;
            }
        }
    }
    else if (programPlays)
        if (KZone* zone = group.pickZone (note, velocity))
            startZone (zone);

    if (record.lfoDepthSource == KLfoDepthSource::Velocity)
        record.lfoDepth = kse::velocityCurveValue (record.velocityCurve, velocity);
}

bool KInstrument::startVoice (KZone& zone, int note, int velocity, uint8_t channelTag, float startGain)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const auto& z = zone.record;
    stopExclusive (z.exclusiveGroup);
    if (z.stopGroup != 0)
        stopGroupVoices (z.stopGroup, note);
    if (z.notePolyphony > 0)
        limitNotePolyphony (zone, note, z.notePolyphony);
    KVoice* voice = allocateVoice();
    if (voice == nullptr)
        return false;
    voice->setStartTime (nowMs());
    voice->setStartEvent (eventSerial);
    voice->setStartGain (startGain);
    voice->start (&zone, (uint8_t) note, (uint8_t) velocity, channelTag);
    return true;
}

bool KInstrument::gatesHold (const KGroup& group, int key) const
{
    for (const auto& gate : group.record.controllerGates)
    {
        if (gate.on == 0)
            continue;
        int value = 0;
        if (gate.controller < 128)
            value = controllers[gate.controller].load (std::memory_order_relaxed);
        else if (gate.controller == KModSource::ChannelPressure)
            value = channelPressure;
        else if (gate.controller == KModSource::KeyPressure)
            value = key >= 0 && key < 128 ? keyPressure[(size_t) key] : 0;
        else
            continue;
        if (value < gate.low || value > gate.high)
            return false;
    }
    return true;
}

void KInstrument::startByController (KGroup& group, const KMidiEvent& event)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const auto& r = group.record;
    const int channelProgramNow = channelProgram[(size_t) (event.status & 0x0F)];
    if ((r.programRange != 0 && (channelProgramNow < r.programLow || channelProgramNow > r.programHigh)) || ! gatesHold (group, -1))
        return;
    const auto start = [this] (KZone* zone) {
        if (zone != nullptr)
            startVoice (*zone, std::clamp ((int) zone->record.rootKey, 0, 127), 127, controllerStartedTag, 1.0f);
    };
    if (r.playMode == KPlayMode::Stack)
    {
        // Index loop: a zone's start cannot change the group's zones.
        for (int i = 0; i < group.zoneCount(); ++i)
            start (group.zoneAt (i));
    }
    else
        start (group.pickOfAll());
}

void KInstrument::startByKeyPressure (KGroup& group, int key, int channel)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const auto& r = group.record;
    const int channelProgramNow = channelProgram[(size_t) channel];
    if ((r.programRange != 0 && (channelProgramNow < r.programLow || channelProgramNow > r.programHigh)) || ! gatesHold (group, key))
        return;
    const auto start = [this, key] (KZone* zone) {
        if (zone != nullptr)
            startVoice (*zone, key, 127, controllerStartedTag, 1.0f);
    };
    if (r.playMode == KPlayMode::Stack)
    {
        // Index loop: a zone's start cannot change the group's zones.
        for (int i = 0; i < group.zoneCount(); ++i)
            if (KZone* zone = group.zoneAt (i); zone != nullptr && zone->record.keyLow <= key && key <= zone->record.keyHigh)
                start (zone);
    }
    else
        start (group.pickZone (key, 127));
}

void KInstrument::stopExclusive (int exclusiveGroup)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (exclusiveGroup == 0)
        return;
    for (auto* voice : voicePool)
        if (voice->isActive() && voice->zone() != nullptr && voice->zone()->record.exclusiveGroup == exclusiveGroup
            && voice->startEvent() != eventSerial)
            voice->offRelease (voice->zone()->offReleaseCoefficient);
}

void KInstrument::stopGroupVoices (int group, int note)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    for (auto* voice : voicePool)
    {
        const KZone* zone = voice->zone();
        if (! voice->isActive() || zone == nullptr || zone->record.stoppedByGroup != group || voice->startEvent() == eventSerial)
            continue;
        if (zone->record.stopGroup == group && voice->note() == note)
            continue;
        voice->offRelease (zone->offReleaseCoefficient);
    }
}

void KInstrument::limitNotePolyphony (const KZone& zone, int note, int limit)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    const auto counts = [&] (const KVoice* voice) {
        return voice->isActive() && ! voice->isReleased() && voice->zone() == &zone && voice->note() == note;
    };
    int count = 0;
    for (auto* voice : voicePool)
        count += counts (voice) ? 1 : 0;
    for (; count >= limit; --count)
    {
        KVoice* oldest = nullptr;
        for (auto* voice : voicePool)
            if (counts (voice) && (oldest == nullptr || voice->startTime() < oldest->startTime()))
                oldest = voice;
        if (oldest == nullptr)
            break;
        oldest->release();
    }
}

void KInstrument::updateControllerStates (int controller, int key)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    for (auto* voice : voicePool)
        if (voice->isActive() && (key < 0 || voice->note() == key))
            if (const KZone* zone = voice->zone(); zone != nullptr && zone->modulatedBy (controller))
                voice->updateControllerState();
}

KVoice* KInstrument::allocateVoice()
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (voicePool.empty())
        return nullptr;
    if (record.voiceMode == KVoiceMode::Mono)
    {
        if (! isClosing())
            for (auto& voice : voices)
                if (voice->isActive())
                    voice->fastRelease();
    }
    else if (record.voiceMode == KVoiceMode::Legato)
    {
        for (auto* voice : voicePool)
            if (voice->isActive())
            {
                if (voice->isReleased() && voice->note() == lastNote)
                    voice->steal();
                return voice;
            }
    }

    for (auto* voice : voicePool)
        if (! voice->isActive())
            return voice;
    KVoice* oldest = voicePool.front();
    for (auto* voice : voicePool)
        if (voice->startTime() < oldest->startTime())
            oldest = voice;
    oldest->steal();
    return oldest;
}

KVoice* KInstrument::findReleasableVoice (int note, int channelTag)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    for (auto* voice : voicePool)
    {
        if (! voice->isActive() || voice->isReleased())
        {
            if (voice->isPendingFor ((uint8_t) note, (uint8_t) channelTag))
                voice->clearPending();
            continue;
        }
        const KZone* zone = voice->zone();
        if (zone == nullptr || zone->record.loopMode == KLoopMode::OneShot || voice->note() != note)
            continue;
        if (voice->channel() != 0 && voice->channel() != channelTag)
            continue;
        if (zone->group != nullptr && zone->group->record.releaseTrigger != 0)
            continue;
        if (! sustainDown)
            return voice;
        if (! voice->isSustained())
            voice->setSustained (true);
    }
    return nullptr;
}

void KInstrument::setPitchBend (float value)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    bendValue = value;
    pitchFactorTarget = kse::semitonesToRatio ((float) bendRange * value);
}

int KInstrument::controllerStartValue (const uint8_t (&starts)[128], int number)
{
    // The channel mode messages (120 ... 127: sound off, the reset itself, all notes
    // off...) have no start value.
    if (number < 0 || number >= 120 || starts[number] == 0)
        return -1;
    return std::min (127, starts[number] - 1);
}

void KInstrument::queueControllerResets (bool onAudioThread)
{
    static constexpr int kept[] = { 6, 7, 8, 10, 11, 40, 43, 72, 73, 74, 75, 76, 89, 91, 121 };
    // The audio thread reads its own record; other threads read the one published.
    uint8_t starts[128];
    if (onAudioThread)
        std::memcpy (starts, record.controllerStart, sizeof (starts));
    else
    {
        const KInstrumentRecord published = publishedSettings.read();
        std::memcpy (starts, published.controllerStart, sizeof (starts));
    }
    for (int number = 0; number < 128; ++number)
    {
        int value = controllerStartValue (starts, number);
        if (value < 0)
        {
            if (std::find (std::begin (kept), std::end (kept), number) != std::end (kept))
                continue;
            value = 0;
        }
        if (onAudioThread)
            pushMidiEvent (0xB0, 0, (uint8_t) number, (uint8_t) value, 0);
        else
            postMidiEvent (0xB0, 0, (uint8_t) number, (uint8_t) value, 0);
    }
}

void KInstrument::resetControllers()
{
    KSE_EXPECT_THREAD (kse::threads::message);
    // Every controller is set back to 0 through its normal handling, except those
    // that carry settings a load must not undo (and 121, the reset itself), or to the
    // instrument's start value where it has one.
    queueControllerResets (false);
}


void KInstrument::stopAllVoices()
{
    KSE_EXPECT_THREAD (kse::threads::audioOrOff);
    // A stealing voice would start its pending note when finished; zones are about to
    // go away, so the pending note is dropped first.
    for (auto& voice : voices)
    {
        voice->clearPending();
        if (voice->isActive())
            voice->finish();
    }
}

void KInstrument::releaseVoices (bool sustainedOnly, bool fast)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (isClosing())
        return;
    for (auto& voice : voices)
        if (voice->isActive() && (! sustainedOnly || voice->isSustained()))
        {
            if (fast)
                voice->fastRelease();
            else
                voice->release();
        }
}

// ------------------------------------------------------------------------------------
double KInstrument::nowMs() const
{
    if (! renderedTimeClock || sampleRate <= 0.0f)
        return clockMs();
    return (double) (renderedSamples + (uint64_t) currentSampleInBlock) * 1000.0 / (double) sampleRate;
}

double KInstrument::heldMs (int note) const
{
    // Two times of the whole render in milliseconds round differently depending on
    // where they fall; their difference could come out a hair short of a whole step,
    // which the release velocity's truncation turns into one velocity step less. The
    // held samples are counted exactly instead.
    if (renderedTimeClock && sampleRate > 0.0f)
        return (double) (renderedSamples + (uint64_t) currentSampleInBlock - noteOnSample[(size_t) note]) * 1000.0 / (double) sampleRate;
    return nowMs() - noteOnTimeMs[(size_t) note];
}

void KInstrument::renderBlock (float* const* channels, int32_t channelCount, int32_t sampleCount)
{
    KSE_EXPECT_THREAD (kse::threads::audio);
    if (channels == nullptr || sampleCount < 1)
        return;
    for (int32_t c = 0; c < channelCount; ++c)
        if (channels[c] != nullptr)
            std::fill (channels[c], channels[c] + sampleCount, 0.0f);
    if (isClosing() || channelCount < 2 || channels[0] == nullptr || channels[1] == nullptr)
        return;

    drainPostedEvents();
    applyPostedSettings();
    takeZoneOffers();

    // The block goes in runs between events: an event takes effect at its sample, so
    // within a run nothing but the per-sample values below changes what the voices
    // do. Those are computed first, for the whole run; then each voice renders the run
    // and adds into the sums in pool order, so every sample's sum is formed in the
    // same order as sample by sample; then the filter, the effects and clipping.
    const int32_t pairs = channelCount / 2;
    RunValues& values = runValues;
    int32_t i = 0;
    while (i < sampleCount)
    {
        currentSampleInBlock = i;
        const bool lastSample = i == sampleCount - 1;
        processEvents ((uint32_t) i, lastSample);
        designFilterIfAsked();

        // The next waiting event applies at its offset (everything left applies at the
        // block's last sample).
        int32_t end = std::min (sampleCount, i + runLength);
        uint32_t next = 0;
        if (! lastSample && nextEventOffset (next))
        {
            if (next < (uint32_t) end)
                end = (int32_t) next;
            end = std::min (end, sampleCount - 1);
        }
        const int32_t count = end - i;

        const int lfoTarget = record.lfoTarget;
        const float lfoDepth = record.lfoDepth;
        bool anyRepitch = false;
        for (int32_t k = 0; k < count; ++k)
        {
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

            const float lfoValue = lfo.tick();
            if (lfoTarget == KLfoTarget::Expression)
                masterGain = std::abs (lfoDepth * lfoValue * 0.5f + 0.5f);
            else if (lfoTarget == KLfoTarget::Pan)
            {
                const float v = lfoValue * lfoDepth;
                record.pan = v;
                if (v > 0.0f)
                {
                    panGainLeft = std::abs (1.0f - v);
                    panGainRight = 1.0f;
                }
                else
                {
                    panGainLeft = 1.0f;
                    panGainRight = std::abs (v + 1.0f);
                }
            }

            values.pitchFactor[(size_t) k] = pitchFactor;
            values.repitch[(size_t) k] = (pitchGliding || lfoDepth > 0.0f) ? 1 : 0;
            anyRepitch = anyRepitch || values.repitch[(size_t) k] != 0;
            values.lfoPitchRatio[(size_t) k] = lfoTarget == KLfoTarget::Pitch ? kse::semitonesToRatio (lfoValue * lfoDepth) : 1.0f;
            values.gain[(size_t) (2 * k)] = masterGain * panGainLeft;
            values.gain[(size_t) (2 * k + 1)] = masterGain * panGainRight;
            values.main[(size_t) (2 * k)] = 0.0f;
            values.main[(size_t) (2 * k + 1)] = 0.0f;
        }

        KVoiceRun run;
        run.count = count;
        run.pitchFactor = values.pitchFactor.data();
        run.repitch = values.repitch.data();
        run.anyRepitch = anyRepitch;
        run.lfoPitchRatio = lfoTarget == KLfoTarget::Pitch ? values.lfoPitchRatio.data() : nullptr;
        run.gain = values.gain.data();
        run.main = values.main.data();
        run.channels = channels;
        run.channelCount = channelCount;
        run.offset = i;
        const size_t voiceCount = std::min (voicePool.size(), (size_t) std::max (0, record.polyphony));
        for (size_t j = 0; j < voiceCount; ++j)
        {
            KVoice* voice = voicePool[j];
            if (voice->isActive())
                voice->renderRun (run);
        }

        for (int32_t k = 0; k < count; ++k)
        {
            const int32_t at = i + k;
            float left = channels[0][at] + values.main[(size_t) (2 * k)];
            float right = channels[1][at] + values.main[(size_t) (2 * k + 1)];
            if (record.filterType > 0)
            {
                left = filterLeft.process (left);
                right = filterRight.process (right);
            }
            effects.processSample (left, right);
            channels[0][at] = left;
            channels[1][at] = right;
        }

        // Clipping is per sample and per bus, so it can go bus by bus over the run.
        if (record.clipOutput != 0)
            for (int32_t p = 0; p < pairs; ++p)
            {
                float* a = channels[2 * p];
                float* b = channels[2 * p + 1];
                if (a == nullptr || b == nullptr)
                    continue;
                for (int32_t at = i; at < end; ++at)
                {
                    a[at] = std::clamp (a[at], -1.0f, 1.0f);
                    b[at] = std::clamp (b[at], -1.0f, 1.0f);
                }
            }
        i = end;
    }
    currentSampleInBlock = 0;
    renderedSamples += (uint64_t) sampleCount;
    // Controllers write fields as they come (volume, pan, brightness, the LFO depth
    // from the wheel or velocity): readers get the record as the block left it.
    publishedSettings.publish (record);
}

void KInstrument::publishGroupRecords()
{
    for (auto& group : groups)
        group->publish();
}

size_t KInstrument::sampleMemoryBytes() const
{
    size_t total = 0;
    for (const auto& group : groups)
        for (const auto& zone : group->zones)
            total += zone->memoryBytes() + zone->keptStreamBytes();
    return total;
}
