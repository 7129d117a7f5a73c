#pragma once
// The plug-in's editor in a real window, as a host opens it: opened twice, by two
// instances at once, while audio runs, under random parameter changes and while a
// state arrives from another thread; then driven with pointer events through the
// window system. Needs an X display (run under xvfb-run).

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace host_editor
{
// Records one check's outcome (one line of the host test's report).
using Record = std::function<void (const juce::String& check, bool ok, const juce::String& why)>;

// Runs every editor check on one format's plug-in, found by `fileOrIdentifier` as the
// format's scan expects it. `demoInstrument` is the demo ".kse". Main thread only
// (JUCE's message thread); sets the plug-in's library through the settings file in
// the current home folder.
void runEditorChecks (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier, const juce::File& demoInstrument,
                      const Record& record);
// The standalone app in a window of its own, on the demo instrument and then driven
// with the pointer; `app` is the built executable.
void runStandaloneChecks (const juce::File& app, const juce::File& demoInstrument, const Record& record);
} // namespace host_editor
