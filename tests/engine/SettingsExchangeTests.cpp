// Settings crossing threads: fields posted by any number of threads reach the record
// of the one thread that owns it, coalesced but never lost, and readers get whole
// published records.
#include "KInstrument.h"
#include "KSettingsExchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
struct FourFields
{
    uint32_t a, b, c, d;
};
} // namespace

TEST (SettingsExchange, PostsFromManyThreadsAreCoalescedToTheLastValueNeverLost)
{
    KFieldMailbox<4> mailbox;
    FourFields record {};
    constexpr uint32_t last = 20000;
    std::atomic<int> running { 4 };
    std::vector<std::thread> writers;
    for (size_t field = 0; field < 4; ++field)
        writers.emplace_back ([&, field] {
            for (uint32_t value = 1; value <= last; ++value)
                mailbox.post (field * 4, value);
            --running;
        });
    // The owner takes as it goes: every field only ever moves forward.
    uint32_t seen[4] = {};
    bool backwards = false;
    const auto take = [&] {
        bool flagged = false;
        mailbox.takeInto (&record, flagged);
        const uint32_t now[4] = { record.a, record.b, record.c, record.d };
        for (int k = 0; k < 4; ++k)
        {
            backwards = backwards || now[k] < seen[k];
            seen[k] = now[k];
        }
    };
    while (running.load() > 0)
        take();
    for (auto& writer : writers)
        writer.join();
    take();
    EXPECT_FALSE (backwards);
    EXPECT_EQ (record.a, last);
    EXPECT_EQ (record.b, last);
    EXPECT_EQ (record.c, last);
    EXPECT_EQ (record.d, last);

    // A misplaced offset is refused; a flagged post reaches the owner.
    bool flagged = true;
    mailbox.post (2, 7);
    mailbox.post (16, 7);
    EXPECT_FALSE (mailbox.takeInto (&record, flagged));
    mailbox.post (0, 9, true);
    EXPECT_TRUE (mailbox.takeInto (&record, flagged));
    EXPECT_TRUE (flagged);
    EXPECT_EQ (record.a, 9u);
}

TEST (SettingsExchange, ReadersGetWholePublishedRecords)
{
    // Every publication writes the same value into every word: a reader that saw a
    // half-written record would see two values.
    KPublishedRecord<FourFields> published;
    std::atomic<bool> done { false };
    std::thread owner ([&] {
        for (uint32_t value = 1; value <= 50000; ++value)
            published.publish ({ value, value, value, value });
        done = true;
    });
    int torn = 0, reads = 0;
    while (! done.load())
    {
        const auto seen = published.read();
        torn += (seen.a != seen.b || seen.b != seen.c || seen.c != seen.d) ? 1 : 0;
        ++reads;
    }
    owner.join();
    EXPECT_EQ (torn, 0) << "of " << reads << " reads";
    EXPECT_EQ (published.read().d, 50000u);
}

TEST (SettingsExchange, PostedFieldsPlayFromTheNextBlockAndReadersSeeThemComing)
{
    KInstrument instrument;
    instrument.setSampleRate (44100.0f);
    const size_t gainOffset = offsetof (KInstrumentRecord, gainDb);
    float gain = -12.0f;
    uint32_t bits;
    std::memcpy (&bits, &gain, 4);
    instrument.postRecordField (gainOffset, bits);
    // Nothing live changes on the posting thread ...
    EXPECT_EQ (instrument.record.gainDb, 0.0f);
    EXPECT_EQ (instrument.publishedRecord().gainDb, 0.0f);
    // ... though readers see what is coming.
    EXPECT_EQ (instrument.settingsToPlay().gainDb, -12.0f);
    EXPECT_EQ (instrument.settingToPlay (gainOffset), bits);

    std::vector<float> left (64), right (64);
    float* channels[2] = { left.data(), right.data() };
    instrument.renderBlock (channels, 2, 64);
    EXPECT_EQ (instrument.record.gainDb, -12.0f);
    EXPECT_FLOAT_EQ (instrument.masterGainTarget, std::pow (10.0f, -12.0f / 20.0f)); // derived values followed
    EXPECT_EQ (instrument.publishedRecord().gainDb, -12.0f);

    // A group's field, and the panel's bend, likewise.
    KGroup& group = *instrument.groups.front();
    float pan = 0.5f;
    std::memcpy (&bits, &pan, 4);
    instrument.postGroupField (group, offsetof (KGroupRecord, pan), bits);
    instrument.postPanelBend (1.0f);
    EXPECT_EQ (group.record.pan, 0.0f);
    EXPECT_EQ (group.settingsToPlay().pan, 0.5f); // what the editor shows
    EXPECT_EQ (instrument.getBendValue(), 0.0f);
    instrument.renderBlock (channels, 2, 64);
    EXPECT_EQ (group.record.pan, 0.5f);
    EXPECT_EQ (instrument.getBendValue(), 1.0f);

    // What the audio thread changes in a group as it plays (a group switched off),
    // readers get as it publishes it, never from the live record.
    ASSERT_EQ (group.settingsToPlay().active, 1);
    instrument.postActivateGroup (0, false);
    instrument.renderBlock (channels, 2, 64);
    EXPECT_EQ (group.record.active, 0);
    EXPECT_EQ (group.settingsToPlay().active, 0);
    EXPECT_EQ (group.settingsToPlay().pan, 0.5f);
}
