// The memory display: the loaded instrument's sample memory (whole samples, or the
// preloads when it streams) and the process-wide total the zones keep, which returns
// to where it was when the instrument goes.

#include "CKSH.h"
#include "CKSHGUI.h"
#include "CMemoryDisplay.h"
#include "KZone.h"
#include "ProcessorFixtures.h"

#include <gtest/gtest.h>

// Each case loads its instrument into a fresh environment. It compares the measured bytes with
// frames held × bytes per sample × groups, and checks the process total again after the
// processor's scope closes.
TEST (MemoryDisplay, InstrumentAndProcessTotalsFollowLoadsAndRelease)
{
    struct Case
    {
        const char* what;
        bool streaming;
        int groups;
        size_t toneFrames;
        // Only a positive value overrides the record's preload size; zero leaves it as the writer
        // sets it.
        int32_t preloadFrames;
    };
    const Case cases[] = {
        { "memory mode", false, 3, 30000, 0 },
        { "streaming", true, 2, 60000, 8192 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        testing_support::ProcessorEnvironment env;
        // Taken before loading, so the later difference counts only this instrument's zones,
        // whatever the process total already held.
        const int64_t before = KZone::processMemoryBytes();
        {
            testing_support::InstrumentOptions options;
            options.toneFrames = c.toneFrames;
            options.adjustRecord = [&] (KInstrumentRecord& r) {
                // The live and stored streaming flags are set together to the same value.
                r.diskStreaming = r.storedDiskStreaming = c.streaming ? 1 : 0;
                if (c.preloadFrames > 0)
                    r.preloadFrames = c.preloadFrames;
            };
            const auto file = testing_support::writeTestInstrument (env.home.getChildFile ("m/inst.kse"), "Memory", c.groups, options);
            CKSH processor;
            processor.loadInstrument (-1, file.getFullPathName(), {}, false);
            ASSERT_TRUE (processor.waitForLoads (20000));
            ASSERT_TRUE (processor.loadSucceeded.load());

            // Mono samples: frames x bytes per sample, per zone, one zone per group.
            const size_t sampleBytes = processor.instrument.record.sixteenBit != 0 ? 2 : 4;
            // When streaming, the held frames come from the record as loaded, not from the case,
            // so the expectation follows the preload size the processor actually keeps.
            const size_t framesHeld = c.streaming ? (size_t) processor.instrument.record.preloadFrames : c.toneFrames;
            // The frames held can never exceed the whole tone; this is the same as framesHeld <=
            // toneFrames.
            ASSERT_LT (framesHeld, c.toneFrames + 1);
            // For example, streaming with 8192 preload frames at 2 bytes and 2 groups gives 8192 ×
            // 2 × 2 = 32768 bytes. Memory mode at 4 bytes gives 30000 × 4 × 3 = 360000.
            const auto expected = (int64_t) (framesHeld * sampleBytes * (size_t) c.groups);

            CMemoryDisplay::Measure measure;
            ASSERT_TRUE (CMemoryDisplay::measure (processor.instrument, measure));
            EXPECT_EQ (measure.zones, c.groups);
            EXPECT_EQ (measure.streaming, c.streaming);
            EXPECT_EQ (measure.instrumentBytes, expected);
            EXPECT_EQ (measure.processBytes - before, expected);
            // The "(preloads)" marker appears in the text only when the instrument streams.
            EXPECT_EQ (CMemoryDisplay::textFor (measure).contains ("(preloads)"), c.streaming);

            // The editor's label shows it, in the strip above the panel.
            std::unique_ptr<CKSHGUI> editor (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
            ASSERT_NE (editor->memoryDisplay, nullptr);
            editor->memoryDisplay->refresh();
            EXPECT_EQ (editor->memoryDisplay->getText(), CMemoryDisplay::textFor (measure));
            // The label sits in a strip at the top that spans the editor's full width and ends at
            // stripHeight.
            EXPECT_EQ (editor->memoryDisplay->getBottom(), CMemoryDisplay::stripHeight);
            EXPECT_EQ (editor->memoryDisplay->getRight(), editor->getWidth());
        }
        // The processor is destroyed at the closing brace, so its zones must have returned every
        // byte they added.
        EXPECT_EQ (KZone::processMemoryBytes(), before);
    }
}

TEST (MemoryDisplay, BytesReadAsKilobytesMegabytesGigabytes)
{
    const struct
    {
        int64_t bytes;
        const char* text;
    } cases[] = { { 0, "0.0 kB" }, { 1536, "1.5 kB" }, { 5 * 1024 * 1024 + 512 * 1024, "5.5 MB" }, { (int64_t) 3 << 30, "3.00 GB" } };
    for (const auto& c : cases)
        EXPECT_EQ (CMemoryDisplay::formatBytes (c.bytes), c.text);
}

TEST (MemoryDisplay, PurgeGivesBackWhatDidNotPlayAndTheLabelFollows)
{
    // A memory-mode instrument whose one zone holds three seconds.
    testing_support::ProcessorEnvironment env;
    // This is three seconds at 44100 frames per second, or 132300 frames.
    constexpr size_t toneFrames = 3 * 44100;
    testing_support::InstrumentOptions options;
    options.toneFrames = toneFrames;
    options.adjustRecord = [] (KInstrumentRecord& r) { r.diskStreaming = r.storedDiskStreaming = 0; };
    const auto file = testing_support::writeTestInstrument (env.home.getChildFile ("p/inst.kse"), "Purge", 1, options);
    CKSH processor;
    processor.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (processor.waitForLoads (20000));
    // Prepared here so that processBlock can later carry out the purge.
    processor.prepareToPlay (44100.0, 64);
    std::unique_ptr<CKSHGUI> editor (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
    auto& display = *editor->memoryDisplay;
    // The display only tries the instrument's lock, which the engine may hold a moment.
    for (int tries = 0; tries < 400 && ! display.canPurge(); ++tries)
    {
        display.refresh();
        juce::Thread::sleep (5);
    }
    ASSERT_TRUE (display.canPurge());
    const juce::String before = display.getText();

    // The zone has not played: it keeps its first second.
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    // The purge is only requested here. The do-while runs at least one block and stops when
    // residency work is idle or after five seconds.
    display.purgeUnusedSamples();
    const auto deadline = juce::Time::getMillisecondCounter() + 5000;
    do
        processor.processBlock (buffer, midi);
    while (processor.instrument.sampleResidencyBusy() && juce::Time::getMillisecondCounter() < deadline);
    CMemoryDisplay::Measure measure;
    bool measured = false;
    for (int tries = 0; tries < 400 && ! measured; ++tries)
        measured = CMemoryDisplay::measure (processor.instrument, measure) || (juce::Thread::sleep (5), false);
    ASSERT_TRUE (measured);
    const size_t sampleBytes = processor.instrument.record.sixteenBit != 0 ? 2 : 4;
    // One second is kept: 44100 frames × sampleBytes, which is 88200 bytes for 16-bit samples.
    EXPECT_EQ (measure.instrumentBytes, (int64_t) (44100 * sampleBytes));
    // The label changes only on a refresh that gets the lock, so it is polled until its text
    // differs.
    for (int tries = 0; tries < 400 && display.getText() == before; ++tries)
    {
        display.refresh();
        juce::Thread::sleep (5);
    }
    EXPECT_NE (display.getText(), before);
    EXPECT_EQ (display.getText(), CMemoryDisplay::textFor (measure));
}
