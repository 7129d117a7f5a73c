#pragma once
// What the processor and editor tests share: a home folder of each test's own (so
// the settings file starts empty and the user's is never touched), and small
// instruments with one sine zone per group, written with the instrument writer.

#include "KInstrument.h"
#include "KseWriter.h"
#include "WavWriter.h"

#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support
{
struct ProcessorEnvironment
{
    juce::ScopedJuceInitialiser_GUI gui;
    juce::TemporaryFile homeHolder;
    juce::File home = homeHolder.getFile();
    juce::String previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    // The settings and the user's library follow the XDG variables: the test's own
    // home holds both (the variables are cleared, so their defaults below HOME apply).
    static constexpr const char* xdgVariables[] = { "XDG_CONFIG_HOME", "XDG_DATA_HOME" };
    std::vector<std::pair<std::string, std::optional<std::string>>> previousXdg;

    ProcessorEnvironment()
    {
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        for (const char* name : xdgVariables)
        {
            const char* value = std::getenv (name);
            previousXdg.emplace_back (name, value != nullptr ? std::optional<std::string> (value) : std::nullopt);
            unsetenv (name);
        }
    }
    ~ProcessorEnvironment()
    {
        setenv ("HOME", previousHome.toRawUTF8(), 1);
        for (const auto& [name, value] : previousXdg)
        {
            if (value.has_value())
                setenv (name.c_str(), value->c_str(), 1);
            else
                unsetenv (name.c_str());
        }
        home.deleteRecursively();
    }
};

struct InstrumentOptions
{
    const char* layout = nullptr; // null: the default layout
    int polyphony = 4;
    size_t toneFrames = 2000;
    uint32_t colour = 0;
    // Changes to the instrument's settings record as the file stores it.
    std::function<void (KInstrumentRecord&)> adjustRecord = {};
};

// A memory-mode instrument of `groupCount` groups (only the first active), each with
// one zone playing a quiet sine from a WAV beside the instrument file.
inline juce::File writeTestInstrument (const juce::File& file, const std::string& name, int groupCount, const InstrumentOptions& options = {})
{
    file.getParentDirectory().createDirectory();
    std::string error;
    const auto wav = file.getSiblingFile (file.getFileNameWithoutExtension() + ".wav").getFullPathName().toStdString();
    std::vector<float> tone (options.toneFrames);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.25f * (float) std::sin ((double) i * 0.05);
    EXPECT_TRUE (kse::writeWav (wav, tone, 1, 44100, kse::WavFormat {}, {}, error)) << error;

    kse::KseInstrumentSpec plan;
    plan.name = name;
    plan.vendor = "Fixture";
    plan.record = kse::defaultInstrumentRecord();
    plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
    plan.record.polyphony = plan.record.storedPolyphony = options.polyphony;
    plan.record.themeColour = options.colour;
    if (options.adjustRecord)
        options.adjustRecord (plan.record);
    plan.layoutXml = options.layout != nullptr ? options.layout : KInstrument::defaultLayoutXml();
    for (int g = 0; g < groupCount; ++g)
    {
        kse::GroupSpec group { kse::defaultGroupRecord(), "G" + std::to_string (g), {} };
        group.record.active = g == 0 ? 1 : 0;
        kse::ZoneSpec zone;
        zone.record = kse::defaultZoneRecord ((int64_t) tone.size());
        zone.samplePath = juce::File (wav).getFileName().toStdString();
        group.zones.push_back (zone);
        plan.groups.push_back (group);
    }
    EXPECT_TRUE (kse::writeKse (plan, file.getFullPathName().toStdString(), error)) << error;
    return file;
}
} // namespace testing_support
