#pragma once
// The sound engine's instrument: settings, groups of zones, voices, MIDI state, and
// the render of one block.
//
// Thread marks on the public operations:
//   [audio]    host audio thread only; never allocates, locks, waits or touches a file
//   [message]  host message thread (or the loading thread while processing is
//              suspended by the owner)
//   [any]      safe from any thread
//   [off]      only while the owner has suspended audio processing (loading) or
//              during construction and destruction

#include "Config.h"
#include "KBiquad.h"
#include "KEffectChain.h"
#include "KFile.h"
#include "KGroup.h"
#include "KLFO.h"
#include "KSEDelegate.h"
#include "KSettingsExchange.h"
#include "KVoice.h"
#include "Platform.h"
#include "Records.h"
#include "ThreadRole.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KInstrument : public KSEThreadClient
{
public:
    KInstrument();   // [message]
    ~KInstrument() override; // [message]
    KInstrument (const KInstrument&) = delete;
    KInstrument& operator= (const KInstrument&) = delete;

    // Engine thread: the streaming pass for this instrument.
    void threadProc() override;

    void setDelegate (KSEDelegate* newDelegate) // [message]
    {
        KSE_EXPECT_THREAD (kse::threads::message);
        delegate = newDelegate;
    }
    KSEDelegate* getDelegate() const { return delegate; }

    void setSampleRate (float rate);            // [message]
    void setTempo (float bpm, int32_t denominator); // [audio]
    // Recomputes what depends on the record (gains, balance, LFO, effects; the main
    // filter follows at the next block) and publishes the record for readers.
    // [audio] or [off], after writing fields
    void updateSettings();
    void applyStoredSettings();                 // [off]
    void rebuildVoices();                       // [off]
    void clearInstrument();                     // [off]
    void setDefaults();                         // [off]
    // The settings record of a new instrument. [any]
    static KInstrumentRecord newRecord();

    // Settings from other threads ----------------------------------------------------
    // While the audio thread renders, it alone writes the settings records, the pitch
    // bend and the derived values. Host parameters and the editor post the new 32 bits
    // of a field; what was posted is applied at the start of the next block (or by the
    // owner between blocks, see applyPostedSettings), and what depends on it is
    // recomputed there. A field posted again before it was applied keeps its last
    // value only: a flood of changes is coalesced, never dropped.
    // `offset`: the field's byte offset in KInstrumentRecord. `recompute`: the change
    // needs updateSettings (fields read only where they are used, such as the glide
    // time, do not). [any]
    void postRecordField (size_t offset, uint32_t bits, bool recompute = true);
    // The same for a field of one group's record (offset in KGroupRecord);
    // `updateZones`: the change needs the group's zones updated. [any]
    void postGroupField (KGroup& group, size_t offset, uint32_t bits, bool updateZones = true);
    // The panel's pitch bend, -1 ... +1 over the instrument's bend range. [any]
    void postPanelBend (float bend);
    // Applies every posted field and bend; true when there was any. The audio thread
    // calls it at the start of each block; the owner may call it while no block
    // renders (it holds the host's callback lock, or processing is suspended).
    // [audio] or [off]
    bool applyPostedSettings();
    // The settings record as last published: after every block, every settings
    // update and every load. What the editor, the host parameters and other readers
    // off the audio thread show. [any]
    KInstrumentRecord publishedRecord() const { return publishedSettings.read(); }
    // Publishes every group's record (KGroup::settingsToPlay); done by settings
    // updates. A group is published again wherever its record changes (a posted
    // field taken, the group switched on or off). [audio] or [off]
    void publishGroupRecords();
    // The same with the fields posted but not applied yet laid over it: the settings
    // as they will play from the next block on. [any]
    KInstrumentRecord settingsToPlay() const
    {
        auto settings = publishedSettings.read();
        postedRecordFields.overlay (&settings);
        return settings;
    }
    uint32_t settingToPlay (size_t offset) const
    {
        uint32_t bits;
        return postedRecordFields.peek (offset, bits) ? bits : publishedSettings.field (offset);
    }

    // MIDI -------------------------------------------------------------------------
    // Queues one event into the ring; dropped when the ring is full. [audio] only: the
    // audio thread is the ring's single writer.
    void pushMidiEvent (uint8_t type, uint8_t channel, uint8_t data1, uint8_t data2, int32_t offset);
    void pushRawMidi (const uint8_t bytes[3], int32_t offset);
    // Queues one event from any other thread (editor keyboard, loader's controller
    // resets). It waits in a side queue that the audio thread moves into the ring at
    // the start of the next block, so the two writers never touch the ring at the same
    // time and the audio thread never waits. Dropped when the side queue is full.
    void postMidiEvent (uint8_t type, uint8_t channel, uint8_t data1, uint8_t data2, int32_t offset);
    // Moves events posted from other threads into the ring. [audio]
    void drainPostedEvents();
    // Applies the events due at sample `index`; `isLastSample` applies all that remain.
    void processEvents (uint32_t index, bool isLastSample); // [audio]
    int pendingEventCount() const;                          // [any]
    // Copies the queued events in order (for tests and tools). [audio] or when idle.
    std::vector<KMidiEvent> peekEvents() const;

    void stopAllVoices();                            // [off] or [audio]
    void releaseVoices (bool sustainedOnly, bool fast); // [audio]
    void setPitchBend (float value);                 // [audio]

    // Note handling, public for tests and tools. [audio]
    void switchGroups (const KMidiEvent& event);
    // `gain`: the started voices' level (a release after a long note, quieter).
    void triggerGroup (KGroup& group, int note, int velocity, const KMidiEvent& event, float gain = 1.0f);
    // The group's zones a controller starts (KGroupRecord::startsByController): each at
    // its root key and full velocity, by the play mode, answering no note-off.
    void startByController (KGroup& group, const KMidiEvent& event);
    // The zones of a group started by the keys' pressure that hold `key`, on it.
    void startByKeyPressure (KGroup& group, int key, int channel);
    // Starts a voice on the zone (its exclusive group and note polyphony making room
    // first); false when no voice could be had.
    bool startVoice (KZone& zone, int note, int velocity, uint8_t channelTag, float startGain);
    // The channel tag of voices a controller started: no note-off's channel.
    static constexpr uint8_t controllerStartedTag = 0xFF;
    // A release trigger's level after the note was held `heldMs`, falling `dbPerSecond`.
    static float releaseGain (float dbPerSecond, double heldMs);
    // Releases the voices of an exclusive group, each over its zone's off time.
    // Voices of the exclusive group (but those the current event started: one note's
    // layers do not cut one another).
    void stopExclusive (int exclusiveGroup);
    // The one-way stops: voices whose zones' stoppedByGroup is `group`, but those of
    // zones of that stopGroup on `note` and those the current event started.
    void stopGroupVoices (int group, int note);
    // Counts the events applied; voices keep the one that started them.
    uint32_t eventSerial = 0;
    // Keeps at most `limit` - 1 unreleased voices of the zone on the note (releasing
    // the oldest), making room for one more. [audio]
    void limitNotePolyphony (const KZone& zone, int note, int limit);
    // Works out again the controller state of every sounding voice whose zone follows
    // the controller (or a KModSource pressure); `key` >= 0: only the voices playing
    // that key. [audio]
    void updateControllerStates (int controller, int key = -1);
    // Whether every controller gate of the group holds now. [audio]
    // `key`: the note's (its pressure for a gate on the key's pressure); -1 for none.
    bool gatesHold (const KGroup& group, int key) const;
    KVoice* allocateVoice();
    KVoice* findReleasableVoice (int note, int channelTag);

    // Streaming -------------------------------------------------------------------
    // Offline rendering: waits until the engine thread has written every stream half
    // the active voices asked for, at most `timeoutMs`. True when nothing is left
    // outstanding. The engine thread signals the end of each streaming pass, so the
    // wait ends as soon as the last half is written. [audio] for non-realtime
    // rendering only: it blocks.
    bool waitForStreaming (int timeoutMs);
    // Frames read from stream halves that were not refilled in time, summed over the
    // pool. [any]
    uint64_t staleStreamReads() const;
    long long streamingPassCount() const { return streamPasses.load (std::memory_order_acquire); }

    // Sample memory -----------------------------------------------------------------
    // [any] The zones of a memory-mode instrument that have not played since its load
    // give their samples back but for their first frames (see KZone's residency); a
    // note that asks for one of them starts from those frames, and the whole sample is
    // read again. The engine thread prepares this, the audio thread takes it in at its
    // next block. A streaming instrument holds nothing more than its zones' preloads,
    // which its notes start from: it has nothing to give back.
    void purgeUnusedSamples();
    // [audio] A voice starts on `zone`: a purged zone's sample is asked for again.
    void notePlaysZone (KZone& zone);
    // Whether the engine thread or the audio thread has purge or reload work not yet
    // done. [any]
    bool sampleResidencyBusy() const;

    // Render ------------------------------------------------------------------------
    // Overwrites `channelCount` channels of `sampleCount` samples. [audio]
    void renderBlock (float* const* channels, int32_t channelCount, int32_t sampleCount);

    // Instrument files -----------------------------------------------------------------
    // Replaces the instrument's content with the ".kse" file at `path` (UTF-8). The
    // file is read into an instrument built aside (see makeAside), so instrumentLock
    // is held only for the swap at the end: the engine thread keeps streaming for
    // this instrument and every other one while the file is read. False when the file
    // cannot be opened (nothing changes then), is not an instrument file, is
    // malformed (a count or size that the file cannot hold, a string without its
    // end), or when the delegate cancelled; see the reader's notes in
    // KInstrumentFile.cpp for what the instrument holds then. [off]
    bool loadFromFile (const std::string& path);
    // The same for an instrument file held in memory; external sample paths resolve
    // as for a file at `path`. [off]
    bool loadFromMemory (std::shared_ptr<const std::vector<uint8_t>> bytes, const std::string& path);
    // Zones of the last file read whose sample could not be opened (missing and not
    // found by the delegate, not a WAV this reader takes, a block in another format).
    // A load that succeeds with every zone refused leaves a silent instrument, which
    // the owner reports as a failure. [off] (after loadFromFile, on its thread)
    int32_t zonesRefusedByLastLoad() const { return refusedZoneCount; }
    // Reading a file's header (its name, vendor and theme colour) and resolving its
    // stored sample paths: kse::KseReader::peekHeader and resolveSamplePath. [any]
    // Instruments built aside ---------------------------------------------------------
    // A load reads into an instrument of its own while this one goes on playing and
    // streaming, and the result is swapped in at the end in one short step.
    //
    // A new instrument to read a file into: it starts from this instrument's settings
    // record as published (fields a file that ends early does not reach keep their
    // values), name, vendor and layout, sample rate, clock and delegate; it holds no
    // voices and no groups until a load builds them, and the engine thread never
    // serves it (nothing streams from it before it is adopted). Reads nothing the audio
    // thread writes. [message] or a loading thread
    std::unique_ptr<KInstrument> makeAside();
    // Bytes of sample data this instrument keeps in memory: whole samples, crossfade
    // material and the preloaded starts of streamed samples. Sums what its zones
    // hold; for an instrument built aside, on the thread that loaded it. [off]
    size_t sampleMemoryBytes() const;
    // Takes over what `aside` holds (settings record, texts, panel picture, groups
    // with their zones, the active set and current group, the voices a load built,
    // the open instrument file) in one swap under instrumentLock, and leaves this
    // instrument's previous content in `aside`: its voices stop there, and it is
    // released with `aside`, off the audio thread. The derived values follow the new
    // record (updateSettings), zones follow a rate set since the aside was made, and
    // the controller resets of a load are queued. [off]
    void adopt (KInstrument& aside);
    // Closes the sample files of idle streaming zones while more than 1000 are open. [off]
    void closeIdleFiles();
    // Queues a reset to 0 of every controller but those that hold settings (volume,
    // pan, expression, the sound controllers...); a controller with a start value in
    // the record (controllerStart) is set to it instead, those that hold settings
    // included, so that what follows them (volume, pan, brightness, groups switched by
    // a controller, controller modulations) starts from the instrument's own values. [off] or [message]: the events go
    // through the side queue and act at the start of the next block. Controller 121
    // on the audio thread queues the same resets straight into the ring.
    void resetControllers();

    // Groups ------------------------------------------------------------------------
    // A new group with the default record, appended and made current; not active. [off]
    KGroup* addGroup (const std::string& groupName);
    // Deletes every group with its zones; no current group, no active group. [off]
    void clearGroups();
    int groupCount() const { return (int) groups.size(); }
    KGroup* groupAt (int index) const; // [any] none outside the list
    void setCurrentGroup (int index);  // [message]
    int currentGroupIndex() const;     // [any] -1 when there is none
    // Adds the group to the active set (sets its `active` field, tells the delegate);
    // nothing for none or a group already active. [audio] or [off]
    void activateGroup (KGroup* group);
    // Takes the group out of the active set (clears `active`, tells the delegate);
    // nothing for a group that is not active. [audio] or [off]
    void deactivateGroup (KGroup* group);
    // Empties the active set without telling the delegate. [audio] or [off]
    void clearActiveGroups();
    bool isGroupActive (const KGroup* group) const;
    // Makes the group at `index` the only active one and the current one; nothing for
    // an index without a group. [audio] or [off]
    void selectGroup (int index);
    // The editor's group selection. The active set belongs to the audio thread, which
    // walks it for every event, so the selection travels to it as a private event
    // through the side queue and takes effect at the start of the next block; the
    // message thread never touches the set. [message]
    void postSelectGroup (int index);
    // The editor's switch of one group on or off (activateGroup or deactivateGroup on
    // the audio thread at the start of the next block), for the same reason. [message]
    void postActivateGroup (int index, bool active);

    // Queries -----------------------------------------------------------------------
    int32_t getLastNote() const { return lastNote; }
    float getSampleRate() const { return sampleRate; }
    float getPitchFactor() const { return pitchFactor; }
    bool isPitchGliding() const { return pitchGliding; }
    float getBendValue() const { return bendValue; }
    float modulationValue() const { return lfo.value() * record.lfoDepth; }
    static constexpr int engineVersion() { return kse::config::engineVersion; }
    bool isClosing() const { return closing.load (std::memory_order_acquire); }

    // Members, in the order the instrument holds them. Public, as the owner, the
    // editor and the file reader read and write the settings records directly.
    KInstrumentRecord record;
    std::string name;
    std::string vendor;
    std::vector<uint8_t> panelImage;   // encoded picture; empty = none
    std::string extraText;
    std::string layoutXml;
    std::vector<std::unique_ptr<KGroup>> groups;
    std::vector<std::unique_ptr<KVoice>> voices;
    std::array<KMidiEvent, kse::config::eventRingSlots> eventRing {};
    std::atomic<uint64_t> eventReadIndex { 0 };
    std::atomic<uint64_t> eventWriteIndex { 0 };
    std::vector<KGroup*> activeGroups;
    std::vector<KVoice*> voicePool;
    std::array<uint8_t, kse::config::midiNotes> noteVelocity {};
    std::array<double, kse::config::midiNotes> noteOnTimeMs {};
    // The rendered sample of each note's last note-on: with the rendered-time clock,
    // a held time is counted from these exactly, wherever the note falls in the render.
    std::array<uint64_t, kse::config::midiNotes> noteOnSample {};
    // Written by the audio thread; the editor reads them to move controls bound to
    // controllers, hence relaxed atomics (a byte load or store all the same).
    std::array<std::atomic<uint8_t>, kse::config::midiControllers> controllers {};
    // The last channel pressure, and each key's pressure since its note began, as
    // controller modulations follow them (0 until pressed; reset all controllers
    // clears them). [audio]
    uint8_t channelPressure = 0;
    std::array<uint8_t, kse::config::midiNotes> keyPressure {};
    // The last note-on's distance in keys from the note-on before it (0 for the
    // first), and that note. [audio]
    int8_t noteKeyDelta = 0;
    int32_t previousNoteOn = -1;
    uint8_t program = 0;
    // Each MIDI channel's program (its last program change; 0 at first), which groups
    // with a program range follow. [audio]
    std::array<uint8_t, 16> channelProgram {};
    // The keys held down on each channel (note-on without its note-off yet, whatever
    // the pedal), for zones that play only on a first or a legato note. [audio]
    std::array<std::array<uint8_t, kse::config::midiNotes>, 16> keyHeld {};
    std::array<uint8_t, 16> keysHeld {};
    // The group the editor shows and edits; the audio thread moves it too (a group
    // switched by a note or controller), so it is one atomic pointer.
    std::atomic<KGroup*> currentGroup { nullptr };
    std::atomic<bool> closing { false };
    bool sustainDown = false;
    int32_t lastNote = 60;
    std::mutex instrumentLock;
    KSEDelegate* delegate = nullptr;
    KLFO lfo;
    KBiquad filterLeft, filterRight;
    KEffectChain effects;
    float tempoBpm = 120.0f;
    int32_t timeSigDenominator = 4;
    float pitchFactor = 1.0f;
    float pitchFactorTarget = 1.0f;
    bool pitchGliding = false;
    float bendValue = 0.0f;
    int32_t bendRange = 2;
    float panGainLeft = 1.0f, panGainRight = 1.0f;
    float masterGain = 1.0f;
    float masterGainTarget = 1.0f;
    float sampleRate = 44100.0f;
    // The instrument file of the last load when its samples are embedded: its zones
    // read from it, so it stays open until the instrument is cleared or destroyed.
    std::unique_ptr<KFile> instrumentFile;

    // The clock for note-on and release-trigger times in milliseconds; tests may
    // replace it with their own.
    double (*clockMs)() = &kse::tickMs;

    // With the rendered-time clock, note times are counted in rendered samples
    // instead, so a render sounds the same however fast it runs and whatever its block
    // size (the processor always uses it). [audio]
    void setRenderedTimeClock (bool enabled)
    {
        KSE_EXPECT_THREAD (kse::threads::audio);
        renderedTimeClock = enabled;
    }
    // Milliseconds of the sample being rendered now (in the clock chosen above).
    double nowMs() const;
    // Milliseconds since the last note-on of `note`, in the same clock.
    double heldMs (int note) const;

    // The layout text of a new instrument (1036 bytes).
    static const char* defaultLayoutXml();

private:
    // An instrument built aside (makeAside): it never joins the engine thread's clients.
    struct Aside
    {
    };
    explicit KInstrument (Aside);
    bool servedByEngine = true;
    // Set by rebuildVoices: adopt takes the voices of an aside only when its load built
    // them (a file refused before its settings were read leaves the voices as they are).
    bool voicesBuilt = false;
    // Points every zone and voice of this instrument back at it (after a swap).
    void claimContent();
    // Exchanges the settings records of this instrument and an aside (adopt).
    void swapRecordWith (KInstrument& aside);

    int32_t refusedZoneCount = 0;
    // A sample rate handed over by setSampleRate while a load held instrumentLock;
    // applied under that lock by whichever side gets it first.
    std::atomic<float> pendingSampleRate { 0.0f };
    std::atomic<bool> sampleRatePending { false };
    std::atomic<bool> fileLoading { false };
    void applyPendingSampleRate(); // holding instrumentLock
    // The main filter's coefficients have one writer, the audio thread. A change of
    // the filter settings (updateSettings, from any thread) or of the rate
    // (applyPendingSampleRate) only asks for a design; renderBlock designs for the
    // settings and the rate in force at the start of the next run of samples, after
    // that sample's events, so a change by controller 74 takes effect at its own
    // sample. Designs from two threads at once could otherwise leave the coefficients
    // a mix of two designs, which can be unstable.
    std::atomic<uint32_t> filterDesignsAsked { 0 };
    uint32_t filterDesignsMade = 0; // audio thread
    void askForFilterDesign() { filterDesignsAsked.fetch_add (1, std::memory_order_release); }
    // Designs when asked; the coefficients stay as they are without a filter type or
    // a valid rate. [audio]
    void designFilterIfAsked();
    bool renderedTimeClock = false;
    uint64_t renderedSamples = 0;   // samples rendered before the current block
    int32_t currentSampleInBlock = 0;

    // Engine-private event: status 0 (not MIDI) selects group data1 + 128 * data2.
    static constexpr uint8_t selectGroupStatus = 0x00;
    // Engine-private events: status 1 activates, status 2 deactivates that group.
    static constexpr uint8_t activateGroupStatus = 0x01;
    static constexpr uint8_t deactivateGroupStatus = 0x02;

    // The offset of the next event waiting in the ring (as processEvents compares
    // it); false when the ring is empty. [audio]
    bool nextEventOffset (uint32_t& offset) const;

    // The per-sample values of one run of renderBlock (runs are cut at runLength), kept
    // here so that the audio thread never allocates them.
    static constexpr int32_t runLength = 256;
    struct RunValues
    {
        std::array<float, runLength> pitchFactor {}, lfoPitchRatio {};
        std::array<float, 2 * runLength> gain {}, main {}; // left and right interleaved
        std::array<uint8_t, runLength> repitch {};
    };
    RunValues runValues;

    void createDefaultGroup();
    // loadFromFile and loadFromMemory: reads into an aside and adopts what it read.
    bool loadAside (std::unique_ptr<KFile> file, const std::string& path);
    // The read itself, in place, on an instrument built aside.
    bool loadOpened (std::unique_ptr<KFile> file, const std::string& path);
    // The body of loadFromFile, under instrumentLock.
    bool readInstrumentFile (std::unique_ptr<KFile> file, const std::string& path);
    void applyEvent (const KMidiEvent& event);
    void applyController (int number, int value);
    void queueControllerResets (bool onAudioThread);
    // A controller's start value from the record's controllerStart (stored + 1), or -1
    // for none.
    static int controllerStartValue (const uint8_t (&starts)[128], int number);
    void pushEvent (uint8_t status, uint8_t data1, uint8_t data2, int32_t offset);
    void postEvent (uint8_t status, uint8_t data1, uint8_t data2, int32_t offset);

    bool poolStreams = false;   // the pool holds KDSVoice objects; changed under instrumentLock
    // Sample residency: what was asked of the engine thread, and how many zones hold an
    // offer the audio thread has not taken.
    std::atomic<bool> purgeAsked { false }, reloadsAsked { false }, samplesReturned { false };
    std::atomic<int> zoneOffers { 0 };
    std::atomic<int> residencyRequests { 0 }; // asked (purge, reloads) and not yet served
    // [engine, takes instrumentLock when there is work] and [audio]
    void serviceSampleResidency();
    void takeZoneOffers();
    std::atomic<long long> streamPasses { 0 };
    // The end of every streaming pass is signalled here for waitForStreaming.
    std::mutex streamPassMutex;
    std::condition_variable streamPassDone;
    // Engine thread, under instrumentLock: closes the sample files of streaming zones
    // that no voice plays and that were not read for a while.
    void closeIdleStreamFiles();
    double lastIdleSweepMs = 0.0;
    std::vector<const KZone*> zonesInUse; // scratch of closeIdleStreamFiles

    KFieldMailbox<sizeof (KInstrumentRecord) / 4> postedRecordFields;
    std::atomic<bool> groupFieldsPosted { false };
    std::atomic<float> postedBend { 0.0f };
    std::atomic<bool> bendPosted { false };
    KPublishedRecord<KInstrumentRecord> publishedSettings;

    // Side queue for events from threads other than the audio thread: many producers
    // kept apart by postedWriterLock (never taken by the audio thread), one consumer.
    std::array<KMidiEvent, kse::config::eventRingSlots> postedEvents {};
    std::atomic<uint64_t> postedReadIndex { 0 };
    std::atomic<uint64_t> postedWriteIndex { 0 };
    std::mutex postedWriterLock;
};
