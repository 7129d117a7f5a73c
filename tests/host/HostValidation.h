#pragma once
// The validation suite of the host test: what plug-in validators and demanding hosts
// do to a plug-in, run against each of our built formats at increasing strictness
// (opening, parameters, processing, stress, state, real-time safety). HostTest.cpp
// runs it once per format after its own checks; every check records one line.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

namespace hostvalidation
{
struct Subject
{
    juce::String label;                 // "VST2", "VST3", "LV2"
    juce::AudioPluginFormat& format;
    juce::String fileOrIdentifier;      // what the format's scan is given
    juce::File binary;                  // the plug-in's shared object (allocation attribution)
    bool isVst2 = false, isLv2 = false;
    juce::File library;                 // the library folder the plug-in scans at construction
    juce::File demoInstrument;          // the demo ".kse"
};

// Records one check: its name, whether it passed and, for a failure, why.
using Recorder = std::function<void (const juce::String& check, bool ok, const juce::String& why)>;

void run (const Subject& subject, const Recorder& record);
} // namespace hostvalidation
