// Loads the built plug-in binaries the way a DAW does, through JUCE's own hosting
// classes, and checks what a host sees and what happens when it uses them: two
// instances at once, prepared at different rates, blocks rendered with MIDI, state
// asked for and restored, instances closed.
//
// A third-party VST2 plug-in is run through the generic checks first: if the harness
// fails or crashes on it, the fault is in the harness (or JUCE's hosting), not ours.
//
// Output: one line per check, "PASS <target> <check>" or "FAIL <target> <check>:
// <why>", then "N passed, M failed". The exit status is non-zero on any failure.
//
// Extending: every target gets the list of checks that `checksFor` assembles; a check
// is a name and a function of the session (the plug-in's description and its two
// instances). Add a check to one of the tables below, or a new table for a format.
//
// Our own binaries then go through the validation suite (HostValidation.cpp): instances
// of its own, at increasing strictness, down to allocations on the audio thread.
//
// Threads: everything runs on the main thread, which is JUCE's message thread here
// (instances are created, prepared, asked for state and deleted on it, as hosts do);
// the validation suite also renders on audio threads of its own.

#include "HostSupport.h"
#include "HostValidation.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "HostEditorChecks.h"

#include <pluginterfaces/vst2.x/aeffectx.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace
{
//==============================================================================
class Report
{
public:
    void record (const juce::String& target, const juce::String& check, bool ok, const juce::String& why = {})
    {
        auto line = juce::String (ok ? "PASS " : "FAIL ") + target + " " + check;
        if (! ok && why.isNotEmpty())
            line << ": " << why;
        std::cout << line << std::endl;
        (ok ? passed : failed)++;
    }

    int passed = 0;
    int failed = 0;
};

//==============================================================================
// What is expected of a target's identity; the harness plug-in has none (only the
// generic host behaviour is checked on it).
struct Identity
{
    juce::String name, vendor, version;
    int versionCode = 0;
    int outputBuses = 0;
    bool isSynth = false, acceptsMidi = false, producesMidi = false;
};

struct Target
{
    juce::String label;                 // printed before every check
    juce::AudioPluginFormat* format = nullptr;
    juce::String fileOrIdentifier;      // what the format's scan is given
    bool isVst2 = false;
    std::optional<Identity> identity;   // set for our own binaries
    juce::File lv2Bundle;               // LV2 only: the bundle folder
    juce::File demoInstrument;          // ours: an instrument for the library checks
};

// One target under test: its description and the two instances a check may use.
struct Session
{
    const Target& target;
    Report& report;
    std::unique_ptr<juce::PluginDescription> description;
    std::unique_ptr<juce::AudioPluginInstance> first, second;
    juce::MemoryBlock firstState;

    void check (const juce::String& name, bool ok, const juce::String& why = {}) { report.record (target.label, name, ok, why); }
    bool hasInstances() const { return first != nullptr && second != nullptr; }
};

// One entry of a check table: a group of related checks run in one go (it records
// one line per check through Session::check).
struct Check
{
    juce::String group;
    std::function<void (Session&)> run;
};

// Each hosting class records the rate and block size itself (the VST3 one skips its
// set-up when they are already in force, so a host must not set them beforehand).
// Blocks rendered afterwards never exceed `blockSize`: a VST3 plug-in's buffers are
// sized by it.
void prepare (juce::AudioPluginInstance& instance, double rate, int blockSize)
{
    instance.prepareToPlay (rate, blockSize);
}

juce::String describeLayout (const juce::AudioChannelSet& set) { return set.getDescription() + " (" + juce::String (set.size()) + " ch)"; }

// Renders `blocks` blocks into a buffer sized for every channel of the instance,
// filled with a marker value first so that a block the plug-in never touched shows.
struct RenderResult
{
    bool finite = true;
    bool silent = true;
    bool untouched = false;
    bool midiOut = false;
    float peak = 0.0f;
};

RenderResult render (juce::AudioPluginInstance& instance, int blockSize, int blocks, bool withNotes, float inputLevel)
{
    const int channels = std::max ({ 1, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels() });
    juce::AudioBuffer<float> buffer (channels, blockSize);
    RenderResult result;
    juce::ScopedNoDenormals noDenormals;
    for (int block = 0; block < blocks; ++block)
    {
        constexpr float marker = 0.123f;
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), c < instance.getTotalNumInputChannels() ? inputLevel : marker, blockSize);

        juce::MidiBuffer midi;
        if (withNotes)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, 60 + block % 12, (juce::uint8) 100), 0);
            midi.addEvent (juce::MidiMessage::noteOn (1, 67, (juce::uint8) 64), std::min (17, blockSize - 1));
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, block % 128), blockSize / 2);
            midi.addEvent (juce::MidiMessage::noteOff (1, 67), blockSize - 1);
            if (block % 4 == 3)
                midi.addEvent (juce::MidiMessage::allNotesOff (1), blockSize - 1);
        }
        instance.processBlock (buffer, midi);

        // Channels that are outputs only still hold the marker if nothing was written.
        bool allMarker = instance.getTotalNumOutputChannels() > instance.getTotalNumInputChannels();
        for (int c = 0; c < instance.getTotalNumOutputChannels(); ++c)
            for (int i = 0; i < blockSize; ++i)
            {
                const float v = buffer.getSample (c, i);
                result.finite = result.finite && std::isfinite (v);
                result.silent = result.silent && v == 0.0f;
                if (c >= instance.getTotalNumInputChannels())
                    allMarker = allMarker && v == marker;
                result.peak = std::max (result.peak, std::abs (v));
            }
        result.untouched = result.untouched || allMarker;
        result.midiOut = result.midiOut || ! midi.isEmpty();
    }
    return result;
}

//==============================================================================
// Checks every target gets, in three phases: the host finds it and makes two
// instances; prepares them at two rates, renders with MIDI and exchanges state;
// closes them.
std::vector<Check> openingChecks()
{
    return {
        { "finds exactly one plug-in", [] (Session& s) {
              juce::OwnedArray<juce::PluginDescription> found;
              s.target.format->findAllTypesForFile (found, s.target.fileOrIdentifier);
              if (found.size() == 1)
                  s.description = std::make_unique<juce::PluginDescription> (*found[0]);
              s.check ("finds exactly one plug-in", found.size() == 1, juce::String (found.size()) + " found in " + s.target.fileOrIdentifier);
          } },
        { "creates two instances at once", [] (Session& s) {
              juce::String error1, error2;
              if (s.description != nullptr)
              {
                  s.first = s.target.format->createInstanceFromDescription (*s.description, 44100.0, 512, error1);
                  s.second = s.target.format->createInstanceFromDescription (*s.description, 48000.0, 256, error2);
              }
              pump (50);
              s.check ("creates two instances at once", s.hasInstances(), (error1 + " " + error2).trim());
          } },
    };
}

std::vector<Check> usingChecks()
{
    return {
        { "prepares at 44100 and 48000 Hz", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("prepares at 44100 and 48000 Hz", false, "no instances");
              s.first->setNonRealtime (false);
              s.second->setNonRealtime (false);
              prepare (*s.first, 44100.0, 512);
              prepare (*s.second, 48000.0, 256);
              // A prepared instance answers a block (an unprepared VST3 silently skips it).
              const auto a = render (*s.first, 512, 1, false, 0.0f);
              const auto b = render (*s.second, 256, 1, false, 0.0f);
              s.check ("prepares at 44100 and 48000 Hz", a.finite && b.finite && ! a.untouched && ! b.untouched);
          } },
        { "renders blocks with MIDI, both instances interleaved", [] (Session& s) {
              const juce::String name = "renders blocks with MIDI, both instances interleaved";
              if (! s.hasInstances())
                  return s.check (name, false, "no instances");
              bool ok = true;
              juce::String why;
              for (int round = 0; round < 8; ++round)
              {
                  const auto a = render (*s.first, 512, 1, true, 0.0f);
                  const auto b = render (*s.second, 256, 2, true, 0.0f);
                  if (! a.finite || ! b.finite)
                      ok = false, why = "non-finite output";
                  if (a.untouched || b.untouched)
                      ok = false, why = "the plug-in did not write its outputs";
              }
              s.check (name, ok, why);
          } },
        { "renders odd block sizes", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("renders odd block sizes", false, "no instances");
              bool ok = true;
              for (int size : { 1, 7, 64, 100, 511 })
                  ok = ok && render (*s.first, size, 2, true, 0.0f).finite;
              s.check ("renders odd block sizes", ok);
          } },
        { "gives its state and takes it back", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("gives its state and takes it back", false, "no instances");
              s.first->getStateInformation (s.firstState);
              s.second->setStateInformation (s.firstState.getData(), (int) s.firstState.getSize());
              pump (20);
              juce::MemoryBlock secondState;
              s.second->getStateInformation (secondState);
              s.first->setStateInformation (secondState.getData(), (int) secondState.getSize());
              // Still renders after the state exchange.
              const bool renders = render (*s.second, 256, 2, true, 0.0f).finite && render (*s.first, 512, 1, true, 0.0f).finite;
              s.check ("gives its state and takes it back", renders,
                       "state of " + juce::String ((int) s.firstState.getSize()) + " bytes");
          } },
        { "survives release and a second prepare", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("survives release and a second prepare", false, "no instances");
              s.first->releaseResources();
              prepare (*s.first, 48000.0, 128);
              s.first->reset();
              const auto r = render (*s.first, 128, 4, true, 0.0f);
              s.check ("survives release and a second prepare", r.finite && ! r.untouched);
          } },
    };
}

std::vector<Check> closingChecks()
{
    return {
        { "closes both instances", [] (Session& s) {
              const bool had = s.hasInstances();
              if (s.first != nullptr)
                  s.first->releaseResources();
              if (s.second != nullptr)
                  s.second->releaseResources();
              s.first.reset();
              pump (20);
              s.second.reset();
              pump (20);
              s.check ("closes both instances", had, had ? juce::String() : "no instances");
          } },
    };
}

//==============================================================================
// What our plug-in declares, as the host reads it from the description and from a
// live instance. Runs after the instances exist and before they render.
std::vector<Check> identityChecks()
{
    return {
        { "description", [] (Session& s) {
              const auto& id = *s.target.identity;
              const auto* d = s.description.get();
              s.check ("name is \"" + id.name + "\"", d != nullptr && d->name == id.name, d != nullptr ? d->name : "no description");
              s.check ("vendor is \"" + id.vendor + "\"", d != nullptr && d->manufacturerName == id.vendor,
                       d != nullptr ? d->manufacturerName : "no description");
              s.check ("is a synth", d != nullptr && d->isInstrument == id.isSynth);
              if (s.target.lv2Bundle != juce::File())
              {
                  // JUCE's LV2 host reports no version; LV2 declares it in the bundle:
                  // minor and micro version (the major one is part of the URI), and
                  // the release.
                  const auto ttl = s.target.lv2Bundle.getChildFile ("dsp.ttl").loadFileAsString();
                  const auto parts = juce::StringArray::fromTokens (id.version, ".", {});
                  const bool versionOk = ttl.contains ("lv2:minorVersion " + parts[1] + " ;")
                                         && ttl.contains ("lv2:microVersion " + parts[2] + " ;")
                                         && ttl.contains ("doap:revision \"" + id.version + "\"");
                  s.check ("version is " + id.version + " (declared in the bundle)", versionOk);
              }
              else
              {
                  // VST2 hosts read four parts from the vendor version (2.10.6.0).
                  const bool versionOk = d != nullptr && (d->version == id.version || d->version == id.version + ".0");
                  s.check ("version is " + id.version, versionOk, d != nullptr ? "\"" + d->version + "\"" : "no description");
              }
          } },
        { "instance", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("instance identity", false, "no instances");
              const auto& id = *s.target.identity;
              auto& p = *s.first;
              s.check ("instance name is \"" + id.name + "\"", p.getName() == id.name, p.getName());
              s.check ("accepts MIDI", p.acceptsMidi() == id.acceptsMidi);
              s.check ("produces no MIDI", p.producesMidi() == id.producesMidi);
              s.check ("zero latency", p.getLatencySamples() == 0, juce::String (p.getLatencySamples()));
              s.check ("zero tail", p.getTailLengthSeconds() == 0.0, juce::String (p.getTailLengthSeconds()));
              s.check ("no audio input", p.getTotalNumInputChannels() == 0, juce::String (p.getTotalNumInputChannels()));
          } },
        { "outputs", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("16 stereo outputs", false, "no instances");
              const auto& id = *s.target.identity;
              auto& p = *s.first;
              const int buses = p.getBusCount (false);
              bool layoutOk = buses == id.outputBuses && p.getTotalNumOutputChannels() == 2 * id.outputBuses;
              juce::String why = juce::String (buses) + " buses, " + juce::String (p.getTotalNumOutputChannels()) + " channels";
              bool namesOk = buses == id.outputBuses;
              for (int b = 0; b < buses; ++b)
              {
                  const auto* bus = p.getBus (false, b);
                  const juce::String expected = b == 0 ? juce::String ("Main") : "Aux " + juce::String (b);
                  if (bus->getCurrentLayout() != juce::AudioChannelSet::stereo())
                  {
                      layoutOk = false;
                      why = "bus " + juce::String (b) + " is " + describeLayout (bus->getCurrentLayout());
                  }
                  // VST 2.4 has pins, not buses: a VST2 host names each stereo pair
                  // after its left pin ("Main L").
                  const bool nameOk = bus->getName() == expected || (s.target.isVst2 && bus->getName() == expected + " L");
                  if (! nameOk)
                  {
                      namesOk = false;
                      why = "bus " + juce::String (b) + " is named \"" + bus->getName() + "\"";
                  }
              }
              s.check (juce::String (id.outputBuses) + " stereo outputs", layoutOk, why);
              s.check ("outputs named Main, Aux 1 ... Aux 15", namesOk, why);
          } },
    };
}

//==============================================================================
// VST2: the plug-in must refuse a main output that is not stereo (a JUCE VST2 host
// asks for all channels on the main bus; a plug-in that accepted would believe it has
// more channels than the host passes), and accept stereo. Asked through the VST 2.4
// dispatcher itself, as any VST2 host asks.
std::vector<Check> vst2Checks()
{
    return {
        { "speaker arrangements", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("refuses a mono main output", false, "no instances");
              struct EffectFinder : juce::ExtensionsVisitor
              {
                  void visitVSTClient (const VSTClient& client) override { effect = static_cast<AEffect*> (client.getAEffectPtr()); }
                  AEffect* effect = nullptr;
              } finder;
              s.first->getExtensions (finder);
              auto* effect = finder.effect;
              if (effect == nullptr)
                  return s.check ("refuses a mono main output", false, "no AEffect");

              s.check ("unique ID is 'Qh4r'", effect->uniqueID == 0x51683472, juce::String::toHexString (effect->uniqueID));
              s.check ("synth flag set", (effect->flags & effFlagsIsSynth) != 0);
              s.check ("32 output pins, no input pin", effect->numOutputs == 32 && effect->numInputs == 0,
                       juce::String (effect->numInputs) + " in, " + juce::String (effect->numOutputs) + " out");
              const auto vendorVersion = effect->dispatcher (effect, effGetVendorVersion, 0, 0, nullptr, 0.0f);
              s.check ("vendor version code 0x020A06", vendorVersion == 0x020A06, juce::String::toHexString ((juce::int64) vendorVersion));
              const auto category = effect->dispatcher (effect, effGetPlugCategory, 0, 0, nullptr, 0.0f);
              s.check ("category is synth", category == kPlugCategSynth, juce::String ((juce::int64) category));

              auto arrangement = [] (int type, int channels) {
                  VstSpeakerArrangement a {};
                  a.type = type;
                  a.numChannels = channels;
                  return a;
              };
              auto noInput = arrangement (kSpeakerArrEmpty, 0);
              auto mono = arrangement (kSpeakerArrMono, 1);
              mono.speakers[0].type = kSpeakerM;
              auto stereo = arrangement (kSpeakerArrStereo, 2);
              stereo.speakers[0].type = kSpeakerL;
              stereo.speakers[1].type = kSpeakerR;

              const auto monoAnswer = effect->dispatcher (effect, effSetSpeakerArrangement, 0, (VstIntPtr) &noInput, &mono, 0.0f);
              s.check ("refuses a mono main output", monoAnswer == 0);
              const auto stereoAnswer = effect->dispatcher (effect, effSetSpeakerArrangement, 0, (VstIntPtr) &noInput, &stereo, 0.0f);
              s.check ("accepts a stereo main output", stereoAnswer == 1);

              // The host renders through the stereo main bus it was given.
              prepare (*s.first, 44100.0, 512);
              const auto r = render (*s.first, 512, 4, true, 0.0f);
              s.check ("renders on its stereo main output", r.finite && ! r.untouched);
          } },
    };
}

// The 23 host parameters as the host lists them, and automation of one of them
// reaching only its own field of the instrument's settings (read back from the state
// block: a NUL path part, then the 592-byte settings record).
struct HostParameter
{
    const char* name;
    float minimum, maximum; // in the parameter's own units, as its text shows them
    bool isBool;
};

const HostParameter ourParameters[] = {
    { "Gain", -60.0f, 6.0f, false }, { "Pan", -1.0f, 1.0f, false }, { "Glide Time", 0.0f, 1.0f, false },
    { "Filter Cutoff Frequency", 0.0f, 1.0f, false }, { "LFO Rate", 0.001f, 20.0f, false }, { "LFO Depth", 0.0f, 1.0f, false },
    { "Distortion Enable", 0, 1, true }, { "Distortion Drive", 0.0f, 1.0f, false }, { "Distortion Gain", 0.0f, 1.0f, false },
    { "Distortion Mix", 0.0f, 1.0f, false }, { "Delay Enable", 0, 1, true }, { "Delay Time", 0.0f, 8.0f, false },
    { "Delay Feedback", 0.0f, 1.0f, false }, { "Delay Mix", 0.0f, 1.0f, false }, { "Chorus Enable", 0, 1, true },
    { "Chorus Mod", 0.0f, 1.0f, false }, { "Chorus Frequency", 0.0f, 1.0f, false }, { "Chorus Mix", 0.0f, 1.0f, false },
    { "Reverb Enable", 0, 1, true }, { "Reverb Size", 0.0f, 1.0f, false }, { "Reverb Damping", 0.0f, 1.0f, false },
    { "Reverb Width", 0.0f, 1.0f, false }, { "Reverb Mix", 0.0f, 1.0f, false },
};

} // namespace

// The plug-in's own state block inside what the host saved: VST2 hosts keep it raw
// inside an fxb bank, VST3 hosts base64-encoded in an XML element, LV2 hosts in a
// Turtle text. Candidates are the raw bytes and every long base64 token decoded.
std::vector<juce::MemoryBlock> stateCandidates (const juce::MemoryBlock& saved)
{
    std::vector<juce::MemoryBlock> candidates { saved };
    juce::String text;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize()))
        text = xml->toString();
    else
        text = juce::String::fromUTF8 (static_cast<const char*> (saved.getData()), (int) saved.getSize());
    const juce::String base64Chars ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=.");
    juce::String token;
    auto flush = [&] {
        if (token.length() > 600)
        {
            juce::MemoryBlock decoded;
            if (decoded.fromBase64Encoding (token))
                candidates.push_back (decoded);
            juce::MemoryOutputStream standard;
            if (juce::Base64::convertFromBase64 (standard, token))
                candidates.push_back (standard.getMemoryBlock());
        }
        token.clear();
    };
    for (auto c : text)
    {
        if (base64Chars.containsChar (c))
            token += juce::String::charToString (c);
        else
            flush();
    }
    flush();
    return candidates;
}

namespace
{

// True when `after` differs from `before` in exactly one aligned-to-the-block float
// that held `was` and now holds `now`, in any candidate decoding.
bool onlyOneFloatChanged (const juce::MemoryBlock& before, const juce::MemoryBlock& after, float was, float now)
{
    const auto beforeCandidates = stateCandidates (before);
    const auto afterCandidates = stateCandidates (after);
    for (size_t k = 0; k < std::min (beforeCandidates.size(), afterCandidates.size()); ++k)
    {
        const auto& b = beforeCandidates[k];
        const auto& a = afterCandidates[k];
        if (a.getSize() != b.getSize() || a.getSize() < 4)
            continue;
        size_t first = a.getSize(), last = 0;
        for (size_t i = 0; i < a.getSize(); ++i)
            if (a[i] != b[i])
            {
                first = std::min (first, i);
                last = i;
            }
        if (first == a.getSize() || last - first > 3)
            continue;
        for (size_t start = last >= 3 ? last - 3 : 0; start <= first && start + 4 <= a.getSize(); ++start)
        {
            float oldValue, newValue;
            std::memcpy (&oldValue, static_cast<const char*> (b.getData()) + start, 4);
            std::memcpy (&newValue, static_cast<const char*> (a.getData()) + start, 4);
            if (oldValue == was && std::abs (newValue - now) < 1.0e-4f)
                return true;
        }
    }
    return false;
}

// The parameter names in the order the bundle lists them as writable (the order
// LV2 hosts show them in).
juce::StringArray lv2ParameterNames (const juce::File& bundle)
{
    const auto ttl = bundle.getChildFile ("dsp.ttl").loadFileAsString();
    const auto writable = ttl.fromFirstOccurrenceOf ("patch:writable", false, false).upToFirstOccurrenceOf (";", false, false);
    juce::StringArray names;
    for (auto symbol : juce::StringArray::fromTokens (writable, ", \t\r\n", ""))
    {
        if (symbol.isEmpty())
            continue;
        const auto definition = ttl.fromFirstOccurrenceOf ("\n" + symbol + "\n", false, false);
        names.add (definition.fromFirstOccurrenceOf ("rdfs:label \"", false, false).upToFirstOccurrenceOf ("\"", false, false));
    }
    return names;
}

std::vector<Check> parameterChecks()
{
    return {
        { "parameters", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("lists 23 parameters", false, "no instances");
              const auto& params = s.first->getParameters();
              constexpr int expected = (int) std::size (ourParameters);
              const bool isLv2 = s.target.lv2Bundle != juce::File();

              // Wrappers add parameters of their own: bypass, program, and (VST3) the
              // controllers they emulate as parameters.
              std::map<juce::String, juce::AudioProcessorParameter*> byName;
              juce::StringArray order, unexpected;
              for (auto* p : params)
              {
                  const auto name = p->getName (64);
                  if (name == "Bypass" || name == "Program" || name.startsWith ("MIDI CC"))
                      continue;
                  order.add (name);
                  byName[name] = p;
              }
              s.check ("lists 23 parameters", order.size() == expected, juce::String (order.size()) + " of our own listed");

              juce::StringArray want;
              for (const auto& p : ourParameters)
                  want.add (p.name);
              // LV2 hosts list the parameters as the bundle declares them.
              const auto listed = isLv2 ? lv2ParameterNames (s.target.lv2Bundle) : order;
              s.check ("names in host index order", listed == want, listed.joinIntoString (", "));

              // The ends of each range, as the parameter's own text shows them once the
              // host has set it there.
              juce::StringArray wrongRanges;
              for (const auto& want1 : ourParameters)
              {
                  auto it = byName.find (want1.name);
                  if (it == byName.end() || want1.isBool)
                      continue;
                  auto* p = it->second;
                  const float initial = p->getValue();
                  p->setValueNotifyingHost (0.0f);
                  pump (20);
                  const float low = p->getCurrentValueAsText().getFloatValue();
                  p->setValueNotifyingHost (1.0f);
                  pump (20);
                  const float high = p->getCurrentValueAsText().getFloatValue();
                  p->setValueNotifyingHost (initial);
                  const auto near = [] (float a, float b) { return std::abs (a - b) <= 0.011f * std::max (1.0f, std::abs (b)); };
                  if (! near (low, want1.minimum) || ! near (high, want1.maximum))
                      wrongRanges.add (juce::String (want1.name) + " " + juce::String (low) + ".." + juce::String (high));
              }
              pump (50);
              s.check ("ranges as their texts show them", wrongRanges.isEmpty(), wrongRanges.joinIntoString ("; "));

              // Automating "Delay Feedback" changes delayFeedback (0.01 in a new
              // instrument) and nothing else of the state.
              auto feedback = byName.find ("Delay Feedback");
              if (feedback == byName.end())
                  return s.check ("automating \"Delay Feedback\" changes only delayFeedback", false, "not listed");
              s.second->prepareToPlay (44100.0, 64);
              auto& feedbackParameter = *s.second->getParameters()[s.first->getParameters().indexOf (feedback->second)];
              juce::MemoryBlock before, after;
              render (*s.second, 64, 1, false, 0.0f);
              s.second->getStateInformation (before);
              feedbackParameter.setValueNotifyingHost (0.375f);
              pump (100);
              render (*s.second, 64, 1, false, 0.0f);
              s.second->getStateInformation (after);
              s.check ("automating \"Delay Feedback\" changes only delayFeedback", onlyOneFloatChanged (before, after, 0.01f, 0.375f),
                       "state of " + juce::String ((int) after.getSize()) + " bytes");
          } },
    };
}

// Our plug-in has no instrument loaded in these tests: it must answer with silence.
std::vector<Check> silenceChecks()
{
    return {
        { "silent without an instrument", [] (Session& s) {
              if (! s.hasInstances())
                  return s.check ("silent without an instrument", false, "no instances");
              prepare (*s.first, 44100.0, 512);
              const auto r = render (*s.first, 512, 4, true, 0.0f);
              s.check ("silent without an instrument (all outputs written, all zero)", r.silent && ! r.untouched,
                       "peak " + juce::String (r.peak));
              s.check ("sends no MIDI back", ! r.midiOut);
          } },
    };
}

// The library beside the binary the host loaded becomes the plug-in's programs: a
// program change loads that instrument, and a saved state restored into a new
// instance plays the same audio for the same MIDI. The library exists only during
// these checks (the others expect no instrument). For LV2 it is the user's library in
// the XDG data folder (of the checks' own home): a folder beside the bundle would lie
// in the LV2 search folder, where hosts take every folder for a bundle.
juce::File libraryFolderFor (const Target& target)
{
    if (target.lv2Bundle != juce::File())
        return juce::File ("~/.local/share/Hearthwood/Instruments");
    auto module = juce::File (target.fileOrIdentifier);
    const auto name = module.getFileName();
    const auto buildName = name.containsChar ('.') ? name.upToLastOccurrenceOf (".", false, false) : name;
    return module.getParentDirectory().getChildFile (buildName + ".instruments");
}

// "Gain" as the host reads it and as the plug-in plays it (the gain field of the
// settings record that follows the instrument path in the plug-in's own state block).
struct GainReading
{
    std::optional<float> hostDb, playedDb;
    bool agree() const { return hostDb && playedDb && std::abs (*hostDb - *playedDb) < 0.01f; }
    juce::String describe() const
    {
        return "host reads " + (hostDb ? juce::String (*hostDb, 3) + " dB" : juce::String ("nothing")) + ", plays "
               + (playedDb ? juce::String (*playedDb, 3) + " dB" : juce::String ("nothing"));
    }
};

juce::AudioProcessorParameter* gainParameter (juce::AudioPluginInstance& instance)
{
    for (auto* p : instance.getParameters())
        if (p->getName (64) == "Gain")
            return p;
    return nullptr;
}

GainReading readGain (juce::AudioPluginInstance& instance, const juce::File& library)
{
    GainReading reading;
    if (auto* gain = gainParameter (instance))
        reading.hostDb = -60.0f + 66.0f * gain->getValue(); // "Gain" is -60 ... +6 dB, linear
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    const auto prefix = library.getFullPathName();
    const auto prefixLength = (size_t) prefix.getNumBytesAsUTF8();
    for (const auto& candidate : stateCandidates (state))
    {
        const auto* bytes = static_cast<const char*> (candidate.getData());
        const auto size = candidate.getSize();
        for (size_t i = 0; i + prefixLength < size; ++i)
        {
            if (std::memcmp (bytes + i, prefix.toRawUTF8(), prefixLength) != 0)
                continue;
            const auto* end = static_cast<const char*> (std::memchr (bytes + i, 0, size - i));
            constexpr size_t gainOffset = 48;
            if (end != nullptr && (size_t) (end + 1 - bytes) + gainOffset + 4 <= size)
            {
                float played;
                std::memcpy (&played, end + 1 + gainOffset, 4);
                reading.playedDb = played;
                return reading;
            }
            break;
        }
    }
    return reading;
}

// Pumps the message loop until `done` holds or the time runs out.
bool waitUntil (std::function<bool()> done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        pump (20);
    }
    return true;
}

// "Gain" as the host reads it once it agrees with what plays, or as it stands after
// 5 s: a block at a time, since VST3 and LV2 hosts hand values over with the next block
// (and a VST3 controller's timer). `followed` says whether they came to agree.
GainReading gainAfterBlocks (juce::AudioPluginInstance& instance, const juce::File& library, bool& followed)
{
    followed = waitUntil ([&] {
        render (instance, 256, 1, false, 0.0f);
        return readGain (instance, library).agree();
    }, 5000);
    return readGain (instance, library);
}

// A fixed phrase rendered offline from a fresh instrument: the main pair.
std::vector<float> renderPhrase (juce::AudioPluginInstance& instance)
{
    constexpr int blockSize = 256, blocks = 120;
    const int channels = std::max (2, instance.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer (channels, blockSize);
    std::vector<float> out;
    for (int block = 0; block < blocks; ++block)
    {
        juce::MidiBuffer midi;
        if (block == 0)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);
            midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 70), 40);
        }
        if (block == 40)
            midi.addEvent (juce::MidiMessage::noteOn (1, 67, (juce::uint8) 110), 100);
        if (block == 80)
        {
            midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
            midi.addEvent (juce::MidiMessage::noteOff (1, 64), 10);
            midi.addEvent (juce::MidiMessage::noteOff (1, 67), 20);
        }
        buffer.clear();
        instance.processBlock (buffer, midi);
        for (int i = 0; i < blockSize; ++i)
        {
            out.push_back (buffer.getSample (0, i));
            out.push_back (buffer.getSample (1, i));
        }
    }
    return out;
}

// The instrument path that heads the plug-in's own state block (inside whatever
// wrapping the host gave it), when it lies in `folder`.
juce::String ownStatePath (juce::AudioPluginInstance& instance, const juce::File& folder)
{
    juce::MemoryBlock state;
    instance.getStateInformation (state);
    const auto prefix = folder.getFullPathName();
    for (const auto& candidate : stateCandidates (state))
    {
        const auto* bytes = static_cast<const char*> (candidate.getData());
        const auto size = candidate.getSize();
        for (size_t i = 0; i + (size_t) prefix.length() < size; ++i)
            if (std::memcmp (bytes + i, prefix.toRawUTF8(), (size_t) prefix.length()) == 0)
            {
                const auto* end = static_cast<const char*> (std::memchr (bytes + i, 0, size - i));
                if (end != nullptr)
                    return juce::String::fromUTF8 (bytes + i, (int) (end - (bytes + i)));
            }
    }
    return {};
}

std::vector<Check> libraryChecks()
{
    return {
        { "programs and state", [] (Session& s) {
              const auto& target = s.target;
              if (! target.demoInstrument.existsAsFile() || s.description == nullptr)
                  return s.check ("programs from the library", false, "no demo instrument or description");
              const auto library = libraryFolderFor (target);
              library.deleteRecursively();
              library.createDirectory();
              target.demoInstrument.copyFileTo (library.getChildFile ("a.kse"));
              library.getChildFile ("sub").createDirectory();
              target.demoInstrument.copyFileTo (library.getChildFile ("sub/b.kse"));

              juce::String error;
              auto player = target.format->createInstanceFromDescription (*s.description, 44100.0, 256, error);
              if (player == nullptr)
              {
                  library.deleteRecursively();
                  return s.check ("programs from the library", false, error);
              }
              player->setNonRealtime (true);
              prepare (*player, 44100.0, 256);
              // Programs: the two files, named after the instrument inside them.
              const int programs = player->getNumPrograms();
              if (target.lv2Bundle == juce::File())
              {
                  s.check ("lists the library's two instruments as programs", programs == 2, juce::String (programs));
                  s.check ("program names come from the instruments", player->getProgramName (1) == "Hearthwood Demo Tines",
                           player->getProgramName (1));
                  // The host turns "Gain" up (+2.7 dB); the instrument the program change
                  // loads plays its own (-2 dB), and the host must read that back.
                  waitUntil ([&] { return ownStatePath (*player, library).isNotEmpty(); }, 20000);
                  if (auto* gain = gainParameter (*player))
                      gain->setValueNotifyingHost (0.95f);
                  pump (100);
                  render (*player, 256, 1, false, 0.0f);
                  player->setCurrentProgram (1);
                  const auto wanted = library.getChildFile ("sub/b.kse").getFullPathName();
                  const bool switched = waitUntil ([&] { return ownStatePath (*player, library) == wanted && player->getCurrentProgram() == 1; }, 20000);
                  s.check ("a program change loads that instrument", switched, "current program " + juce::String (player->getCurrentProgram()));
                  bool followed = false;
                  const auto reading = gainAfterBlocks (*player, library, followed);
                  s.check ("after a program change the host reads the Gain that plays", followed && reading.playedDb && std::abs (*reading.playedDb + 2.0f) < 0.01f,
                           reading.describe());
              }
              waitUntil ([&] { return ownStatePath (*player, library).isNotEmpty(); }, 20000);
              juce::MemoryBlock state;
              // A setting the state must carry: the host turns "Gain" down to -12 dB.
              if (auto* gain = gainParameter (*player))
                  gain->setValueNotifyingHost (48.0f / 66.0f);
              pump (100);
              // VST3 and LV2 hosts hand parameter changes over with the next block.
              render (*player, 256, 1, false, 0.0f);
              player->getStateInformation (state);
              const auto first = renderPhrase (*player);
              float peak = 0.0f;
              for (float v : first)
                  peak = std::max (peak, std::abs (v));
              s.check ("the loaded instrument sounds", peak > 0.01f, "peak " + juce::String (peak));

              // An LV2 host restores the state together with the saved values of the 23
              // parameters and applies both while it processes: since the parameters
              // follow the instrument's settings, both say the same.
              auto restored = target.format->createInstanceFromDescription (*s.description, 44100.0, 256, error);
              bool same = false;
              juce::String why = error;
              if (restored != nullptr)
              {
                  restored->setNonRealtime (true);
                  prepare (*restored, 44100.0, 256);
                  restored->setStateInformation (state.getData(), (int) state.getSize());
                  // The load and the state job are done when the instance gives back the
                  // state it was given (its own block inside the host's wrapping).
                  const bool restoredInTime = waitUntil ([&] {
                      juce::MemoryBlock now;
                      restored->getStateInformation (now);
                      const auto want = stateCandidates (state);
                      const auto have = stateCandidates (now);
                      for (size_t k = 0; k < std::min (want.size(), have.size()); ++k)
                          if (want[k].getSize() > 592 && want[k] == have[k])
                              return true;
                      return false;
                  }, 20000);
                  if (! restoredInTime)
                      why = "the state never arrived; ";
                  render (*restored, 256, 1, false, 0.0f); // as the first instance did
                  // What the host reads back after reopening is what plays: -12 dB.
                  bool followed = false;
                  const auto reading = gainAfterBlocks (*restored, library, followed);
                  s.check ("after a restored state the host reads the Gain that plays", followed && reading.playedDb && std::abs (*reading.playedDb + 12.0f) < 0.01f,
                           reading.describe());
                  const auto second = renderPhrase (*restored);
                  double largest = 0.0;
                  int firstDifference = -1;
                  for (size_t i = 0; i < std::min (first.size(), second.size()); ++i)
                  {
                      largest = std::max (largest, (double) std::abs (first[i] - second[i]));
                      if (firstDifference < 0 && first[i] != second[i])
                          firstDifference = (int) i / 2;
                  }
                  if (firstDifference >= 0)
                      why << "first difference at sample " << firstDifference << " (" << first[(size_t) firstDifference * 2 + 6]
                          << " against " << second[(size_t) firstDifference * 2 + 6] << " three samples later); ";
                  same = restoredInTime && first.size() == second.size() && largest < 1.0e-6;
                  why << "largest difference " << juce::String (largest);
                  if (! same)
                  {
                      // Say which bytes of the plug-in's own state block differ.
                      juce::MemoryBlock again;
                      restored->getStateInformation (again);
                      const auto a = stateCandidates (state);
                      const auto b = stateCandidates (again);
                      for (size_t k = 0; k < std::min (a.size(), b.size()); ++k)
                          if (a[k].getSize() == b[k].getSize() && a[k].getSize() > 592)
                          {
                              juce::StringArray offsets;
                              for (size_t i = 0; i < a[k].getSize() && offsets.size() < 12; ++i)
                                  if (a[k][i] != b[k][i])
                                      offsets.add (juce::String ((int) i));
                              why << "; state block " << (int) k << " differs at " << offsets.joinIntoString (",");
                          }
                  }
              }
              s.check ("a new instance given the saved state plays the same audio", same, why);
              restored.reset();
              player.reset();
              pump (50);
              library.deleteRecursively();
          } },
    };
}

// The validation suite (HostValidation.cpp), run on instances of its own once the
// session's instances are closed, so that its first scan and open is a cold one.
std::vector<Check> validationChecks()
{
    return {
        { "validation suite", [] (Session& s) {
              const auto& t = s.target;
              // The shared object inside the bundle (or the VST2 file itself): the
              // allocation counter tells the plug-in's own calls by it.
              auto binary = juce::File (t.fileOrIdentifier);
              const auto bundle = t.lv2Bundle != juce::File() ? t.lv2Bundle : binary;
              if (bundle.isDirectory())
                  for (const auto& so : bundle.findChildFiles (juce::File::findFiles, true, "*.so"))
                      if (so.getFileNameWithoutExtension().endsWith (bundle.getFileNameWithoutExtension()))
                          binary = so;
              const hostvalidation::Subject subject { t.label, *t.format, t.fileOrIdentifier, binary, t.isVst2, t.lv2Bundle != juce::File(),
                                                      libraryFolderFor (t), t.demoInstrument };
              hostvalidation::run (subject, [&s] (const juce::String& name, bool ok, const juce::String& why) { s.check (name, ok, why); });
          } },
    };
}

// The table a target runs: the generic phases, with what is checked of our own
// binaries (and of each format) between them.
std::vector<Check> checksFor (const Target& target)
{
    std::vector<Check> checks;
    auto append = [&checks] (std::vector<Check> more) { checks.insert (checks.end(), more.begin(), more.end()); };
    const bool ours = target.identity.has_value();

    append (openingChecks());
    if (ours)
        append (identityChecks());
    if (ours && target.isVst2)
        append (vst2Checks());
    if (ours)
        append (parameterChecks());
    append (usingChecks());
    if (ours)
        append (silenceChecks());
    if (ours)
        append (libraryChecks());
    append (closingChecks());
    if (ours)
        append (validationChecks());
    return checks;
}

//==============================================================================
void runTarget (const Target& target, Report& report)
{
    Session session { target, report, {}, {}, {}, {} };
    for (const auto& check : checksFor (target))
        check.run (session);
    // Instances never outlive their session, whatever failed.
    session.first.reset();
    session.second.reset();
}

juce::String argumentValue (const juce::StringArray& args, const juce::String& option)
{
    const int index = args.indexOf (option);
    return index >= 0 && index + 1 < args.size() ? args[index + 1] : juce::String();
}

// The folder of the bundle (".vst3", ".lv2") that holds `binary`, or `binary` itself.
juce::File bundleOf (const juce::File& binary, const juce::String& extension)
{
    for (auto f = binary; f.getFullPathName() != f.getParentDirectory().getFullPathName(); f = f.getParentDirectory())
        if (f.hasFileExtension (extension))
            return f;
    return binary;
}

Identity ourIdentity()
{
    Identity id;
    id.name = "Hearthwood";
    id.vendor = "Vexmorra";
    id.version = "2.10.6";
    id.versionCode = 0x020A06;
    id.outputBuses = 16;
    id.isSynth = true;
    id.acceptsMidi = true;
    id.producesMidi = false;
    return id;
}
} // namespace

//==============================================================================
int main (int argc, char* argv[])
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    if (args.isEmpty() || args.contains ("--help"))
    {
        std::cout << "usage: hw_host_test [--harness-vst2 SO] [--vst2 SO] [--vst3 BINARY] [--lv2 BINARY --lv2-uri URI] [--demo KSE] [--editor-checks [--standalone APP]]\n";
        return args.contains ("--help") ? 0 : 2;
    }

    // The plug-ins keep their settings file in the user's home folder; the checks
    // work in a home of their own so that nothing they do reaches the user's.
    const auto home = juce::File::createTempFile ("hw-host-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    // Settings and the user's library follow the XDG variables; without them both lie
    // below HOME, in the checks' own home (also for each standalone run's home).
    unsetenv ("XDG_CONFIG_HOME");
    unsetenv ("XDG_DATA_HOME");

    juce::ScopedJuceInitialiser_GUI juce;
    Report report;
    {
        juce::VSTPluginFormat vst2;
        juce::VST3PluginFormat vst3;
        juce::LV2PluginFormat lv2;

        std::vector<Target> targets;
        const juce::File demo (argumentValue (args, "--demo"));
        if (auto path = argumentValue (args, "--harness-vst2"); path.isNotEmpty())
        {
            if (! juce::File (path).existsAsFile())
                report.record ("harness", "third-party VST2 present", false, path + " is missing (run scripts/setup.sh)");
            else
                targets.push_back ({ "harness-VST2", &vst2, path, true, std::nullopt });
        }
        if (auto path = argumentValue (args, "--vst2"); path.isNotEmpty())
            targets.push_back ({ "VST2", &vst2, juce::File (path).getFullPathName(), true, ourIdentity(), {}, demo });
        if (auto path = argumentValue (args, "--vst3"); path.isNotEmpty())
            targets.push_back ({ "VST3", &vst3, bundleOf (juce::File (path), ".vst3").getFullPathName(), false, ourIdentity(), {}, demo });
        if (auto path = argumentValue (args, "--lv2"); path.isNotEmpty())
        {
            // JUCE's LV2 host finds plug-ins by URI among the bundles of its search
            // folders: add the folder that holds our bundle, then ask by URI.
            const auto bundle = bundleOf (juce::File (path), ".lv2");
            lv2.searchPathsForPlugins (juce::FileSearchPath (bundle.getParentDirectory().getFullPathName()), false, false);
            targets.push_back ({ "LV2", &lv2, argumentValue (args, "--lv2-uri"), false, ourIdentity(), bundle, demo });
        }

        // A library beside a binary is left only by a run that crashed during the
        // program checks; the checks before those expect no instrument.
        for (const auto& target : targets)
            if (target.identity.has_value() && target.lv2Bundle == juce::File())
                libraryFolderFor (target).deleteRecursively();

        // --editor-checks runs only the checks of our editor in a window (they need a display).
        const bool editorChecks = args.contains ("--editor-checks");
        for (const auto& target : targets)
            if (! editorChecks)
                runTarget (target, report);
            else if (target.identity.has_value())
                host_editor::runEditorChecks (*target.format, target.fileOrIdentifier, target.demoInstrument,
                                              [&] (const juce::String& check, bool ok, const juce::String& why) { report.record (target.label, check, ok, why); });
        if (auto path = argumentValue (args, "--standalone"); editorChecks && path.isNotEmpty())
            host_editor::runStandaloneChecks (juce::File (path), juce::File (argumentValue (args, "--demo")), [&] (const juce::String& check, bool ok, const juce::String& why) { report.record ("Standalone", check, ok, why); });
        pump (50);
    }

    home.deleteRecursively();
    std::cout << report.passed << " passed, " << report.failed << " failed" << std::endl;
    return report.failed == 0 && report.passed > 0 ? 0 : 1;
}
