// The 23 host parameters: identity, ranges, tree, and what a change writes.

#include "CKSH.h"
#include "CKSHParameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace
{
struct Expected
{
    const char* id;
    const char* name;
    bool isBool;
    float minimum, maximum, defaultValue;
    const char* label;
    float skew;
    size_t offset; // of the record field
};

// Host index order.
const Expected expectedParameters[] = {
    { "2", "Gain", false, -60.0f, 6.0f, 0.0f, "dB", 1.0f, 48 },
    { "3", "Pan", false, -1.0f, 1.0f, 0.0f, "", 1.0f, 52 },
    { "1", "Glide Time", false, 0.0f, 1.0f, 0.0f, "s", 0.2f, 44 },
    { "10", "Filter Cutoff Frequency", false, 0.0f, 1.0f, 1.0f, "", 0.2f, 96 },
    { "4", "LFO Rate", false, 0.001f, 20.0f, 1.0f, "hz", 1.0f, 68 },
    { "5", "LFO Depth", false, 0.0f, 1.0f, 1.0f, "", 1.0f, 72 },
    { "200", "Distortion Enable", true, 0, 1, 0, "", 1.0f, 108 },
    { "400", "Distortion Drive", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 112 },
    { "401", "Distortion Gain", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 116 },
    { "402", "Distortion Mix", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 120 },
    { "201", "Delay Enable", true, 0, 1, 0, "", 1.0f, 136 },
    { "405", "Delay Time", false, 0.0f, 8.0f, 0.0f, "s", 1.0f, 140 },
    { "406", "Delay Feedback", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 148 },
    { "407", "Delay Mix", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 152 },
    { "202", "Chorus Enable", true, 0, 1, 0, "", 1.0f, 156 },
    { "409", "Chorus Mod", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 164 },
    { "408", "Chorus Frequency", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 160 },
    { "410", "Chorus Mix", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 168 },
    { "203", "Reverb Enable", true, 0, 1, 0, "", 1.0f, 172 },
    { "411", "Reverb Size", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 176 },
    { "412", "Reverb Damping", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 180 },
    { "413", "Reverb Width", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 184 },
    { "414", "Reverb Mix", false, 0.0f, 1.0f, 0.0f, "", 1.0f, 188 },
};

class Parameters : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    std::unique_ptr<CKSH> processor = std::make_unique<CKSH>();

    juce::RangedAudioParameter& parameter (int index)
    {
        return *dynamic_cast<juce::RangedAudioParameter*> (processor->getParameters()[index]);
    }
    const uint8_t* recordBytes() const { return reinterpret_cast<const uint8_t*> (&processor->instrument.record); }
};
} // namespace

TEST_F (Parameters, IdentifiersNamesRangesAndDefaultsInHostIndexOrder)
{
    const auto& all = processor->getParameters();
    ASSERT_EQ (all.size(), 23);
    for (int i = 0; i < all.size(); ++i)
    {
        SCOPED_TRACE (i);
        const auto& e = expectedParameters[i];
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (all[i]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (all[i]->getParameterIndex(), i);
        EXPECT_EQ (withId->getParameterID(), juce::String (e.id));
        EXPECT_EQ (withId->getVersionHint(), 2);
        EXPECT_EQ (all[i]->getName (100), juce::String (e.name));
        EXPECT_EQ (all[i]->getLabel(), juce::String (e.label));
        EXPECT_EQ (all[i]->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_TRUE (all[i]->isAutomatable());
        if (e.isBool)
        {
            auto* p = dynamic_cast<CKSHBoolParameter*> (all[i]);
            ASSERT_NE (p, nullptr);
            EXPECT_FALSE (p->get());
            EXPECT_EQ ((const void*) p->target, (const void*) (recordBytes() + e.offset));
        }
        else
        {
            auto* p = dynamic_cast<CKSHParameter*> (all[i]);
            ASSERT_NE (p, nullptr);
            EXPECT_EQ (p->range.start, e.minimum);
            EXPECT_EQ (p->range.end, e.maximum);
            EXPECT_EQ (p->range.interval, 0.0f);
            EXPECT_EQ (p->range.skew, e.skew);
            EXPECT_FLOAT_EQ (p->get(), e.defaultValue);
            EXPECT_FLOAT_EQ (p->convertFrom0to1 (all[i]->getDefaultValue()), e.defaultValue);
            EXPECT_EQ ((const void*) p->target, (const void*) (recordBytes() + e.offset));
            EXPECT_EQ (p->processor, processor.get());
        }
    }
}

TEST_F (Parameters, TwoGroupsAndFourEffectSubgroups)
{
    const auto& tree = processor->getParameterTree();
    const auto groups = tree.getSubgroups (false);
    ASSERT_EQ (groups.size(), 2);
    EXPECT_EQ (groups[0]->getID(), "instrument");
    EXPECT_EQ (groups[0]->getName(), "Instrument Parameters");
    EXPECT_EQ (groups[0]->getSeparator(), "-");
    EXPECT_EQ (groups[0]->getParameters (false).size(), 6);
    EXPECT_EQ (groups[1]->getID(), "fxs");
    EXPECT_EQ (groups[1]->getName(), "Effect Parameters");
    EXPECT_EQ (groups[1]->getParameters (false).size(), 0);

    const auto effects = groups[1]->getSubgroups (false);
    const char* ids[] = { "dist", "delay", "chorus", "reverb" };
    const char* names[] = { "Distortion Parameters", "Delay Parameters", "Chorus Parameters", "Reverb Parameters" };
    const int sizes[] = { 4, 4, 4, 5 };
    ASSERT_EQ (effects.size(), 4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (effects[i]->getID(), ids[i]);
        EXPECT_EQ (effects[i]->getName(), names[i]);
        EXPECT_EQ (effects[i]->getSeparator(), "-");
        EXPECT_EQ (effects[i]->getParameters (false).size(), sizes[i]);
    }
}

TEST_F (Parameters, CreationWritesNothingIntoTheRecord)
{
    KInstrument fresh;
    EXPECT_EQ (std::memcmp (&fresh.record, &processor->instrument.record, sizeof (KInstrumentRecord)), 0);
    // "LFO Depth" reads 1.0 while the record keeps its own 0 until the first change.
    EXPECT_FLOAT_EQ (parameter (5).convertFrom0to1 (parameter (5).getValue()), 1.0f);
    EXPECT_EQ (processor->instrument.record.lfoDepth, 0.0f);
    parameter (5).setValueNotifyingHost (0.25f);
    EXPECT_FLOAT_EQ (processor->instrument.record.lfoDepth, 0.25f);
}

TEST_F (Parameters, NormalisedValuesReachTheirFields)
{
    auto& record = processor->instrument.record;
    parameter (0).setValueNotifyingHost (1.0f);
    EXPECT_EQ (record.gainDb, 6.0f);
    EXPECT_FLOAT_EQ (processor->instrument.masterGainTarget, std::pow (10.0f, 6.0f / 20.0f)); // updateSettings ran

    parameter (3).setValueNotifyingHost (0.5f);
    EXPECT_FLOAT_EQ (record.filterCutoff, 0.03125f); // skew 0.2: 0.5^5

    auto& glide = dynamic_cast<juce::AudioParameterFloat&> (parameter (2));
    glide = 0.5f; // seconds
    EXPECT_NEAR (record.glideTime, 500.0f, 1e-3f);
    EXPECT_NEAR (glide.get(), 0.5f, 1e-6f);

    parameter (11).setValueNotifyingHost (0.5f);
    EXPECT_FLOAT_EQ (record.delayTime, 4.0f);

    parameter (6).setValueNotifyingHost (1.0f);
    EXPECT_EQ (record.distortionEnable, 1);
    EXPECT_TRUE (processor->instrument.effects.distortionOn);
    parameter (6).setValueNotifyingHost (0.0f);
    EXPECT_EQ (record.distortionEnable, 0);
    EXPECT_FALSE (processor->instrument.effects.distortionOn);
}

// A change writes its own field and nothing else: compare the whole record.
TEST_F (Parameters, EachChangeWritesOnlyItsOwnField)
{
    for (int index : { 12, 13, 1, 9, 16, 20 })
    {
        SCOPED_TRACE (index);
        const auto& e = expectedParameters[index];
        KInstrumentRecord before;
        std::memcpy (&before, recordBytes(), sizeof (before));
        parameter (index).setValueNotifyingHost (0.75f);
        const auto* after = recordBytes();
        const auto* old = reinterpret_cast<const uint8_t*> (&before);
        for (size_t b = 0; b < sizeof (KInstrumentRecord); ++b)
            if (b < e.offset || b >= e.offset + 4)
                ASSERT_EQ (after[b], old[b]) << "byte " << b;
        float value;
        std::memcpy (&value, after + e.offset, 4);
        EXPECT_FLOAT_EQ (value, e.minimum + 0.75f * (e.maximum - e.minimum));
    }
}

TEST_F (Parameters, RecordChangesAreNotWrittenBackIntoParameters)
{
    parameter (0).setValueNotifyingHost (0.5f);
    const float shown = parameter (0).getValue();
    // What a load or a restored state does: write the record, update.
    processor->instrument.record.gainDb = -20.0f;
    processor->instrument.record.delayFeedback = 0.9f;
    processor->instrument.updateSettings();
    EXPECT_EQ (parameter (0).getValue(), shown);
    EXPECT_EQ (parameter (12).getValue(), 0.0f);
    // The next change of the parameter overwrites the field.
    parameter (12).setValueNotifyingHost (0.1f);
    EXPECT_FLOAT_EQ (processor->instrument.record.delayFeedback, 0.1f);
}

// An LV2 description names parameters with Turtle names, which cannot start with a
// digit: the LV2 build prefixes the identifiers so that all 23 stay distinct.
TEST (ParametersForLv2, IdentifiersArePrefixedAndDistinct)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_LV2);
    auto processor = std::make_unique<CKSH>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_EQ (processor->wrapperType, juce::AudioProcessor::wrapperType_LV2);

    const auto& all = processor->getParameters();
    ASSERT_EQ (all.size(), 23);
    juce::StringArray seen;
    for (int i = 0; i < all.size(); ++i)
    {
        const auto id = dynamic_cast<juce::AudioProcessorParameterWithID*> (all[i])->getParameterID();
        EXPECT_EQ (id, "p" + juce::String (expectedParameters[i].id));
        seen.addIfNotAlreadyThere (id);
    }
    EXPECT_EQ (seen.size(), 23);
    // The prefix changes nothing else: "Glide Time" still stores milliseconds.
    all[2]->setValueNotifyingHost (1.0f);
    EXPECT_FLOAT_EQ (processor->instrument.record.glideTime, 1000.0f);
}
