// The ".kse" reader: content, versions and magic, embedded blocks, active groups,
// missing samples, path resolution, the header peek.
#include "KseReader.h"
#include "FileFixtures.h"
#include "KInstrument.h"
#include "PlayingFixtures.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <thread>

using namespace fixtures;

namespace
{
// An external instrument: two groups; the WAVs sit in "Samples" beside the file.
struct ExternalInstrument
{
    TempDir dir;
    KseSpec plan;
    std::string path;

    explicit ExternalInstrument (bool streaming = false)
    {
        std::filesystem::create_directories (dir.path / "Samples");
        writeWav (dir.file ("Samples/a.wav"), 1, 16, { 10, 20, 30, 40 }, { { "smpl", smplPayload (72, { { 1, 3 } }) } });
        writeWav (dir.file ("Samples/b.wav"), 2, 24, { 256, -256, 512, -512 });
        plan.record = smallRecord (streaming, true);
        plan.picture = { 0x89, 'P', 'N', 'G', 0, 1, 2, 3 };
        plan.layout = "<player width=\"10\" height=\"20\"><knob 2=\"101\"/></player>";
        plan.ignored = { "one", "", "three" };
        GroupSpec first;
        first.name = "Sustain";
        first.record.playMode = KPlayMode::RoundRobin;
        first.record.volumeDb = -3.0f;
        ZoneSpec za { "Samples/a.wav", zoneRecord (0, 63) };
        za.record.loopStart = 1;
        za.record.loopEnd = 2;
        za.record.loopMode = KLoopMode::Loop;
        za.record.tuneCents = 12.5f;
        za.record.reserved604[3] = 0x5A;
        first.zones = { za, ZoneSpec { "Samples\\b.wav", zoneRecord (64, 127) } };
        GroupSpec second;
        second.name = "Release";
        second.record.releaseTrigger = 1;
        second.record.reserved144[100] = 0xA5;
        second.zones = { ZoneSpec { "Samples/b.wav", zoneRecord (60, 60) } };
        plan.groups = { first, second };
        path = dir.file ("piano.kse");
    }

    void write() { writeFile (path, buildKse (plan)); }
};
} // namespace

TEST (InstrumentFile, ReadsEverySection)
{
    ExternalInstrument fixture;
    fixture.write();
    KInstrument instrument;
    RecordingDelegate delegate;
    instrument.setDelegate (&delegate);
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));

    EXPECT_EQ (instrument.name, "Test Instrument");
    EXPECT_EQ (instrument.vendor, "Test Vendor");
    EXPECT_EQ (instrument.extraText, "extra");
    EXPECT_EQ (instrument.panelImage, fixture.plan.picture);
    EXPECT_EQ (instrument.layoutXml, fixture.plan.layout);
    EXPECT_EQ (std::memcmp (&instrument.record, &fixture.plan.record, sizeof (KInstrumentRecord)), 0);
    EXPECT_EQ (instrument.voices.size(), 4u);
    ASSERT_EQ (instrument.groupCount(), 2);

    KGroup* first = instrument.groupAt (0);
    KGroup* second = instrument.groupAt (1);
    EXPECT_EQ (first->name, "Sustain");
    EXPECT_EQ (second->name, "Release");
    EXPECT_EQ (std::memcmp (&second->record, &fixture.plan.groups[1].record, sizeof (KGroupRecord)), 0);
    EXPECT_EQ (first->record.volumeDb, -3.0f);
    ASSERT_EQ (first->zoneCount(), 2);
    ASSERT_EQ (second->zoneCount(), 1);

    // The stored record replaces what the file gave, then the points are clamped.
    const KZone* a = first->zoneAt (0);
    EXPECT_EQ (a->record.tuneCents, 12.5f);
    EXPECT_EQ (a->record.reserved604[3], 0x5A);
    EXPECT_EQ (a->record.rootKey, 60);
    EXPECT_EQ (a->record.sampleEnd, 3u);
    EXPECT_EQ (a->record.loopStart, 1u);
    EXPECT_EQ (a->record.loopEnd, 2u);
    EXPECT_EQ (a->group, first);
    EXPECT_FLOAT_EQ (a->volumeGain, (float) std::pow (10.0, -3.0 / 20.0));
    float left, right;
    a->frameAt (2, left, right);
    EXPECT_EQ (left, 30.0f / 32768.0f);
    // The backslash path found the same file.
    const KZone* b = first->zoneAt (1);
    EXPECT_FALSE (b->mono);
    b->frameAt (1, left, right);
    EXPECT_EQ (left, 2.0f / 32768.0f);
    EXPECT_EQ (right, -2.0f / 32768.0f);

    // Cells are built.
    EXPECT_EQ (first->cell (10, 100).size(), 1u);
    EXPECT_EQ (first->cell (100, 100)[0], b);
    EXPECT_EQ (second->cell (60, 1).size(), 1u);
    EXPECT_TRUE (second->cell (61, 1).empty());

    // No group was stored active: the first becomes active and current.
    ASSERT_EQ (instrument.activeGroups.size(), 1u);
    EXPECT_EQ (instrument.activeGroups[0], first);
    EXPECT_EQ (instrument.currentGroup, first);

    EXPECT_EQ (delegate.progressCalls, 3);
    EXPECT_EQ (delegate.progressPaths[1], "Samples\\b.wav");
    EXPECT_TRUE (delegate.missingAsked.empty());
    EXPECT_GE (delegate.settingsChangedCalls, 1);
    EXPECT_GE (delegate.groupsChangedCalls, 1);
    EXPECT_EQ (openWaveFiles(), 0); // memory mode closes every sample file

    // The load queued the controller resets.
    instrument.drainPostedEvents();
    EXPECT_EQ (instrument.pendingEventCount(), 128 - 15);
    instrument.setDelegate (nullptr);
}

TEST (InstrumentFile, ActiveGroupsFollowTheStoredFlag)
{
    for (int secondActive : { 0, 1 })
    {
        SCOPED_TRACE (secondActive);
        ExternalInstrument fixture;
        fixture.plan.groups[1].record.active = secondActive;
        fixture.plan.groups[0].record.active = 2; // only 1 means active
        fixture.write();
        KInstrument instrument;
        ASSERT_TRUE (instrument.loadFromFile (fixture.path));
        ASSERT_EQ (instrument.activeGroups.size(), 1u);
        KGroup* expected = instrument.groupAt (secondActive ? 1 : 0);
        EXPECT_EQ (instrument.activeGroups[0], expected);
        EXPECT_EQ (expected->record.active, 1);
        EXPECT_EQ (instrument.groupAt (secondActive ? 0 : 1)->record.active, 0);
        EXPECT_EQ (instrument.currentGroup, instrument.groupAt (0));
    }
}

TEST (InstrumentFile, VersionAndMagic)
{
    struct Case
    {
        std::string magic;
        int32_t version;
        bool loads;
    };
    const std::vector<Case> cases {
        { "KSE ", 199, false }, { "KSE ", 200, true }, { "KSE ", 5000, true }, { "KSE ", -1, false },
        { "XSE ", 200, false }, { "KXE ", 200, false }, { "KSX ", 200, false }, { "KSEX", 200, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.magic + std::to_string (c.version));
        ExternalInstrument fixture;
        fixture.plan.magic = c.magic;
        fixture.plan.version = c.version;
        fixture.write();
        KInstrument instrument;
        instrument.name = "Before";
        EXPECT_EQ (instrument.loadFromFile (fixture.path), c.loads);
        EXPECT_EQ (instrument.groupCount(), c.loads ? 2 : 0);
        if (! c.loads)
            EXPECT_EQ (instrument.name, "Before");
    }
    KInstrument instrument;
    EXPECT_FALSE (instrument.loadFromFile ("/nonexistent/x.kse"));
    EXPECT_EQ (instrument.groupCount(), 1); // a file that cannot be opened changes nothing
}

TEST (InstrumentFile, EmbeddedPathsABAShareTheFirstBlock)
{
    TempDir dir;
    for (bool streaming : { false, true })
        for (bool sixteenBit : { true, false })
        {
            SCOPED_TRACE (std::to_string (streaming) + "/" + std::to_string (sixteenBit));
            KseSpec plan;
            plan.embedded = true;
            plan.record = smallRecord (streaming, sixteenBit, 8);
            Block blockA, blockB;
            blockA.format = blockB.format = sixteenBit ? 2 : 4;
            blockA.channels = 1;
            blockB.channels = 2;
            if (sixteenBit)
            {
                blockA.int16Samples = { 100, 200, 300 };
                blockB.int16Samples = { 1, -1, 2, -2 };
            }
            else
            {
                blockA.floatSamples = { 0.25f, 0.5f, 0.75f };
                blockB.floatSamples = { 0.1f, -0.1f, 0.2f, -0.2f };
            }
            GroupSpec group;
            group.zones = { { "A", zoneRecord(), blockA }, { "B", zoneRecord(), blockB }, { "A", zoneRecord(), {} } };
            plan.groups = { group };
            std::vector<Boundary> marks;
            const auto bytes = buildKse (plan, &marks);
            EXPECT_EQ (std::count_if (marks.begin(), marks.end(), [] (const Boundary& m) { return m.section == "block"; }), 2);
            const std::string path = dir.file ("embedded.kse");
            writeFile (path, bytes);

            KInstrument instrument;
            ASSERT_TRUE (instrument.loadFromFile (path));
            KGroup* g = instrument.groupAt (0);
            ASSERT_NE (g, nullptr);
            ASSERT_EQ (g->zoneCount(), 3);
            float l0, r0, l2, r2;
            for (int frame = 0; frame < 3; ++frame)
            {
                g->zoneAt (0)->frameAt (frame, l0, r0);
                g->zoneAt (2)->frameAt (frame, l2, r2);
                EXPECT_EQ (l0, l2);
                EXPECT_EQ (l0, sixteenBit ? (float) blockA.int16Samples[(size_t) frame] / 32768.0f : blockA.floatSamples[(size_t) frame]);
            }
            g->zoneAt (1)->frameAt (1, l0, r0);
            EXPECT_EQ (r0, sixteenBit ? -2.0f / 32768.0f : -0.2f);
            EXPECT_EQ (g->zoneAt (2)->record.sampleEnd, 2u);
            ASSERT_NE (instrument.instrumentFile, nullptr); // kept open for the zones

            if (streaming)
            {
                // A stream read from the shared file does not disturb the others.
                std::vector<int16_t> s (16);
                std::vector<float> f (16);
                KZone* zoneB = g->zoneAt (1);
                const uint64_t next = sixteenBit ? zoneB->readStream (1, s.data()) : zoneB->readStream (1, f.data());
                EXPECT_EQ (next, 2u);
                EXPECT_EQ (sixteenBit ? s[1] : f[1], sixteenBit ? -2 : -0.2f);
            }
            instrument.clearInstrument();
            EXPECT_EQ (instrument.instrumentFile, nullptr);
        }
}

TEST (InstrumentFile, MissingSamplesAskAtMostThreeTimes)
{
    ExternalInstrument fixture;
    GroupSpec group;
    group.name = "Missing";
    for (int i = 0; i < 5; ++i)
        group.zones.push_back ({ "Samples/gone" + std::to_string (i) + ".wav", zoneRecord() });
    ZoneSpec last { "Samples/b.wav", zoneRecord (1, 2) };
    last.record.tuneCents = -7.0f;
    group.zones.push_back (last);
    fixture.plan.groups = { group };
    fixture.write();

    KInstrument instrument;
    RecordingDelegate delegate;
    instrument.setDelegate (&delegate);
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    ASSERT_EQ (delegate.missingAsked.size(), 3u);
    EXPECT_EQ (delegate.missingAsked[0], fixture.dir.file ("Samples/gone0.wav"));
    EXPECT_EQ (delegate.missingAsked[2], fixture.dir.file ("Samples/gone2.wav"));
    // Each skipped zone's record was consumed: the last zone reads correctly.
    KGroup* g = instrument.groupAt (0);
    ASSERT_EQ (g->zoneCount(), 1);
    EXPECT_EQ (g->zoneAt (0)->record.tuneCents, -7.0f);
    EXPECT_EQ (g->zoneAt (0)->record.keyHigh, 2);
    EXPECT_EQ (instrument.zonesRefusedByLastLoad(), 5);
    instrument.setDelegate (nullptr);

    // Without a delegate nothing is asked and the load still succeeds.
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    EXPECT_EQ (instrument.groupAt (0)->zoneCount(), 1);
    EXPECT_EQ (instrument.zonesRefusedByLastLoad(), 5);
    // The count is the last load's own: a file that does not open refuses no zone.
    EXPECT_FALSE (instrument.loadFromFile (fixture.dir.file ("none.kse")));
    EXPECT_EQ (instrument.zonesRefusedByLastLoad(), 0);
}

TEST (InstrumentFile, ReplacementPathFromTheDelegate)
{
    ExternalInstrument fixture;
    ZoneSpec lost { "Samples/lost.wav", zoneRecord (5, 6) };
    lost.record.volumeDb = -2.0f;
    fixture.plan.groups[0].zones = { lost };
    fixture.write();
    KInstrument instrument;
    RecordingDelegate delegate;
    delegate.replacement = fixture.dir.file ("Samples/a.wav");
    instrument.setDelegate (&delegate);
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    EXPECT_EQ (delegate.missingAsked.size(), 1u);
    ASSERT_EQ (instrument.groupAt (0)->zoneCount(), 1);
    const KZone* zone = instrument.groupAt (0)->zoneAt (0);
    EXPECT_EQ (zone->record.volumeDb, -2.0f);
    EXPECT_EQ (zone->source->path(), delegate.replacement);

    // A replacement that does not open counts as a failed attempt.
    delegate.replacement = fixture.dir.file ("Samples/also-lost.wav");
    delegate.missingAsked.clear();
    fixture.plan.groups[0].zones = { lost, lost, lost, lost, lost };
    fixture.write();
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    EXPECT_EQ (delegate.missingAsked.size(), 3u);
    // Every zone refused: the load itself succeeds (the owner tells the user).
    EXPECT_EQ (instrument.groupAt (0)->zoneCount(), 0);
    EXPECT_EQ (instrument.zonesRefusedByLastLoad(), 5);
    instrument.setDelegate (nullptr);
}

// A sample file that is there but cannot be decoded refuses its own zone only; the
// delegate is asked for it as for a missing one, and the refusal is counted.
TEST (InstrumentFile, SampleThatCannotBeDecodedRefusesOnlyItsZone)
{
    struct Case
    {
        std::string what;
        std::vector<uint8_t> bytes;
    };
    const auto data = pcmPayload (16, { 1, 2, 3, 4 });
    const std::vector<Case> cases {
        { "text, not a WAV", { 'n', 'o', 't', ' ', 'a', ' ', 'W', 'A', 'V' } },
        { "WAV of a format the reader does not take", wavBytes ({ { "fmt ", fmtPayload (1, 32, 44100, 3) }, { "data", data } }) },
        { "WAV whose fmt has zero channels", wavBytes ({ { "fmt ", fmtPayload (0, 16, 44100, 1, 2) }, { "data", data } }) },
        { "empty file", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ExternalInstrument fixture;
        writeFile (fixture.dir.file ("Samples/broken.wav"), c.bytes);
        fixture.plan.groups[0].zones.push_back ({ "Samples/broken.wav", zoneRecord (10, 20) });
        fixture.write();
        KInstrument instrument;
        RecordingDelegate delegate;
        instrument.setDelegate (&delegate);
        ASSERT_TRUE (instrument.loadFromFile (fixture.path));
        EXPECT_EQ (instrument.groupAt (0)->zoneCount(), 2); // a.wav and b.wav
        EXPECT_EQ (instrument.zonesRefusedByLastLoad(), 1);
        ASSERT_EQ (delegate.missingAsked.size(), 1u);
        EXPECT_EQ (delegate.missingAsked[0], fixture.dir.file ("Samples/broken.wav"));
        instrument.setDelegate (nullptr);
    }
}

TEST (InstrumentFile, CancelKeepsWhatWasRead)
{
    ExternalInstrument fixture;
    fixture.write();
    KInstrument instrument;
    RecordingDelegate delegate;
    int calls = 0;
    delegate.onProgress = [&] (float) { return ++calls < 3; };
    instrument.setDelegate (&delegate);
    EXPECT_FALSE (instrument.loadFromFile (fixture.path));
    EXPECT_EQ (instrument.groupCount(), 2);
    EXPECT_EQ (instrument.groupAt (0)->zoneCount(), 2);
    EXPECT_EQ (instrument.groupAt (1)->zoneCount(), 0);
    EXPECT_TRUE (instrument.instrumentLock.try_lock()); // released
    instrument.instrumentLock.unlock();
    instrument.setDelegate (nullptr);
}

TEST (InstrumentFile, ReadingAFileLeavesTheInstrumentLockFree)
{
    // The file is read aside: the lock that the engine thread's streaming passes take
    // is free for the whole read, and the result is there once the load returns.
    ExternalInstrument fixture;
    fixture.write();
    KInstrument instrument;
    RecordingDelegate delegate;
    int lockedDuringLoad = 0;
    delegate.onProgress = [&] (float) {
        if (! instrument.instrumentLock.try_lock())
            ++lockedDuringLoad;
        else
            instrument.instrumentLock.unlock();
        return true;
    };
    instrument.setDelegate (&delegate);
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    EXPECT_EQ (delegate.progressCalls, 3);
    EXPECT_EQ (lockedDuringLoad, 0);
    EXPECT_EQ (instrument.groupCount(), 2);
    for (int g = 0; g < instrument.groupCount(); ++g)
        for (int z = 0; z < instrument.groupAt (g)->zoneCount(); ++z)
            EXPECT_EQ (instrument.groupAt (g)->zoneAt (z)->instrument, &instrument);
    for (auto& voice : instrument.voices)
        EXPECT_FALSE (voice->isActive());
    instrument.setDelegate (nullptr);
}

TEST (InstrumentFile, WhatIsReadAsideIsAdoptedWhole)
{
    // As the plug-in loads: into an aside of its own, adopted once read. The voices
    // come with the settings they were built for, whichever way the file went (a
    // memory instrument over a streaming one, and back).
    KInstrument instrument; // a new instrument streams
    for (bool streaming : { false, true, false })
    {
        SCOPED_TRACE (streaming ? "streaming" : "memory");
        ExternalInstrument fixture (streaming);
        fixture.plan.record.polyphony = fixture.plan.record.storedPolyphony = 5;
        fixture.write();
        const int groupsBefore = instrument.groupCount();
        auto aside = instrument.makeAside();
        ASSERT_TRUE (aside->loadFromFile (fixture.path));
        EXPECT_EQ (instrument.groupCount(), groupsBefore); // nothing changes before the swap
        instrument.adopt (*aside);
        EXPECT_EQ (instrument.groupCount(), 2);
        EXPECT_EQ (instrument.record.diskStreaming, streaming ? 1 : 0);
        ASSERT_EQ (instrument.voices.size(), 5u);
        for (auto& voice : instrument.voices)
            EXPECT_EQ (dynamic_cast<KDSVoice*> (voice.get()) != nullptr, streaming);
        // What the instrument held before went with the aside.
        EXPECT_EQ (aside->groupCount(), groupsBefore);
    }
}

TEST (InstrumentFile, ChangesPostedBeforeALoadStayWithWhatPlayedBefore)
{
    ExternalInstrument fixture;
    fixture.plan.record.gainDb = -3.0f;
    fixture.write();
    KInstrument instrument;
    const float knob = -12.0f;
    uint32_t bits;
    std::memcpy (&bits, &knob, 4);
    instrument.postRecordField (offsetof (KInstrumentRecord, gainDb), bits);
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    EXPECT_EQ (instrument.record.gainDb, -3.0f);
    std::vector<float> left (16), right (16);
    float* channels[2] = { left.data(), right.data() };
    instrument.renderBlock (channels, 2, 16);
    EXPECT_EQ (instrument.record.gainDb, -3.0f) << "a change for the previous instrument reached the new one";
}

TEST (InstrumentFile, ALoadInOneInstrumentLeavesAnotherOnesStreamsFed)
{
    // One engine thread streams for every instrument of the process. A slow load (a
    // large instrument on a slow disk, here a delegate that takes its time over every
    // zone) in one instrument must not hold up the refills of another that plays
    // meanwhile in real time: its voices would read stream halves never refilled.
    auto playing = playing::makeInstrument ({ .streaming = true, .sixteenBit = true, .preloadFrames = 2048, .polyphony = 8 });
    constexpr int sampleFrames = 200000;
    ASSERT_NE (playing::addZone (*playing, *playing->groups[0], playing::wobbleSamples (sampleFrames),
                                 { .loopMode = KLoopMode::Loop, .loopStart = 1000, .loopEnd = sampleFrames - 1000 }),
               nullptr);
    playing->groups[0]->rebuildCells();
    playing->groups[0]->updateZones();

    ExternalInstrument fixture (true);
    fixture.write();
    KInstrument loading; // streams too, so the engine thread's pass visits it
    RecordingDelegate slowDisk;
    slowDisk.onProgress = [] (float) {
        std::this_thread::sleep_for (std::chrono::milliseconds (150));
        return true;
    };
    loading.setDelegate (&slowDisk);

    std::atomic<bool> loadDone { false };
    std::atomic<int> blocksRendered { 0 };
    std::thread audio ([&] {
        constexpr int blockFrames = 256;
        std::vector<float> left (blockFrames), right (blockFrames);
        float* channels[2] = { left.data(), right.data() };
        for (int note = 0; note < 8; ++note)
            playing->pushMidiEvent (0x90, 0, (uint8_t) (48 + note), 100, 0);
        // Paced as a host plays: one block per block's duration, until a while after
        // the load. A block this thread starts late is not made up for by a burst of
        // blocks (an audio device does not ask for them either), so a busy machine
        // never plays faster than real time here.
        const auto blockTime = std::chrono::microseconds (blockFrames * 1000000LL / 44100);
        auto due = std::chrono::steady_clock::now();
        int blocksAfterLoad = 0;
        while (blocksAfterLoad < 20)
        {
            playing->renderBlock (channels, 2, blockFrames);
            blocksRendered.fetch_add (1);
            if (loadDone.load())
                ++blocksAfterLoad;
            due = std::max (due + blockTime, std::chrono::steady_clock::now());
            std::this_thread::sleep_until (due);
        }
    });
    // The notes' first refills (opening the sample, keeping its loop) are behind them
    // before the load starts: what counts is what happens while it runs.
    while (blocksRendered.load() < 50)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    const uint64_t staleBefore = playing->staleStreamReads();
    const long long passesBefore = playing->streamingPassCount();
    EXPECT_TRUE (loading.loadFromFile (fixture.path));
    loadDone.store (true);
    audio.join();
    loading.setDelegate (nullptr);

    EXPECT_EQ (loading.groupCount(), 2);
    EXPECT_GT (playing->streamingPassCount(), passesBefore + 5); // the notes went on streaming
    EXPECT_EQ (playing->staleStreamReads() - staleBefore, 0u);
}

TEST (InstrumentFile, StreamingHoldsOnlyPreloads)
{
    ExternalInstrument fixture (true);
    fixture.write();
    KInstrument instrument;
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    for (int g = 0; g < instrument.groupCount(); ++g)
        for (int z = 0; z < instrument.groupAt (g)->zoneCount(); ++z)
        {
            const KZone* zone = instrument.groupAt (g)->zoneAt (z);
            EXPECT_TRUE (zone->streaming);
            EXPECT_FALSE (zone->hasCrossfadeBuffer());
            EXPECT_EQ (zone->memoryBytes(), (size_t) 256 * zone->channelCount() * 2);
        }
    EXPECT_EQ (openWaveFiles(), 0);
}

TEST (InstrumentFile, StoredEngineSettingsAreBroughtIntoLimits)
{
    ExternalInstrument fixture (true);
    fixture.plan.record.storedPolyphony = 1 << 30;
    fixture.plan.record.storedPreloadFrames = -5;
    fixture.write();
    KInstrument instrument;
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    EXPECT_EQ (instrument.record.polyphony, kse::config::maxPolyphony);
    EXPECT_EQ (instrument.record.preloadFrames, kse::config::defaultPreloadFrames);
    EXPECT_EQ (instrument.voices.size(), (size_t) kse::config::maxPolyphony);
}

// ------------------------------------------------------------------------------------
TEST (InstrumentFile, ResolvesSamplePaths)
{
    const std::string piano = "/lib/Piano/piano.kse";
    struct Case
    {
        std::string stored, instrument, resolved;
    };
    const std::vector<Case> cases {
        { "Samples/A4.wav", piano, "/lib/Piano/Samples/A4.wav" },
        { "Samples\\A4.wav", piano, "/lib/Piano/Samples/A4.wav" },
        { "..\\Shared\\A4.wav", piano, "/lib/Shared/A4.wav" },
        { "../Shared/A4.wav", piano, "/lib/Shared/A4.wav" },
        { "..\\..\\X\\a.wav", piano, "/X/a.wav" },
        { "..\\..\\..\\..\\X\\a.wav", piano, "/X/a.wav" },        // stops climbing at the root
        { "Sub\\..\\a.wav", piano, "/lib/a.wav" },                 // every "../" climbs
        { "D:\\Piano\\A4.wav", piano, "D:\\Piano\\A4.wav" },       // another system's drive
        { "/abs/A4.wav", piano, "/abs/A4.wav" },
        { "\\abs\\A4.wav", piano, "/abs/A4.wav" },
        { "", piano, "" },
        { "Samples\\A4.wav", "./piano.kse", "Samples/A4.wav" },    // instrument path starting with "."
        { "a.wav", "piano.kse", "piano.kse/a.wav" },               // an instrument path without a folder
    };
    for (const auto& c : cases)
        EXPECT_EQ (kse::KseReader::resolveSamplePath (c.stored, c.instrument), c.resolved) << c.stored << " at " << c.instrument;
}

TEST (InstrumentFile, PeekHeader)
{
    ExternalInstrument fixture;
    fixture.plan.version = 100; // not checked by the peek
    fixture.write();
    std::string text = "unchanged";
    EXPECT_EQ ((uint32_t) kse::KseReader::peekHeader (fixture.path, text, false), 0xFF112233u);
    EXPECT_EQ (text, "Test Instrument");
    EXPECT_EQ ((uint32_t) kse::KseReader::peekHeader (fixture.path, text, true), 0xFF112233u);
    EXPECT_EQ (text, "Test Vendor");

    fixture.plan.magic = "KSE!";
    fixture.write();
    text = "unchanged";
    EXPECT_EQ (kse::KseReader::peekHeader (fixture.path, text, false), 0);
    EXPECT_EQ (text, "unchanged");
    EXPECT_EQ (kse::KseReader::peekHeader ("/nonexistent.kse", text, false), 0);
    EXPECT_EQ (text, "unchanged");
}

TEST (InstrumentFile, CloseIdleFilesKeepsOpenFilesNearTheLimit)
{
    if (kse::raiseOpenFilesLimit (2048) < 1100)
        GTEST_SKIP() << "the process may not open enough files";
    ExternalInstrument fixture (true);
    fixture.write();
    KInstrument instrument;
    ASSERT_TRUE (instrument.loadFromFile (fixture.path));
    ASSERT_EQ (openWaveFiles(), 0); // streaming zones close their files after reading
    KGroup* first = instrument.groupAt (0);
    KGroup* second = instrument.groupAt (1);
    for (KZone* zone : { first->zoneAt (0), first->zoneAt (1), second->zoneAt (0) })
    {
        zone->source->reopen();
        zone->lastAccess = 0.0; // long idle
    }
    second->zoneAt (0)->lastAccess = kse::tickMs(); // just used: stays open

    // Other files push the process above 1000 open WAV files.
    std::vector<std::unique_ptr<KWaveFile>> others;
    while (openWaveFiles() < 1002)
    {
        others.push_back (std::make_unique<KWaveFile>());
        ASSERT_TRUE (others.back()->open (fixture.dir.file ("Samples/a.wav"), nullptr, 0));
    }
    instrument.closeIdleFiles(); // 2 above the limit: two idle zones close
    EXPECT_FALSE (first->zoneAt (0)->source->isOpen());
    EXPECT_FALSE (first->zoneAt (1)->source->isOpen());
    EXPECT_TRUE (second->zoneAt (0)->source->isOpen());
    EXPECT_EQ (openWaveFiles(), 1000);
    instrument.closeIdleFiles(); // at the limit: nothing happens
    EXPECT_TRUE (second->zoneAt (0)->source->isOpen());
    others.clear();
    second->zoneAt (0)->source->close();
    EXPECT_EQ (openWaveFiles(), 0);
}
