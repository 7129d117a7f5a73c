/*
 * Checks the field tables that describe the instrument and group records against fixed
 * expectations. The host-parameter list is compared entry by entry for identifier, name, range,
 * default, byte offset and type. Every dial is driven through dialValue and dialPosition in both
 * directions. The two default-replacement routines, applyPlayingDefaults and
 * replaceNonFiniteFloats, are checked byte by byte. The tables are reached only through
 * hostParameterFields, instrumentRecordFields, groupRecordFields and findField, so a moved field
 * or a reordered table fails here.
 */
#include "RecordFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace kse;

// What hosts hold on to: the 23 parameters' identifiers (saved in their projects and
// automation), names, ranges and defaults, and the field each shows (the state block
// stores the record byte for byte).
TEST (RecordFields, HostParametersAreTheOnesHostsKnow)
{
    // One row per host parameter, compared by index, so the rows must follow the order
    // hostParameterFields returns.
    struct Expected
    {
        int id;
        const char* name;
        float minimum, maximum, defaultValue;
        size_t offset;
        bool isSwitch;
    };
    const Expected expected[] = {
        { 2, "Gain", -60, 6, 0, 48, false },                   { 3, "Pan", -1, 1, 0, 52, false },
        { 1, "Glide Time", 0, 1, 0, 44, false },               { 10, "Filter Cutoff Frequency", 0, 1, 1, 96, false },
        { 4, "LFO Rate", 0.001f, 20, 1, 68, false },           { 5, "LFO Depth", 0, 1, 1, 72, false },
        { 200, "Distortion Enable", 0, 1, 0, 108, true },      { 400, "Distortion Drive", 0, 1, 0, 112, false },
        { 401, "Distortion Gain", 0, 1, 0, 116, false },       { 402, "Distortion Mix", 0, 1, 0, 120, false },
        { 201, "Delay Enable", 0, 1, 0, 136, true },           { 405, "Delay Time", 0, 8, 0, 140, false },
        { 406, "Delay Feedback", 0, 1, 0, 148, false },        { 407, "Delay Mix", 0, 1, 0, 152, false },
        { 202, "Chorus Enable", 0, 1, 0, 156, true },          { 409, "Chorus Mod", 0, 1, 0, 164, false },
        { 408, "Chorus Frequency", 0, 1, 0, 160, false },      { 410, "Chorus Mix", 0, 1, 0, 168, false },
        { 203, "Reverb Enable", 0, 1, 0, 172, true },          { 411, "Reverb Size", 0, 1, 0, 176, false },
        { 412, "Reverb Damping", 0, 1, 0, 180, false },        { 413, "Reverb Width", 0, 1, 0, 184, false },
        { 414, "Reverb Mix", 0, 1, 0, 188, false },
    };
    const auto fields = hostParameterFields();
    // ASSERT rather than EXPECT, so a count mismatch stops the test before the loop indexes past
    // either array.
    ASSERT_EQ (fields.size(), std::size (expected));
    for (size_t i = 0; i < fields.size(); ++i)
    {
        SCOPED_TRACE (expected[i].name);
        const auto& f = *fields[i];
        EXPECT_EQ (f.host.id, expected[i].id);
        EXPECT_EQ (f.host.name, expected[i].name);
        EXPECT_EQ (f.offset, expected[i].offset);
        EXPECT_EQ (f.host.isSwitch, expected[i].isSwitch);
        // Switches are stored as 32-bit integers and every other parameter as a 32-bit float.
        EXPECT_EQ (f.type, expected[i].isSwitch ? FieldType::Int32 : FieldType::Float32);
        EXPECT_FLOAT_EQ (f.host.minimum, expected[i].minimum);
        EXPECT_FLOAT_EQ (f.host.maximum, expected[i].maximum);
        EXPECT_FLOAT_EQ (f.host.defaultValue, expected[i].defaultValue);
    }
    // The host shows glide time as 0 to 1, while the record field is bound to it through a scale
    // of 1000; the dial case below (0.25 giving 250) relies on the same factor.
    EXPECT_FLOAT_EQ (findField (instrumentRecordFields(), "glideTime")->host.fieldScale, 1000.0f);
}

// Every dial maps its position onto the field's range and reads the value back at the
// same position; whole-number fields keep the whole part.
TEST (RecordFields, DialsMapPositionsOntoTheirFieldsAndBack)
{
    int dials = 0;
    // Both tables are walked so the dial count covers instrument and group panels together.
    for (auto fields : { instrumentRecordFields(), groupRecordFields() })
        for (const auto& f : fields)
        {
            if (f.panel.kind != PanelKind::Dial)
                continue;
            ++dials;
            SCOPED_TRACE (std::string (f.name));
            EXPECT_LT (f.minimum, f.maximum);
            // Looking the dial up by its kind and binding must return this very entry, so two
            // dials in one table sharing a binding would fail at the later one.
            EXPECT_EQ (panelField (fields, PanelKind::Dial, f.panel.binding), &f);
            EXPECT_NEAR (dialValue (f, 0.0f), f.minimum + f.panel.positionBias * (f.maximum - f.minimum), 1.0e-3);
            // Only float fields round-trip exactly, because whole-number fields drop the fraction
            // of the mapped value.
            if (f.type == FieldType::Float32)
                for (float p : { 0.0f, 0.25f, 0.5f, 1.0f })
                    EXPECT_NEAR (dialPosition (f, dialValue (f, p)), p + f.panel.positionBias, 1.0e-5f);
        }
    // Pins the total number of dials across both tables.
    EXPECT_EQ (dials, 31);

    struct Case
    {
        const char* name;
        float position;
        double value;
    };
    const Case cases[] = {
        { "gainDb", 0.0f, -30.0 }, { "gainDb", 1.0f, 6.0 }, { "glideTime", 0.25f, 250.0 },
        { "lfoRate", 0.5f, 10.02 }, { "velocityFloorDb", 0.5f, -30.0 },
        { "velocityFloorDb", 0.99f, 0.0 }, // towards zero
        { "fixedVelocity", 0.5f, 63.0 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (dialValue (*findField (instrumentRecordFields(), c.name), c.position), c.value, 1.0e-4) << c.name;
    EXPECT_NEAR (dialValue (*findField (groupRecordFields(), "tuneSemitones"), 1.0f), 12.0, 1.0e-6);
}

// A new default instrument resets the playing settings only; a record from a host or a
// file with a float that is not finite takes that field's default and nothing else.
TEST (RecordFields, DefaultsReplaceOnlyWhatTheyShould)
{
    KInstrumentRecord r;
    // Every byte becomes 0x11, so any field left untouched still holds that pattern and can be
    // told apart from a default.
    std::memset (&r, 0x11, sizeof r);
    const auto before = r;
    applyPlayingDefaults (r);
    const auto fresh = defaultInstrumentRecord();
    for (const auto& f : instrumentRecordFields())
    {
        const auto* now = reinterpret_cast<const uint8_t*> (&r) + f.offset;
        // Each field must equal the fresh default if it is reset with the playing defaults, and
        // the 0x11 pattern otherwise; bytes between fields are not compared.
        const auto* wanted = reinterpret_cast<const uint8_t*> (f.resetWithPlayingDefaults ? &fresh : &before) + f.offset;
        EXPECT_EQ (std::memcmp (now, wanted, f.size), 0) << f.name;
    }
    // lfoRate is among the reset fields and comes back as 3.
    EXPECT_FLOAT_EQ (r.lfoRate, 3.0f);
    EXPECT_EQ (r.polyphony, before.polyphony);

    auto g = defaultGroupRecord();
    g.volumeDb = std::numeric_limits<float>::quiet_NaN();
    g.pan = std::numeric_limits<float>::infinity();
    g.attackScale = 1.5f;
    // NaN and infinity each fall back to the field default (0 here), while a finite value such as
    // 1.5 is kept as it is.
    replaceNonFiniteFloats (&g, groupRecordFields());
    EXPECT_EQ (g.volumeDb, 0.0f);
    EXPECT_EQ (g.pan, 0.0f);
    EXPECT_EQ (g.attackScale, 1.5f);
}
