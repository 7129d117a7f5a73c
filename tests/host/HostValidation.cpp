// The validation suite: what plug-in validators and demanding hosts do to a plug-in,
// run through JUCE's hosting classes against one built format, at increasing
// strictness:
//   [1] opening   scan and open cold and warm; identity, latency and tail with an
//                 instrument loaded
//   [2] parameters text and value conversions of every parameter, steps, defaults,
//                 host index order
//   [3] processing 22.05 ... 192 kHz x blocks of 1 ... 8192 samples with notes;
//                 the main filter, low-pass and high-pass, at the ends of its range
//                 at every rate; aux buses disabled and enabled; rate changes
//                 without a release; a block larger than prepared
//   [4] stress    automation in 32-sample sub-blocks; parameters set from the message
//                 thread while an audio thread renders; program changes while rendering
//   [5] state     save, disturb, restore: settings back and a byte-identical save
//   [6] real time no allocation on the audio thread with a streaming instrument
// Every output sample of every channel is checked for NaN, infinity and subnormals.
//
// The instruments: the demo (memory, plays on the main pair), a streaming instrument
// (external WAV, small preload, so the engine thread streams while notes play), a
// three-group instrument whose groups are switched by keyswitch notes (so the group
// settings change through MIDI) and one held tone without a filter, through a
// low-pass and through a high-pass. The suite writes them with the instrument writer
// and puts them into the library folder the plug-in scans at construction; the
// library holds, per phase, the instruments that phase needs.
//
// Allocation counting: this program replaces the global operator new/delete and the
// malloc family; a thread-local flag set around the calls under test makes them
// count. The plug-in imports operator new and malloc from the C++ and C runtimes, so
// the dynamic linker binds its calls to these definitions (the executable's exported
// definitions come first in symbol lookup); a positive control shows that calls made
// by code inside the plug-in's own binary are seen.

#include "HostSupport.h"
#include "HostValidation.h"

#include "KseWriter.h"
#include "RecordFields.h"
#include "WavWriter.h"

#include <pluginterfaces/vst2.x/aeffectx.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <iostream>
#include <map>
#include <new>
#include <thread>

//==============================================================================
// Counting allocators.
namespace
{
thread_local bool countAllocations = false;
std::atomic<long long> operatorNewCalls { 0 }, mallocCalls { 0 }, freeCalls { 0 };
constexpr int maxRecordedCallers = 4096;
std::atomic<int> recordedCallers { 0 };
void* callerAddresses[maxRecordedCallers];

void noteAllocation (std::atomic<long long>& counter, void* caller) noexcept
{
    counter.fetch_add (1, std::memory_order_relaxed);
    const int slot = recordedCallers.fetch_add (1, std::memory_order_relaxed);
    if (slot < maxRecordedCallers)
        callerAddresses[slot] = caller;
}
} // namespace

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);

void* malloc (size_t size)
{
    if (countAllocations)
        noteAllocation (mallocCalls, __builtin_return_address (0));
    return __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    if (countAllocations)
        noteAllocation (mallocCalls, __builtin_return_address (0));
    return __libc_calloc (count, size);
}

void* realloc (void* pointer, size_t size)
{
    if (countAllocations)
        noteAllocation (mallocCalls, __builtin_return_address (0));
    return __libc_realloc (pointer, size);
}

void free (void* pointer)
{
    if (countAllocations && pointer != nullptr)
        noteAllocation (freeCalls, __builtin_return_address (0));
    __libc_free (pointer);
}
}

namespace
{
void* countedNew (std::size_t size, void* caller)
{
    if (countAllocations)
        noteAllocation (operatorNewCalls, caller);
    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedNew (std::size_t size, std::align_val_t alignment, void* caller)
{
    if (countAllocations)
        noteAllocation (operatorNewCalls, caller);
    if (void* p = __libc_memalign ((size_t) alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void countedDelete (void* pointer, void* caller) noexcept
{
    if (countAllocations && pointer != nullptr)
        noteAllocation (freeCalls, caller);
    __libc_free (pointer);
}
} // namespace

void* operator new (std::size_t n) { return countedNew (n, __builtin_return_address (0)); }
void* operator new[] (std::size_t n) { return countedNew (n, __builtin_return_address (0)); }
void* operator new (std::size_t n, const std::nothrow_t&) noexcept
{
    try { return countedNew (n, __builtin_return_address (0)); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t n, const std::nothrow_t&) noexcept
{
    try { return countedNew (n, __builtin_return_address (0)); } catch (...) { return nullptr; }
}
void* operator new (std::size_t n, std::align_val_t a) { return countedAlignedNew (n, a, __builtin_return_address (0)); }
void* operator new[] (std::size_t n, std::align_val_t a) { return countedAlignedNew (n, a, __builtin_return_address (0)); }
void* operator new (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return countedAlignedNew (n, a, __builtin_return_address (0)); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return countedAlignedNew (n, a, __builtin_return_address (0)); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete[] (void* p) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete (void* p, std::size_t) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete[] (void* p, std::size_t) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete (void* p, const std::nothrow_t&) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete (void* p, std::align_val_t) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete[] (void* p, std::align_val_t) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { countedDelete (p, __builtin_return_address (0)); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { countedDelete (p, __builtin_return_address (0)); }

namespace hostvalidation
{
namespace
{
//==============================================================================
struct AllocationCount
{
    long long operatorNew = 0, mallocFamily = 0, frees = 0;
    int fromModule = 0; // allocations whose immediate caller lies in the module asked for
    juce::StringArray callers;
};

// Counts the allocations made on this thread while `call` runs; `module` names the
// binary whose own code is looked for among the callers.
template <typename Call>
AllocationCount countAllocationsDuring (const juce::File& module, Call&& call)
{
    operatorNewCalls = 0;
    mallocCalls = 0;
    freeCalls = 0;
    recordedCallers = 0;
    countAllocations = true;
    call();
    countAllocations = false;

    AllocationCount count;
    count.operatorNew = operatorNewCalls.load();
    count.mallocFamily = mallocCalls.load();
    count.frees = freeCalls.load();
    char wanted[PATH_MAX] = {};
    const bool haveModule = realpath (module.getFullPathName().toRawUTF8(), wanted) != nullptr;
    const int recorded = std::min (recordedCallers.load(), maxRecordedCallers);
    for (int i = 0; i < recorded; ++i)
    {
        Dl_info info {};
        if (dladdr (callerAddresses[i], &info) == 0 || info.dli_fname == nullptr)
            continue;
        char resolved[PATH_MAX] = {};
        const bool inModule = haveModule && realpath (info.dli_fname, resolved) != nullptr && std::strcmp (resolved, wanted) == 0;
        if (inModule)
            ++count.fromModule;
        // Local symbols have no dynamic name: the offset in the binary is given for
        // addr2line.
        if (count.callers.size() < 6)
            count.callers.addIfNotAlreadyThere (juce::File (info.dli_fname).getFileName() + ":"
                                                + (info.dli_sname != nullptr ? juce::String (info.dli_sname).substring (0, 60)
                                                                             : "+0x" + juce::String::toHexString ((juce::pointer_sized_int) ((const char*) callerAddresses[i] - (const char*) info.dli_fbase))));
    }
    return count;
}

//==============================================================================

juce::String ms (double seconds) { return juce::String (seconds * 1000.0, 1) + " ms"; }

double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

//==============================================================================
// The 23 parameters as the table of record fields describes them: name, range,
// default, skew, and the field each shows (its offset in the settings record that
// follows the instrument path in the plug-in's state, and the factor between the
// shown value and the held one). The suite checks that every format's host sees
// them so.
struct ParameterDefinition
{
    std::string name;
    float minimum, maximum, defaultValue, skew;
    bool isBool;
    size_t fieldOffset;
    float fieldScale;
};

std::vector<ParameterDefinition> tableParameters()
{
    std::vector<ParameterDefinition> result;
    for (const auto* f : kse::hostParameterFields())
        result.push_back ({ std::string (f->host.name), f->host.minimum, f->host.maximum, f->host.defaultValue,
                            f->host.skew, f->host.isSwitch, f->offset, f->host.fieldScale });
    return result;
}

// The rates a host may run the plug-in at.
constexpr double hostRates[] = { 22050.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };

const std::vector<ParameterDefinition> parameterDefinitions = tableParameters();
const int parameterCount = (int) parameterDefinitions.size();

// The parameters of our own, in host order (wrappers add bypass, program and MIDI
// controller parameters of their own).
std::vector<juce::AudioProcessorParameter*> ownParameters (juce::AudioPluginInstance& instance)
{
    std::vector<juce::AudioProcessorParameter*> result;
    for (auto* p : instance.getParameters())
    {
        const auto name = p->getName (64);
        if (name == "Bypass" || name == "Program" || name.startsWith ("MIDI CC"))
            continue;
        result.push_back (p);
    }
    return result;
}

//==============================================================================
// Output health: every sample of every output channel.
struct Health
{
    long long samples = 0, nan = 0, infinite = 0, subnormal = 0;
    float peak = 0.0f, mainPeak = 0.0f;
    juce::String firstBad;

    void scan (const juce::AudioBuffer<float>& buffer, int outputs, int count)
    {
        for (int c = 0; c < std::min (outputs, buffer.getNumChannels()); ++c)
        {
            const float* data = buffer.getReadPointer (c);
            for (int i = 0; i < count; ++i)
            {
                const float v = data[i];
                const int kind = std::fpclassify (v);
                if (kind == FP_NAN || kind == FP_INFINITE || kind == FP_SUBNORMAL)
                {
                    (kind == FP_NAN ? nan : kind == FP_INFINITE ? infinite : subnormal)++;
                    if (firstBad.isEmpty())
                        firstBad = "channel " + juce::String (c) + " sample " + juce::String (samples + i) + " = " + juce::String (v);
                    continue;
                }
                peak = std::max (peak, std::abs (v));
                if (c < 2)
                    mainPeak = std::max (mainPeak, std::abs (v));
            }
        }
        samples += count;
    }

    void merge (const Health& other)
    {
        nan += other.nan;
        infinite += other.infinite;
        subnormal += other.subnormal;
        peak = std::max (peak, other.peak);
        mainPeak = std::max (mainPeak, other.mainPeak);
        if (firstBad.isEmpty())
            firstBad = other.firstBad;
        samples += other.samples;
    }

    bool clean() const { return nan == 0 && infinite == 0 && subnormal == 0; }

    juce::String describe() const
    {
        juce::String s;
        s << nan << " NaN, " << infinite << " inf, " << subnormal << " subnormal";
        if (firstBad.isNotEmpty())
            s << " (first: " << firstBad << ")";
        s << "; peak " << juce::String (peak, 4) << " over " << samples << " samples";
        return s;
    }
};

// Notes in sample time: a note on or off every `spacing` samples (at most six held),
// so that a phrase plays the same whatever the block size.
class NotePlayer
{
public:
    explicit NotePlayer (int seed, int spacingIn = 1500) : random (seed), spacing (spacingIn) {}

    void fill (juce::MidiBuffer& midi, int blockSize)
    {
        for (int i = 0; i < blockSize; ++i, ++position)
        {
            if (position % spacing != 0)
                continue;
            const bool on = held.size() < 2 || (held.size() < 6 && random.nextBool());
            if (on)
            {
                const int note = 36 + random.nextInt (60);
                midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) (40 + random.nextInt (88))), i);
                held.push_back (note);
            }
            else
            {
                const size_t which = (size_t) random.nextInt ((int) held.size());
                midi.addEvent (juce::MidiMessage::noteOff (1, held[which]), i);
                held.erase (held.begin() + (std::ptrdiff_t) which);
            }
        }
    }

private:
    juce::Random random;
    int spacing;
    long long position = 0;
    std::vector<int> held;
};

// Renders `blocks` blocks of `blockSize` samples with notes into a buffer of the
// instance's channel count; `between` runs before each block.
Health renderWithNotes (juce::AudioPluginInstance& instance, NotePlayer& notes, int blockSize, int blocks,
                        const std::function<void (int)>& between = {})
{
    const int outputs = instance.getTotalNumOutputChannels();
    juce::AudioBuffer<float> buffer (std::max ({ 1, instance.getTotalNumInputChannels(), outputs }), blockSize);
    juce::MidiBuffer midi;
    Health health;
    for (int block = 0; block < blocks; ++block)
    {
        if (between)
            between (block);
        buffer.clear();
        midi.clear();
        notes.fill (midi, blockSize);
        instance.processBlock (buffer, midi);
        health.scan (buffer, outputs, blockSize);
    }
    return health;
}

//==============================================================================
// The plug-in's own state block inside what the host saved: the candidate that holds
// a path into `library`, cut to the length its group count announces.
struct OwnState
{
    juce::String path;
    juce::MemoryBlock block; // from the path's first byte to the end of the group part
    int groups = -1;
};

OwnState parseOwnState (const juce::MemoryBlock& saved, const juce::File& library)
{
    const auto prefix = library.getFullPathName() + "/";
    const auto prefixLength = (size_t) prefix.getNumBytesAsUTF8();
    for (const auto& candidate : stateCandidates (saved))
    {
        const auto* bytes = static_cast<const char*> (candidate.getData());
        const size_t size = candidate.getSize();
        for (size_t i = 0; i + prefixLength < size; ++i)
        {
            if (std::memcmp (bytes + i, prefix.toRawUTF8(), prefixLength) != 0)
                continue;
            const auto* nul = static_cast<const char*> (std::memchr (bytes + i, 0, size - i));
            if (nul == nullptr)
                break;
            const size_t engine = (size_t) (nul - bytes) + 1;
            if (engine + 600 > size)
                break;
            int32_t groups = 0;
            std::memcpy (&groups, bytes + engine + 592, 4);
            if (groups < 0 || engine + 600 + 580 * (size_t) groups > size)
                break;
            OwnState own;
            own.path = juce::String::fromUTF8 (bytes + i, (int) (nul - (bytes + i)));
            own.block.append (bytes + i, engine + 600 + 580 * (size_t) groups - i);
            own.groups = groups;
            return own;
        }
    }
    return {};
}

OwnState ownState (juce::AudioPluginInstance& instance, const juce::File& library)
{
    juce::MemoryBlock saved;
    instance.getStateInformation (saved);
    return parseOwnState (saved, library);
}

// The record fields in which two own state blocks of the same path differ.
struct Difference
{
    bool path = false, size = false, instrument = false, groups = false;
    juce::StringArray fields;

    bool any() const { return path || size || ! fields.isEmpty(); }
    juce::String describe() const
    {
        if (! any())
            return "no difference";
        auto text = fields.size() > 14 ? fields.joinIntoString (", ", 0, 14) + " and " + juce::String (fields.size() - 14) + " more"
                                       : fields.joinIntoString (", ");
        return text;
    }
};

Difference compare (const OwnState& a, const OwnState& b)
{
    Difference d;
    if (a.path != b.path)
    {
        d.path = true;
        d.fields.add ("path \"" + a.path + "\" against \"" + b.path + "\"");
        return d;
    }
    if (a.block.getSize() != b.block.getSize())
    {
        d.size = true;
        d.fields.add ("sizes " + juce::String ((int) a.block.getSize()) + " and " + juce::String ((int) b.block.getSize()));
        return d;
    }
    const size_t engine = (size_t) a.path.getNumBytesAsUTF8() + 1;
    for (size_t i = engine; i < a.block.getSize(); ++i)
    {
        if (a.block[i] == b.block[i])
            continue;
        const size_t offset = i - engine;
        juce::String name;
        if (offset < 592)
        {
            d.instrument = true;
            for (const auto& f : kse::instrumentRecordFields())
                if (offset >= f.offset && offset < f.offset + f.size)
                    name = "instrument." + juce::String (std::string (f.name));
        }
        else if (offset < 600)
        {
            d.groups = true;
            name = offset < 596 ? "group count" : "current group";
        }
        else
        {
            d.groups = true;
            const size_t g = (offset - 600) / 580, within = (offset - 600) % 580;
            for (const auto& f : kse::groupRecordFields())
                if (within >= f.offset && within < f.offset + f.size)
                    name = "group " + juce::String ((int) g) + "." + juce::String (std::string (f.name));
        }
        d.fields.addIfNotAlreadyThere (name.isNotEmpty() ? name : "byte " + juce::String ((int) offset));
    }
    return d;
}

//==============================================================================
// Fixture instruments.
struct Fixtures
{
    juce::File folder;          // where the instruments are written
    juce::File demo, streaming, groups;
    juce::File unfiltered, lowPass, highPass; // the held tone (see filterAtEveryRate)
    juce::String error;
};

std::vector<float> tone (int frames, double frequency, int sampleRate, float level)
{
    std::vector<float> v ((size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        const double t = (double) i / sampleRate;
        v[(size_t) i] = level * (float) (std::sin (2.0 * juce::MathConstants<double>::pi * frequency * t)
                                         + 0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * 2.0 * frequency * t));
    }
    return v;
}

Fixtures writeFixtures (const juce::File& demo)
{
    Fixtures f;
    f.folder = juce::File::createTempFile ("hw-validation");
    f.folder.createDirectory();
    f.demo = demo;
    std::string error;

    // Streaming: 3 s of tone in an external WAV, a 4096-frame preload and a loop over
    // most of it, so a held note keeps the engine thread streaming.
    {
        constexpr int frames = 3 * 44100;
        const auto wav = f.folder.getChildFile ("stream-tone.wav");
        if (! kse::writeWav (wav.getFullPathName().toStdString(), tone (frames, 220.0, 44100, 0.3f), 1, 44100, kse::WavFormat {}, {}, error))
            f.error << "stream WAV: " << error << "; ";
        kse::KseInstrumentSpec plan;
        plan.name = "Validation Stream";
        plan.vendor = "Validation";
        plan.record = kse::defaultInstrumentRecord();
        plan.record.diskStreaming = plan.record.storedDiskStreaming = 1;
        plan.record.preloadFrames = plan.record.storedPreloadFrames = 4096;
        plan.record.polyphony = plan.record.storedPolyphony = 16;
        plan.layoutXml = std::string();
        kse::GroupSpec group { kse::defaultGroupRecord(), "Stream", {} };
        group.record.active = 1;
        kse::ZoneSpec zone;
        zone.record = kse::defaultZoneRecord (frames);
        zone.record.loopMode = KLoopMode::Loop;
        zone.record.loopStart = 20000;
        zone.samplePath = wav.getFileName().toStdString();
        group.zones.push_back (zone);
        plan.groups.push_back (group);
        f.streaming = f.folder.getChildFile ("stream.kse");
        if (! kse::writeKse (plan, f.streaming.getFullPathName().toStdString(), error))
            f.error << "stream instrument: " << error << "; ";
    }

    // Three groups switched by the keyswitch notes 24, 25 and 26; the first starts
    // active. Memory mode, one short looping tone per group.
    {
        constexpr int frames = 22050;
        const auto wav = f.folder.getChildFile ("groups-tone.wav");
        if (! kse::writeWav (wav.getFullPathName().toStdString(), tone (frames, 330.0, 44100, 0.25f), 1, 44100, kse::WavFormat {}, {}, error))
            f.error << "groups WAV: " << error << "; ";
        kse::KseInstrumentSpec plan;
        plan.name = "Validation Groups";
        plan.vendor = "Validation";
        plan.record = kse::defaultInstrumentRecord();
        plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
        plan.record.polyphony = plan.record.storedPolyphony = 12;
        for (int g = 0; g < 3; ++g)
        {
            kse::GroupSpec group { kse::defaultGroupRecord(), "Switch " + std::to_string (g + 1), {} };
            group.record.triggerMode = KTriggerMode::Note;
            group.record.keyswitchNote = 24 + g;
            group.record.keyLow = 36;
            group.record.active = g == 0 ? 1 : 0;
            group.record.volumeDb = -3.0f * (float) g;
            kse::ZoneSpec zone;
            zone.record = kse::defaultZoneRecord (frames);
            zone.record.rootKey = 60 + 4 * g;
            zone.record.loopMode = KLoopMode::Loop;
            zone.record.loopStart = 2000;
            zone.samplePath = wav.getFileName().toStdString();
            group.zones.push_back (zone);
            plan.groups.push_back (group);
        }
        f.groups = f.folder.getChildFile ("groups.kse");
        if (! kse::writeKse (plan, f.groups.getFullPathName().toStdString(), error))
            f.error << "groups instrument: " << error << "; ";
    }

    // A looping 440 Hz tone at root key 60 (memory mode), three times: without a
    // filter, through a low-pass and through a high-pass, both with the cutoff in the
    // middle (10 kHz), so that only controller 74 takes it to either end. Each has
    // its own WAV, named after it so that it goes into the library with it.
    {
        constexpr int frames = 22050;
        const auto write = [&] (int32_t filterType, const juce::String& name) {
            const auto base = name.toLowerCase().removeCharacters (" -");
            const auto wav = f.folder.getChildFile (base + "-tone.wav");
            if (! kse::writeWav (wav.getFullPathName().toStdString(), tone (frames, 440.0, 44100, 0.3f), 1, 44100, kse::WavFormat {}, {}, error))
                f.error << name << " WAV: " << error << "; ";
            kse::KseInstrumentSpec plan;
            plan.name = ("Validation " + name).toStdString();
            plan.vendor = "Validation";
            plan.record = kse::defaultInstrumentRecord();
            plan.record.diskStreaming = plan.record.storedDiskStreaming = 0;
            plan.record.polyphony = plan.record.storedPolyphony = 4;
            plan.record.filterType = filterType;
            plan.record.filterCutoff = 0.5f;
            kse::GroupSpec group { kse::defaultGroupRecord(), "Tone", {} };
            group.record.active = 1;
            kse::ZoneSpec zone;
            zone.record = kse::defaultZoneRecord (frames);
            zone.record.loopMode = KLoopMode::Loop;
            zone.record.loopStart = 2000;
            zone.samplePath = wav.getFileName().toStdString();
            group.zones.push_back (zone);
            plan.groups.push_back (group);
            const auto file = f.folder.getChildFile (base + ".kse");
            if (! kse::writeKse (plan, file.getFullPathName().toStdString(), error))
                f.error << name << " instrument: " << error << "; ";
            return file;
        };
        f.unfiltered = write (KFilterType::None, "Unfiltered");
        f.lowPass = write (KFilterType::LowPass, "Low-pass");
        f.highPass = write (KFilterType::HighPass, "High-pass");
    }
    return f;
}

// Fills the library with copies of `instruments` (and the WAVs beside them) named
// a.kse, b.kse, ... in that order, which is the plug-in's program order.
juce::Array<juce::File> fillLibrary (const juce::File& library, const juce::Array<juce::File>& instruments)
{
    library.deleteRecursively();
    library.createDirectory();
    juce::Array<juce::File> placed;
    for (int i = 0; i < instruments.size(); ++i)
    {
        const auto& source = instruments.getReference (i);
        const auto target = library.getChildFile (juce::String::charToString ((juce::juce_wchar) ('a' + i)) + ".kse");
        source.copyFileTo (target);
        for (const auto& wav : source.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.wav"))
            if (wav.getFileName().startsWith (source.getFileNameWithoutExtension()))
                wav.copyFileTo (library.getChildFile (wav.getFileName()));
        placed.add (target);
    }
    return placed;
}

//==============================================================================
class Suite
{
public:
    Suite (const Subject& s, const Recorder& r) : subject (s), record (r) {}

    void run()
    {
        fixtures = writeFixtures (subject.demoInstrument);
        if (fixtures.error.isNotEmpty() || ! fixtures.demo.existsAsFile())
        {
            record ("[0] fixture instruments written", false, fixtures.error + (fixtures.demo.existsAsFile() ? "" : "no demo instrument"));
            return;
        }
        mixed = fillLibrary (subject.library, { fixtures.demo, fixtures.streaming, fixtures.groups });

        opening();
        parameters();
        processing();
        stress();
        state();
        realTime();

        subject.library.deleteRecursively();
        fixtures.folder.deleteRecursively();
    }

private:
    const Subject& subject;
    const Recorder& record;
    Fixtures fixtures;
    juce::Array<juce::File> mixed;
    std::unique_ptr<juce::PluginDescription> description;

    void info (const juce::String& text) { std::cout << "INFO " << subject.label << " " << text << std::endl; }

    std::unique_ptr<juce::AudioPluginInstance> open (double rate, int blockSize, juce::String& error)
    {
        if (description == nullptr)
        {
            error = "no description";
            return {};
        }
        auto instance = subject.format.createInstanceFromDescription (*description, rate, blockSize, error);
        if (instance != nullptr)
        {
            instance->setNonRealtime (false);
            instance->prepareToPlay (rate, blockSize);
        }
        return instance;
    }

    // Waits (pumping messages) until the instance's state names `file`.
    bool waitForInstrument (juce::AudioPluginInstance& instance, const juce::File& file, int timeoutMs = 20000)
    {
        return waitFor ([&] { return ownState (instance, subject.library).path == file.getFullPathName(); }, timeoutMs);
    }

    // prepareToPlay, then waits for the instrument the instance had to be back. JUCE's
    // LV2 host makes a new plug-in instance on every prepareToPlay (an LV2 plug-in's
    // rate is fixed when it is made, and REAPER does the same) and restores the state
    // into it, so the instrument loads again; a VST2 or VST3 instance keeps it.
    bool prepare (juce::AudioPluginInstance& instance, double rate, int blockSize)
    {
        const auto before = ownState (instance, subject.library).path;
        instance.prepareToPlay (rate, blockSize);
        return before.isEmpty() || waitForInstrument (instance, juce::File (before));
    }

    // An instance with the library's first instrument (the demo) loaded.
    std::unique_ptr<juce::AudioPluginInstance> openWithDemo (const juce::String& check, double rate, int blockSize)
    {
        juce::String error;
        auto instance = open (rate, blockSize, error);
        if (instance == nullptr)
            record (check, false, "no instance: " + error);
        else if (! waitForInstrument (*instance, mixed[0]))
        {
            record (check, false, "the demo never loaded");
            instance.reset();
        }
        return instance;
    }

    //==========================================================================
    void opening()
    {
        // Cold: no instance of the plug-in is alive (JUCE's VST2 host then unloads the
        // module and loads it afresh; its VST3 and LV2 hosts keep what they loaded
        // cached, as DAWs do). Warm: a second scan and instance while the first lives.
        juce::String error;
        std::unique_ptr<juce::AudioPluginInstance> cold, warm;
        double coldScan = 0, coldOpen = 0, warmScan = 0, warmOpen = 0;
        auto scanAndOpen = [&] (double& scanTime, double& openTime, std::unique_ptr<juce::AudioPluginInstance>& instance) {
            juce::OwnedArray<juce::PluginDescription> found;
            auto start = std::chrono::steady_clock::now();
            subject.format.findAllTypesForFile (found, subject.fileOrIdentifier);
            scanTime = secondsSince (start);
            if (found.size() != 1)
                return std::unique_ptr<juce::PluginDescription>();
            start = std::chrono::steady_clock::now();
            instance = subject.format.createInstanceFromDescription (*found[0], 44100.0, 512, error);
            openTime = secondsSince (start);
            return std::make_unique<juce::PluginDescription> (*found[0]);
        };
        description = scanAndOpen (coldScan, coldOpen, cold);
        record ("[1] scan and open cold", description != nullptr && cold != nullptr, error);
        auto again = scanAndOpen (warmScan, warmOpen, warm);
        const bool same = again != nullptr && description != nullptr && again->isDuplicateOf (*description)
                          && again->name == description->name && again->version == description->version
                          && again->numOutputChannels == description->numOutputChannels && again->isInstrument == description->isInstrument;
        record ("[1] scan and open warm, the same description", same && warm != nullptr, error);
        info ("scan " + ms (coldScan) + " cold, " + ms (warmScan) + " warm; open " + ms (coldOpen) + " cold, " + ms (warmOpen) + " warm");

        // Identity, latency and tail once the instrument has loaded (a load tells the
        // host that latency and parameters changed) and at another rate and block size.
        if (warm != nullptr)
        {
            warm->setNonRealtime (false);
            warm->prepareToPlay (96000.0, 1024);
            const bool loaded = waitForInstrument (*warm, mixed[0]);
            NotePlayer notes (1);
            const auto h = renderWithNotes (*warm, notes, 1024, 8);
            const bool identity = warm->getName() == "Hearthwood" && warm->acceptsMidi() && ! warm->producesMidi()
                                  && warm->getTotalNumOutputChannels() == 32 && warm->getTotalNumInputChannels() == 0;
            record ("[1] identity with an instrument loaded at 96 kHz", loaded && identity,
                    juce::String (loaded ? "" : "the demo never loaded; ") + warm->getName() + ", " + juce::String (warm->getTotalNumOutputChannels()) + " outputs");
            record ("[1] zero latency and zero tail with an instrument loaded", warm->getLatencySamples() == 0 && warm->getTailLengthSeconds() == 0.0,
                    juce::String (warm->getLatencySamples()) + " samples, " + juce::String (warm->getTailLengthSeconds()) + " s");
            record ("[1] the loaded instrument sounds", h.clean() && h.mainPeak > 0.001f, h.describe());
        }
        cold.reset();
        warm.reset();
        pump (20);
    }

    //==========================================================================
    // Text and value conversions of every parameter, through what each format's host
    // can ask: VST3 asks the plug-in for both directions; VST2 asks it for the text of
    // the current value and for the value of a text (effString2Parameter); an LV2 host
    // formats and parses numbers itself from the ranges the bundle declares.
    void parameters()
    {
        auto instance = openWithDemo ("[2] parameters", 44100.0, 256);
        if (instance == nullptr)
            return;
        const auto params = ownParameters (*instance);
        if ((int) params.size() != parameterCount)
            return record ("[2] parameters", false, juce::String ((int) params.size()) + " parameters of our own");
        std::map<juce::String, juce::AudioProcessorParameter*> byName;
        for (auto* p : params)
            byName[p->getName (64)] = p;
        for (const auto& d : parameterDefinitions)
            if (byName.count (d.name) == 0)
                return record ("[2] parameters", false, juce::String (d.name) + " is not listed");

        // Host index order: every parameter's index is its place in the list, and ours
        // come in the declared order. JUCE's LV2 host lists parameters in an order of
        // its own (by their URIs); the order an LV2 host shows comes from the bundle,
        // which HostTest checks ("names in host index order").
        bool indexOk = true;
        juce::String why;
        const auto& all = instance->getParameters();
        for (int i = 0; i < all.size(); ++i)
            if (all[i]->getParameterIndex() != i)
                indexOk = false, why = all[i]->getName (64) + " has index " + juce::String (all[i]->getParameterIndex()) + " at " + juce::String (i);
        if (! subject.isLv2)
            for (int i = 0; i < parameterCount; ++i)
                if (params[(size_t) i]->getName (64) != juce::String (parameterDefinitions[i].name))
                    indexOk = false, why = "place " + juce::String (i) + " holds " + params[(size_t) i]->getName (64);
        record (subject.isLv2 ? "[2] host indices are places in the list" : "[2] host index order", indexOk, why);

        // Steps, kinds and defaults, as far as each format tells its host: a VST3
        // parameter has a step count but no switch flag; JUCE's VST2 wrapper answers
        // no parameter-properties request, so a VST2 host sees every parameter as
        // continuous (switches are checked by their "On"/"Off" texts below), and VST
        // 2.4 has no default values at all (only the value each starts at is checked).
        // The parameters follow the loaded instrument: each shows the value its field
        // holds in the record that plays (the demo's), once the host has taken in what
        // the plug-in told it (VST3 and LV2 with the next block).
        const auto played = [&] (int i) -> float
        {
            const auto& d = parameterDefinitions[i];
            const auto own = ownState (*instance, subject.library);
            const size_t record = (size_t) own.path.getNumBytesAsUTF8() + 1;
            if (own.block.getSize() < record + 592)
                return -1.0f;
            const auto* field = static_cast<const char*> (own.block.getData()) + record + d.fieldOffset;
            if (d.isBool)
            {
                int32_t on;
                std::memcpy (&on, field, 4);
                return on != 0 ? 1.0f : 0.0f;
            }
            float value;
            std::memcpy (&value, field, 4);
            value /= d.fieldScale; // "Glide Time": seconds shown, milliseconds held
            return hostRange (d).convertTo0to1 (juce::jlimit (d.minimum, d.maximum, value));
        };
        std::vector<float> playedValues ((size_t) parameterCount, -1.0f);
        waitFor ([&] {
            juce::AudioBuffer<float> buffer (std::max (2, instance->getTotalNumOutputChannels()), 256);
            juce::MidiBuffer midi;
            instance->processBlock (buffer, midi);
            bool all = true;
            for (int i = 0; i < parameterCount; ++i)
            {
                playedValues[(size_t) i] = played (i);
                all = all && std::abs (byName[parameterDefinitions[i].name]->getValue() - playedValues[(size_t) i]) <= 1.0e-4f;
            }
            return all;
        }, 5000);

        juce::StringArray stepFaults, defaultFaults;
        for (int i = 0; i < parameterCount; ++i)
        {
            const auto& d = parameterDefinitions[i];
            auto* p = byName[d.name];
            const int steps = p->getNumSteps();
            const bool switchOk = subject.isVst2 ? true : steps == 2 && p->isDiscrete() && (p->isBoolean() || ! subject.isLv2);
            const bool stepsOk = d.isBool ? switchOk
                                          : (steps == juce::AudioProcessor::getDefaultNumParameterSteps() && ! p->isDiscrete() && ! p->isBoolean());
            if (! stepsOk)
                stepFaults.add (juce::String (d.name) + ": " + juce::String (steps) + " steps" + (p->isBoolean() ? ", boolean" : "") + (p->isDiscrete() ? ", discrete" : ""));
            const float wanted = d.isBool ? 0.0f : hostRange (d).convertTo0to1 (d.defaultValue);
            const bool defaultOk = subject.isVst2 || std::abs (p->getDefaultValue() - wanted) <= 1.0e-4f;
            const float playing = playedValues[(size_t) i];
            if (! defaultOk || std::abs (p->getValue() - playing) > 1.0e-4f)
                defaultFaults.add (juce::String (d.name) + ": default " + juce::String (p->getDefaultValue()) + " (wanted " + juce::String (wanted)
                                   + "), value " + juce::String (p->getValue()) + ", plays " + juce::String (playing));
        }
        record ("[2] steps: 2 for switches, continuous otherwise", stepFaults.isEmpty(), stepFaults.joinIntoString ("; "));
        record (subject.isVst2 ? "[2] parameters start at what the loaded instrument plays"
                               : "[2] default values, and parameters start at what the loaded instrument plays",
                defaultFaults.isEmpty(), defaultFaults.joinIntoString ("; "));

        // Text of a value, and the value of that text, at the ends, inside and at
        // random points of each range.
        juce::Random random (9);
        juce::StringArray textFaults;
        int conversions = 0;
        AEffect* effect = subject.isVst2 ? vst2Effect (*instance) : nullptr;
        for (const auto& d : parameterDefinitions)
        {
            auto* p = byName[d.name];
            std::vector<float> values { 0.0f, 1.0f, 0.5f, 0.25f, 0.9f };
            for (int k = 0; k < 4; ++k)
                values.push_back (random.nextFloat());
            for (float v : values)
            {
                ++conversions;
                const auto fault = subject.isVst2 ? convertVst2 (effect, p->getParameterIndex(), d, v) : convertHosted (*p, d, v);
                if (fault.isNotEmpty() && textFaults.size() < 8)
                    textFaults.add (juce::String (d.name) + " at " + juce::String (v, 4) + ": " + fault);
            }
        }
        record ("[2] text of a value and value of a text agree (" + juce::String (conversions) + " conversions)", textFaults.isEmpty(),
                textFaults.joinIntoString ("; "));
        instance.reset();
        pump (20);
    }

    // The normalised range a host sees: LV2 declares plain minimum and maximum, so its
    // host normalises linearly; VST2 and VST3 hosts see the plug-in's own (skewed) one.
    juce::NormalisableRange<float> hostRange (const ParameterDefinition& d) const
    {
        return { d.minimum, d.maximum, 0.0f, subject.isLv2 ? 1.0f : d.skew };
    }

    static AEffect* vst2Effect (juce::AudioPluginInstance& instance)
    {
        struct Finder : juce::ExtensionsVisitor
        {
            void visitVSTClient (const VSTClient& client) override { effect = static_cast<AEffect*> (client.getAEffectPtr()); }
            AEffect* effect = nullptr;
        } finder;
        instance.getExtensions (finder);
        return finder.effect;
    }

    // How far a shown number may lie from the value: half a unit of its last digit,
    // and the float's own precision.
    static float textTolerance (const juce::String& text, float value)
    {
        const int dot = text.indexOfChar ('.');
        int decimals = 0;
        if (dot >= 0)
            while (dot + 1 + decimals < text.length() && juce::CharacterFunctions::isDigit (text[dot + 1 + decimals]))
                ++decimals;
        return 0.51f * std::pow (10.0f, (float) -decimals) + 4.0e-6f * std::max (1.0f, std::abs (value));
    }

    juce::String checkShown (const ParameterDefinition& d, float normalised, const juce::String& text) const
    {
        if (d.isBool)
        {
            // Exactly half way is where hosts round either way (JUCE's LV2 host picks
            // the nearer scale point from below).
            const bool on = normalised >= 0.5f;
            const bool ok = text == (on ? "On" : "Off") || (normalised == 0.5f && text == "Off");
            return ok ? juce::String() : "shows \"" + text + "\"";
        }
        const float wanted = hostRange (d).convertFrom0to1 (normalised);
        const float shown = text.getFloatValue();
        if (text.trim().isEmpty() || std::abs (shown - wanted) > textTolerance (text, wanted))
            return "shows \"" + text + "\" for " + juce::String (wanted, 6);
        return {};
    }

    juce::String checkParsed (const ParameterDefinition& d, float normalised, float parsed, const juce::String& text) const
    {
        if (d.isBool)
            return parsed == (text == "On" ? 1.0f : 0.0f) ? juce::String() : "\"" + text + "\" reads back as " + juce::String (parsed);
        const auto range = hostRange (d);
        const float wanted = range.convertFrom0to1 (normalised);
        const float back = range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, parsed));
        if (std::abs (back - wanted) > textTolerance (text, wanted))
            return "\"" + text + "\" reads back as " + juce::String (back, 6);
        return {};
    }

    juce::String convertHosted (juce::AudioProcessorParameter& p, const ParameterDefinition& d, float v)
    {
        const auto text = p.getText (v, 1024);
        if (auto fault = checkShown (d, v, text); fault.isNotEmpty())
            return fault;
        const float parsed = p.getValueForText (text);
        if (auto fault = checkParsed (d, v, parsed, text); fault.isNotEmpty())
            return fault;
        const auto again = p.getText (parsed, 1024);
        return again == text ? juce::String() : "text \"" + text + "\" becomes \"" + again + "\" after a round trip";
    }

    juce::String convertVst2 (AEffect* effect, int vstIndex, const ParameterDefinition& d, float v)
    {
        if (effect == nullptr)
            return "no AEffect";
        effect->setParameter (effect, vstIndex, v);
        char display[256] = {};
        effect->dispatcher (effect, effGetParamDisplay, vstIndex, 0, display, 0.0f);
        const auto text = juce::String::fromUTF8 (display);
        if (auto fault = checkShown (d, v, text); fault.isNotEmpty())
            return fault;
        effect->setParameter (effect, vstIndex, d.isBool ? (v >= 0.5f ? 0.0f : 1.0f) : 1.0f - v); // move away first
        const auto accepted = effect->dispatcher (effect, effString2Parameter, vstIndex, 0, display, 0.0f);
        const float parsed = effect->getParameter (effect, vstIndex);
        if (accepted == 0)
            return "effString2Parameter refused \"" + text + "\"";
        return checkParsed (d, v, parsed, text);
    }

    //==========================================================================
    void processing()
    {
        auto instance = openWithDemo ("[3] processing", 44100.0, 512);
        if (instance == nullptr)
            return;
        // Every rate and block size, prepared the ordinary way (release, prepare).
        double totalSeconds = 0;
        for (double rate : hostRates)
            for (int blockSize : { 1, 64, 512, 1024, 8192 })
            {
                instance->releaseResources();
                prepare (*instance, rate, blockSize);
                const int samples = std::max (4 * blockSize, 6000);
                NotePlayer notes ((int) rate + blockSize, 700);
                const auto start = std::chrono::steady_clock::now();
                const auto h = renderWithNotes (*instance, notes, blockSize, samples / blockSize);
                totalSeconds += secondsSince (start);
                record ("[3] " + juce::String ((int) rate) + " Hz, blocks of " + juce::String (blockSize) + ", notes: no NaN, inf or subnormal on 32 outputs",
                        h.clean() && h.mainPeak > 0.001f && h.peak < 16.0f, h.describe());
            }
        info ("rates x block sizes rendered in " + ms (totalSeconds));

        auxBuses (*instance);
        rateChangeWithoutRelease (*instance);
        largerBlock (*instance);
        instance.reset();
        pump (20);

        filterAtEveryRate();
    }

    // The held tone, its note and controller 74 (brightness) at `brightness` from the
    // first sample (none for -1), for 0.3 s, then released for 0.15 s: the health of
    // all of it, and the main pair's peak over the second half of the held part, when
    // a filter at 20 Hz has settled to 1e-4 of where it started.
    struct HeldTone
    {
        Health all;
        float settledPeak = 0.0f;
    };

    static HeldTone playHeldTone (juce::AudioPluginInstance& instance, double rate, int brightness)
    {
        constexpr int blockSize = 512;
        const int heldBlocks = (int) std::ceil (0.3 * rate / blockSize), releasedBlocks = (int) std::ceil (0.15 * rate / blockSize);
        const int outputs = instance.getTotalNumOutputChannels();
        juce::AudioBuffer<float> buffer (std::max ({ 1, instance.getTotalNumInputChannels(), outputs }), blockSize);
        juce::MidiBuffer midi;
        HeldTone tone;
        // One empty block first: it takes what a load (LV2 loads again at every
        // prepare) left queued, the controller resets with all notes off among them.
        for (int block = -1; block < heldBlocks + releasedBlocks; ++block)
        {
            buffer.clear();
            midi.clear();
            if (block == 0)
            {
                if (brightness >= 0)
                    midi.addEvent (juce::MidiMessage::controllerEvent (1, 74, brightness), 0);
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127), 0);
            }
            if (block == heldBlocks)
                midi.addEvent (juce::MidiMessage::noteOff (1, 60), 0);
            instance.processBlock (buffer, midi);
            tone.all.scan (buffer, outputs, blockSize);
            if (block >= heldBlocks / 2 && block < heldBlocks)
                for (int c = 0; c < std::min (2, buffer.getNumChannels()); ++c)
                    tone.settledPeak = std::max (tone.settledPeak, buffer.getMagnitude (c, 0, blockSize));
        }
        return tone;
    }

    // Controller 74 (brightness) in a block of its own.
    static void setBrightness (juce::AudioPluginInstance& instance, int brightness)
    {
        juce::AudioBuffer<float> buffer (std::max ({ 1, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels() }), 512);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 74, brightness), 0);
        instance.processBlock (buffer, midi);
    }

    // The main filter at the ends of its range at every rate, low-pass and high-pass,
    // set by controller 74: 0 puts the cutoff at 20 Hz, 127 at 20 kHz (above the
    // Nyquist frequency at 22.05 and 32 kHz, where the filter has to keep its corner
    // below it). The controller comes before the rate changes, so the filter has to
    // follow the rate (and an LV2 host, which makes a new instance at every prepare,
    // restores it with the state), and again at the new rate. The 440 Hz tone stays
    // clean and no louder than unfiltered (a filter that blows up comes out far
    // louder, or not a number), passes where the filter passes it (low-pass at 20 kHz,
    // high-pass at 20 Hz: within 3 dB) and falls silent where it stops it (low-pass at
    // 20 Hz, high-pass at 20 kHz: -20 dB and more).
    void filterAtEveryRate()
    {
        std::map<double, float> unfilteredPeak;
        struct Setting
        {
            const char* name;
            int brightness;
            bool passes;
        };
        const struct
        {
            const char* name;
            juce::File instrument;
            std::vector<Setting> settings;
        } filters[] = {
            { "no filter", fixtures.unfiltered, { { "", -1, true } } },
            { "low-pass", fixtures.lowPass, { { "at 20 Hz", 0, false }, { "at 20 kHz", 127, true } } },
            { "high-pass", fixtures.highPass, { { "at 20 Hz", 0, true }, { "at 20 kHz", 127, false } } },
        };
        for (const auto& filter : filters)
        {
            const auto placed = fillLibrary (subject.library, { filter.instrument });
            juce::String error;
            auto instance = open (44100.0, 512, error);
            const auto check = juce::String ("[3] main filter, ") + filter.name;
            if (instance == nullptr)
            {
                record (check, false, "no instance: " + error);
                continue;
            }
            if (! waitForInstrument (*instance, placed[0]))
            {
                record (check, false, "the instrument never loaded");
                continue;
            }
            for (double rate : hostRates)
            {
                juce::StringArray faults, levels;
                Health all;
                for (const auto& setting : filter.settings)
                {
                    if (setting.brightness >= 0)
                        setBrightness (*instance, setting.brightness);
                    instance->releaseResources();
                    prepare (*instance, rate, 512);
                    const auto tone = playHeldTone (*instance, rate, setting.brightness);
                    all.merge (tone.all);
                    if (setting.brightness < 0)
                    {
                        unfilteredPeak[rate] = tone.settledPeak;
                        if (tone.settledPeak < 0.05f)
                            faults.add ("the tone does not sound");
                        continue;
                    }
                    const float reference = unfilteredPeak[rate];
                    const float gainDb = juce::Decibels::gainToDecibels (tone.settledPeak / std::max (reference, 1.0e-9f), -200.0f);
                    levels.add (juce::String (setting.name) + " " + juce::String (gainDb, 1) + " dB");
                    if (tone.all.mainPeak > 1.5f * reference)
                        faults.add (juce::String (setting.name) + ": peak " + juce::String (tone.all.mainPeak, 3) + " against " + juce::String (reference, 3) + " unfiltered");
                    if (setting.passes ? gainDb < -3.0f : gainDb > -20.0f)
                        faults.add (juce::String (setting.name) + (setting.passes ? ": the tone does not pass" : ": the tone is not stopped"));
                }
                const bool filtered = filter.settings.size() > 1;
                record (check + " at " + juce::String ((int) rate) + " Hz"
                            + (filtered ? ", cutoff at 20 Hz and 20 kHz: clean, bounded, passing and stopping the tone" : ": clean, the tone sounds"),
                        all.clean() && faults.isEmpty(),
                        (faults.isEmpty() ? juce::String() : faults.joinIntoString ("; ") + "; ") + levels.joinIntoString (", ") + (levels.isEmpty() ? "" : "; ") + all.describe());
            }
            instance.reset();
            pump (20);
        }
        mixed = fillLibrary (subject.library, { fixtures.demo, fixtures.streaming, fixtures.groups });
    }

    // The aux buses disabled and enabled again through the hosting API, then blocks
    // rendered with the layout the host now has.
    void auxBuses (juce::AudioPluginInstance& instance)
    {
        struct Case { const char* name; std::function<bool (int)> enabled; int channels; };
        const Case cases[] = {
            { "[3] aux buses disabled: renders on the main pair", [] (int bus) { return bus == 0; }, 2 },
            { "[3] \"Aux 3\" disabled, the rest enabled", [] (int bus) { return bus != 3; }, 30 },
            { "[3] all aux buses enabled again", [] (int) { return true; }, 32 },
        };
        // JUCE's VST2 host cannot change the layout of a plug-in with more than one
        // bus (VST 2.4 has pins, not buses), and its LV2 host keeps the ports the
        // bundle declares: there the request is refused by the host, and the plug-in
        // must go on rendering on all its outputs.
        const bool hostCanChange = ! subject.isVst2 && ! subject.isLv2;
        if (! hostCanChange)
            info ("aux buses: JUCE's " + subject.label + " host cannot change the bus layout; checked that the refused request leaves 32 outputs rendering");
        for (const auto& c : cases)
        {
            auto layout = instance.getBusesLayout();
            for (int bus = 0; bus < layout.outputBuses.size(); ++bus)
                layout.outputBuses.getReference (bus) = c.enabled (bus) ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();
            instance.releaseResources();
            const bool accepted = instance.setBusesLayout (layout);
            prepare (instance, 44100.0, 512);
            NotePlayer notes (5, 600);
            const auto h = renderWithNotes (instance, notes, 512, 12);
            const int channels = instance.getTotalNumOutputChannels();
            juce::String why;
            why << (accepted ? "accepted" : "refused") << ", " << channels << " output channels; " << h.describe();
            if (hostCanChange)
                record (c.name, accepted && channels == c.channels && h.clean() && h.mainPeak > 0.001f, why);
            else
                record (juce::String (c.name).replace ("[3] ", "[3] host refuses the layout: ") + "; all 32 outputs keep rendering",
                        (! accepted || c.channels == 32) && channels == 32 && h.clean() && h.mainPeak > 0.001f, why);
        }
    }

    // prepareToPlay at another rate while notes sound, without releaseResources first.
    void rateChangeWithoutRelease (juce::AudioPluginInstance& instance)
    {
        prepare (instance, 44100.0, 512);
        NotePlayer notes (11, 500);
        Health all = renderWithNotes (instance, notes, 512, 20);
        bool soundsAfterEach = true;
        for (double rate : { 96000.0, 48000.0, 44100.0 })
        {
            prepare (instance, rate, 512);
            const auto h = renderWithNotes (instance, notes, 512, 30);
            soundsAfterEach = soundsAfterEach && h.mainPeak > 0.001f;
            all.merge (h);
        }
        record ("[3] rate changes without releaseResources while notes play (44.1 > 96 > 48 > 44.1 kHz)",
                all.clean() && soundsAfterEach && all.peak < 16.0f, all.describe() + (soundsAfterEach ? "" : "; silent after a change"));
    }

    // Blocks larger than the prepared size, in buffers with guard samples after each
    // channel's end: nothing may be written there. A VST3 host never does this (the
    // format fixes the largest block at set-up, and JUCE's VST3 host sizes its own
    // buffers by it), so VST3 is not asked.
    void largerBlock (juce::AudioPluginInstance& instance)
    {
        if (! subject.isVst2 && ! subject.isLv2)
            return info ("block larger than prepared: not asked of VST3 (the format fixes the largest block at set-up)");
        instance.releaseResources();
        prepare (instance, 44100.0, 256);
        NotePlayer notes (12, 400);
        Health health;
        bool guardsIntact = true;
        constexpr int guard = 64;
        constexpr float guardValue = 1234.5f;
        const int channels = instance.getTotalNumOutputChannels();
        for (int size : { 257, 1024, 4096, 256, 4096 })
        {
            std::vector<std::vector<float>> storage ((size_t) channels, std::vector<float> ((size_t) (size + guard), guardValue));
            std::vector<float*> pointers;
            for (auto& channel : storage)
                pointers.push_back (channel.data());
            juce::AudioBuffer<float> buffer (pointers.data(), channels, size);
            buffer.clear();
            juce::MidiBuffer midi;
            notes.fill (midi, size);
            instance.processBlock (buffer, midi);
            health.scan (buffer, channels, size);
            for (auto& channel : storage)
                for (int i = size; i < size + guard; ++i)
                    guardsIntact = guardsIntact && channel[(size_t) i] == guardValue;
        }
        const auto after = renderWithNotes (instance, notes, 256, 8);
        record ("[3] blocks of up to 4096 samples when 256 were prepared: nothing written past the buffers",
                guardsIntact && health.clean() && health.mainPeak > 0.001f && after.clean(),
                juce::String (guardsIntact ? "" : "guard samples overwritten; ") + health.describe());
    }

    //==========================================================================
    void stress()
    {
        auto instance = openWithDemo ("[4] stress", 44100.0, 512);
        if (instance == nullptr)
            return;
        auto params = ownParameters (*instance);

        // Automation: sub-blocks of 32 samples with 1 to 3 parameters set between them,
        // among them the ends of their ranges.
        {
            juce::Random random (21);
            NotePlayer notes (22, 300);
            int changes = 0;
            const auto h = renderWithNotes (*instance, notes, 32, 1500, [&] (int) {
                for (int k = 1 + random.nextInt (3); --k >= 0; ++changes)
                {
                    const float value = random.nextInt (5) == 0 ? (float) random.nextInt (2) : random.nextFloat();
                    params[(size_t) random.nextInt ((int) params.size())]->setValue (value);
                }
            });
            record ("[4] automation in 32-sample sub-blocks (" + juce::String (changes) + " random changes over 1500 sub-blocks)",
                    h.clean() && h.peak < 64.0f, h.describe());
            resetParameters (params);
        }

        // 500 blocks of 32 samples on an audio thread (paced at about real time) while
        // the message thread sets parameters the way a host's generic editor does.
        {
            std::atomic<bool> done { false };
            Health h;
            std::thread audio ([&] {
                NotePlayer notes (31, 300);
                h = renderWithNotes (*instance, notes, 32, 500, [] (int) { std::this_thread::sleep_for (std::chrono::microseconds (600)); });
                done = true;
            });
            juce::Random random (32);
            int changes = 0;
            while (! done.load())
            {
                auto* p = params[(size_t) random.nextInt ((int) params.size())];
                p->beginChangeGesture();
                p->setValueNotifyingHost (random.nextFloat());
                p->endChangeGesture();
                ++changes;
                pump (1);
            }
            audio.join();
            record ("[4] parameters set from the message thread while an audio thread renders 500 blocks of 32 (" + juce::String (changes) + " changes)",
                    h.clean() && h.samples == 500 * 32 && changes > 20 && h.peak < 64.0f, h.describe());
            resetParameters (params);
        }

        programChanges (*instance);
        instance.reset();
        pump (20);
    }

    static void resetParameters (const std::vector<juce::AudioProcessorParameter*>& params)
    {
        for (auto* p : params)
            p->setValue (p->getDefaultValue());
    }

    // Random program changes from the message thread while an audio thread renders
    // with notes; then the state saved before is restored. The library's instruments
    // are the programs. LV2 programs are the presets a bundle lists when it is built,
    // so an LV2 host has no run-time program list to switch.
    void programChanges (juce::AudioPluginInstance& instance)
    {
        if (subject.isLv2)
            return info ("program changes: not asked of LV2 (its programs are the presets listed in the bundle when it is built; the library is found at run time)");
        const int programs = instance.getNumPrograms();
        if (programs != 3)
            return record ("[4] random program changes while rendering", false, juce::String (programs) + " programs for 3 instruments");
        instance.releaseResources();
        prepare (instance, 44100.0, 256);
        juce::MemoryBlock saved;
        instance.getStateInformation (saved);
        const auto savedOwn = parseOwnState (saved, subject.library);

        std::atomic<bool> stop { false };
        std::atomic<int> blocks { 0 };
        Health h;
        std::thread audio ([&] {
            NotePlayer notes (41, 900);
            while (! stop.load())
            {
                h.merge (renderWithNotes (instance, notes, 256, 1));
                ++blocks;
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
            }
        });
        juce::Random random (42);
        juce::StringArray sequence;
        int last = 0;
        for (int change = 0; change < 12; ++change)
        {
            last = random.nextInt (programs);
            instance.setCurrentProgram (last);
            sequence.add (juce::String (last));
            pump (10 + random.nextInt (140));
        }
        const bool settled = waitForInstrument (instance, mixed[last]) && instance.getCurrentProgram() == last;
        // The notes stop before the restore: a played note may itself write a setting
        // (an LFO depth that follows velocity), which the comparison would take for a
        // restore that failed.
        stop = true;
        audio.join();
        instance.setStateInformation (saved.getData(), (int) saved.getSize());
        // The host hears of the program with the load's completion, which may come a
        // moment after the state is in place.
        const bool restored = waitFor ([&] { return ownState (instance, subject.library).block == savedOwn.block && instance.getCurrentProgram() == 0; }, 20000);
        const int programAfter = instance.getCurrentProgram();
        record ("[4] random program changes while rendering (" + sequence.joinIntoString (" ") + "), the last one loaded",
                settled && h.clean() && blocks.load() > 20, h.describe() + ", " + juce::String (blocks.load()) + " blocks" + (settled ? "" : "; the last program never loaded"));
        record ("[4] the state saved before the changes restores instrument, settings and program", restored && programAfter == 0 && savedOwn.groups > 0,
                restored ? "program " + juce::String (programAfter) : compare (savedOwn, ownState (instance, subject.library)).describe());
    }

    //==========================================================================
    // Save, disturb the settings (every parameter set at random, a keyswitch that
    // moves the active group), restore: the instrument and group settings come back
    // and a second save is byte-identical to the first. The parameters' own values
    // are not part of the plug-in's state, so it is the settings that are compared;
    // the host's whole saved state must match too (an LV2 host keeps the parameter
    // values in it and sets them again on restore).
    void state()
    {
        const auto placed = fillLibrary (subject.library, { fixtures.groups });
        juce::String error;
        auto instance = open (44100.0, 256, error);
        if (instance == nullptr)
            return record ("[5] state", false, "no instance: " + error);
        if (! waitForInstrument (*instance, placed[0]))
            return record ("[5] state", false, "the groups instrument never loaded");
        NotePlayer notes (51, 800);
        renderWithNotes (*instance, notes, 256, 4);
        juce::MemoryBlock first;
        instance->getStateInformation (first);
        const auto firstOwn = parseOwnState (first, subject.library);

        // Disturb.
        juce::Random random (52);
        for (auto* p : ownParameters (*instance))
            p->setValue (random.nextFloat());
        juce::MidiBuffer keyswitch;
        keyswitch.addEvent (juce::MidiMessage::noteOn (1, 26, (juce::uint8) 100), 0);
        keyswitch.addEvent (juce::MidiMessage::noteOff (1, 26), 10);
        juce::AudioBuffer<float> buffer (instance->getTotalNumOutputChannels(), 256);
        instance->processBlock (buffer, keyswitch);
        renderWithNotes (*instance, notes, 256, 2);
        pump (50);
        const auto disturbed = ownState (*instance, subject.library);
        const auto changed = compare (firstOwn, disturbed);
        record ("[5] randomised parameters and a keyswitch change instrument and group settings",
                changed.instrument && changed.groups, changed.describe());

        // Restore, while the host keeps processing.
        instance->setStateInformation (first.getData(), (int) first.getSize());
        const bool back = waitFor ([&] {
            renderWithNotes (*instance, notes, 256, 1);
            return ownState (*instance, subject.library).block == firstOwn.block;
        }, 20000);
        pump (50);
        renderWithNotes (*instance, notes, 256, 2);
        juce::MemoryBlock second;
        instance->getStateInformation (second);
        const auto secondOwn = parseOwnState (second, subject.library);
        record ("[5] restore brings the instrument and group settings back", back && firstOwn.groups == 3,
                compare (firstOwn, secondOwn).describe());
        juce::String why;
        if (second != first)
        {
            why << "host state " << (int) first.getSize() << " and " << (int) second.getSize() << " bytes";
            for (size_t i = 0; i < std::min (first.getSize(), second.getSize()); ++i)
                if (first[i] != second[i])
                {
                    why << ", first difference at byte " << (int) i;
                    break;
                }
        }
        record ("[5] a second save is byte-identical to the first", second == first && firstOwn.block.getSize() > 0, why);
        instance.reset();
        pump (20);
    }

    //==========================================================================
    void realTime()
    {
        const auto placed = fillLibrary (subject.library, { fixtures.streaming });
        juce::String error;
        auto instance = open (44100.0, 256, error);
        if (instance == nullptr)
            return record ("[6] no allocation on the audio thread", false, "no instance: " + error);
        if (! waitForInstrument (*instance, placed[0]))
            return record ("[6] no allocation on the audio thread", false, "the streaming instrument never loaded");

        // Positive control: restoring and saving a state allocate inside the plug-in
        // (copies of the state, a loader job, the saved block; an LV2 host hands the
        // restore to the plug-in later, the save at once); the counter must see calls
        // from the plug-in's own binary, else it could not see them in processBlock
        // either.
        juce::MemoryBlock saved;
        instance->getStateInformation (saved);
        const auto control = countAllocationsDuring (subject.binary, [&] {
            instance->setStateInformation (saved.getData(), (int) saved.getSize());
            juce::MemoryBlock again;
            instance->getStateInformation (again);
        });
        pump (100);
        record ("[6] the allocation counter sees the plug-in's own allocations (a state restore and save)",
                control.fromModule > 0,
                juce::String (control.operatorNew) + " new, " + juce::String (control.mallocFamily) + " malloc, " + juce::String (control.fromModule)
                    + " from " + subject.binary.getFileName() + ": " + control.callers.joinIntoString (", "));
        info ("positive control: " + juce::String (control.operatorNew) + " operator new, " + juce::String (control.mallocFamily) + " malloc-family calls during a state restore and save, "
              + juce::String (control.fromModule) + " of the first " + juce::String (maxRecordedCallers) + " from code in the plug-in's binary");

        // Warm up (the host's own MIDI and bus buffers grow on first use), then count
        // across many blocks with notes starting, held (streaming) and ending, paced at
        // about real time so the engine thread streams meanwhile.
        const int outputs = instance->getTotalNumOutputChannels();
        juce::AudioBuffer<float> buffer (outputs, 256);
        juce::MidiBuffer midi;
        midi.ensureSize (4096);
        NotePlayer notes (61, 2000);
        Health h, late;
        int blocksRendered = 0;
        auto block = [&] (bool count) {
            buffer.clear();
            midi.clear();
            notes.fill (midi, 256);
            // One note (below the player's range) is held throughout: it plays far past
            // its preload, so it sounds only if the engine thread streams.
            if (blocksRendered++ == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, 30, (juce::uint8) 100), 0);
            if (count)
            {
                countAllocations = true;
                instance->processBlock (buffer, midi);
                countAllocations = false;
            }
            else
                instance->processBlock (buffer, midi);
            h.scan (buffer, outputs, 256);
            if (blocksRendered > 540)
                late.scan (buffer, outputs, 256);
        };
        for (int i = 0; i < 40; ++i)
            block (false);
        constexpr int counted = 600;
        const auto total = countAllocationsDuring (subject.binary, [&] {
            countAllocations = false;
            for (int i = 0; i < counted; ++i)
            {
                block (true);
                std::this_thread::sleep_for (std::chrono::milliseconds (4));
            }
        });
        const bool none = total.operatorNew == 0 && total.mallocFamily == 0 && total.frees == 0;
        record ("[6] no allocation on the audio thread in " + juce::String (counted) + " blocks of a streaming instrument with notes",
                none && h.clean() && h.mainPeak > 0.001f && late.mainPeak > 0.01f,
                juce::String (total.operatorNew) + " new, " + juce::String (total.mallocFamily) + " malloc, " + juce::String (total.frees) + " free: "
                    + total.callers.joinIntoString (", ") + "; " + h.describe() + "; peak of the last 100 blocks " + juce::String (late.mainPeak));
        instance.reset();
        pump (20);
    }
};
} // namespace

void run (const Subject& subject, const Recorder& record)
{
    Suite (subject, record).run();
}
} // namespace hostvalidation
