// Writes the seed corpora of the fuzz targets, made with the project's own writers
// (format/), test fixtures (tests/engine/FileFixtures.h), the example and
// default layouts with the built-in pictures, and a real processor's saved states:
//   make_seeds <folder>   → <folder>/wav, <folder>/kse, <folder>/kse_external,
//                           <folder>/layout, <folder>/state, <folder>/sfz, <folder>/sf2
// The seeds are small, valid or nearly valid files covering each format variant the
// readers know, so the fuzzer starts from every branch instead of from "KSE " alone.
#include "../tests/engine/FileFixtures.h"
#include "KseWriter.h"
#include "StateFixture.h"
#include "WavWriter.h"

#include <JuceHeader.h>

#include "CKSH.h"
#include "Sf2Builder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string separator = "\n--HW-WAV--\n";

void save (const fs::path& folder, const std::string& name, const Bytes& bytes)
{
    fs::create_directories (folder);
    fixtures::writeFile ((folder / name).string(), bytes);
}

std::vector<float> tone (int frames, int channels)
{
    std::vector<float> v ((size_t) frames * (size_t) channels);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = 0.5f * std::sin ((float) i * 0.1f);
    return v;
}

std::vector<Bytes> wavSeeds()
{
    std::vector<Bytes> seeds;
    kse::WavExtras loops;
    kse::WavSampler sampler;
    sampler.midiUnityNote = 64;
    sampler.loops.push_back ({ 0, 0, 4, 20, 0, 0 });
    loops.sampler = sampler;
    loops.cuePoints = std::vector<kse::WavCuePoint> { { 1, 4, "data", 0, 0, 4 } };
    loops.instrument = kse::WavInstrument {};
    for (int bits : { 8, 16, 24, 32 })
        for (int channels : { 1, 2 })
        {
            seeds.push_back (kse::encodeWav (tone (24, channels), channels, 44100, { bits, false }));
            seeds.push_back (kse::encodeWav (tone (24, channels), channels, 48000, { bits, false }, loops));
        }
    seeds.push_back (kse::encodeWav (tone (16, 1), 1, 44100, { 32, true }));

    // Layouts only a chunk builder makes: data before fmt, an odd chunk without its
    // pad, a size past the end, an unknown chunk, a cut file.
    const auto fmt = kse::fmtPayload (1, 1, 44100, 16);
    const auto pcm = kse::pcmBytes (tone (9, 1), { 16, false });
    seeds.push_back (kse::RiffBuilder().chunk ("data", pcm).chunk ("fmt ", fmt).build());
    seeds.push_back (kse::RiffBuilder().chunk ("fmt ", fmt).chunk ("LIST", { 1, 2, 3 }, { std::nullopt, false }).chunk ("data", pcm).build());
    seeds.push_back (kse::RiffBuilder().chunk ("fmt ", fmt).chunk ("data", pcm, { 0x7FFFFFF0u, true }).build());
    seeds.push_back (fixtures::wavBytes ({ { "fmt ", fixtures::fmtPayload (2, 24) },
                                          { "smpl", fixtures::smplPayload (60, { { 2, 6 }, { 1, 3 } }) },
                                          { "data", fixtures::pcmPayload (24, { 1, -1, 1000, -1000, 70000, -70000, 5, 6 }) } }));
    auto cut = kse::encodeWav (tone (40, 2), 2, 44100, { 16, false }, loops);
    cut.resize (cut.size() - 37);
    seeds.push_back (cut);
    return seeds;
}

fixtures::KseSpec instrumentSpec (bool embedded, bool streaming, bool sixteenBit)
{
    fixtures::KseSpec plan;
    plan.embedded = embedded;
    plan.record = fixtures::smallRecord (streaming, sixteenBit, 64, 2);
    plan.ignored = { "one", "two" };
    plan.picture = { 0x89, 'P', 'N', 'G' };
    fixtures::GroupSpec first, second;
    first.name = "Sustain";
    first.record = fixtures::groupRecord (1);
    second.name = "Release";
    for (int z = 0; z < 3; ++z)
    {
        fixtures::ZoneSpec zone;
        zone.path = embedded ? "sample" + std::to_string (z % 2) + ".wav" : "s.wav";
        zone.record = fixtures::zoneRecord (z * 40, z * 40 + 39);
        zone.record.loopMode = z == 1 ? KLoopMode::Loop : KLoopMode::None;
        zone.record.loopStart = 3;
        zone.record.loopCrossfade = z == 2 ? 1 : 0;
        zone.block.format = sixteenBit ? 2 : 4;
        zone.block.channels = 1 + z % 2;
        for (int i = 0; i < 20 * zone.block.channels; ++i)
        {
            zone.block.int16Samples.push_back ((int16_t) (i * 1000));
            zone.block.floatSamples.push_back ((float) i / 40.0f);
        }
        (z == 2 ? second : first).zones.push_back (zone);
    }
    plan.groups = { first, second };
    return plan;
}

std::vector<Bytes> kseSeeds()
{
    std::vector<Bytes> seeds;
    for (int mode = 0; mode < 4; ++mode)
        seeds.push_back (fixtures::buildKse (instrumentSpec (true, (mode & 1) != 0, (mode & 2) != 0)));
    seeds.push_back (fixtures::buildKse (instrumentSpec (false, true, true)));

    // One from the instrument writer, with a float block.
    kse::KseInstrumentSpec plan;
    plan.embedded = true;
    plan.record = kse::defaultInstrumentRecord();
    plan.record.storedPreloadFrames = plan.record.preloadFrames = 64;
    plan.record.storedPolyphony = plan.record.polyphony = 2;
    plan.record.storedSixteenBit = plan.record.sixteenBit = 0;
    kse::GroupSpec group;
    group.record = kse::defaultGroupRecord();
    group.name = "Main";
    kse::ZoneSpec zone;
    zone.record = kse::defaultZoneRecord (12);
    zone.samplePath = "tone";
    zone.sample = kse::SampleData { tone (12, 2), 2, 44100 };
    group.zones = { zone, zone };
    plan.groups = { group };
    seeds.push_back (kse::encodeKse (plan));
    return seeds;
}

std::vector<Bytes> externalSeeds (const std::vector<Bytes>& wavs)
{
    std::vector<Bytes> seeds;
    for (int mode = 0; mode < 4; ++mode)
    {
        auto seed = fixtures::buildKse (instrumentSpec (false, (mode & 1) != 0, (mode & 2) != 0));
        seed.insert (seed.end(), separator.begin(), separator.end());
        const Bytes& wav = wavs[(size_t) (mode * 5) % wavs.size()];
        seed.insert (seed.end(), wav.begin(), wav.end());
        seeds.push_back (std::move (seed));
    }
    return seeds;
}

// Layouts ----------------------------------------------------------------------------
const std::string imageSeparator = "\n--HW-IMAGE--\n";

Bytes fileBytes (const std::string& relative)
{
    juce::MemoryBlock block;
    juce::File (juce::String (HW_SOURCE_ROOT) + "/" + relative).loadFileAsData (block);
    if (block.getSize() == 0)
        std::fprintf (stderr, "make_seeds: cannot read %s\n", relative.c_str());
    const auto* p = static_cast<const uint8_t*> (block.getData());
    return Bytes (p, p + block.getSize());
}

Bytes textBytes (const juce::String& text)
{
    const char* utf8 = text.toRawUTF8();
    return Bytes (utf8, utf8 + std::strlen (utf8));
}

Bytes withPicture (Bytes layout, const Bytes& picture)
{
    layout.insert (layout.end(), imageSeparator.begin(), imageSeparator.end());
    layout.insert (layout.end(), picture.begin(), picture.end());
    return layout;
}

Bytes encodeImage (juce::ImageFileFormat& format, int width, int height)
{
    juce::Image image (juce::Image::ARGB, width, height, true);
    {
        juce::Graphics g (image);
        g.setGradientFill (juce::ColourGradient (juce::Colours::orange, 0, 0, juce::Colours::transparentBlack, (float) width, (float) height, false));
        g.fillAll();
    }
    juce::MemoryOutputStream out;
    format.writeImageToStream (image, out);
    const auto* p = static_cast<const uint8_t*> (out.getData());
    return Bytes (p, p + out.getDataSize());
}

// A 2 x 1 GIF (JUCE writes none): header, a two-colour table, one image descriptor,
// LZW data, trailer.
const Bytes tinyGif = { 'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0,
                        0xff, 0, 0, 0, 0, 0xff,
                        0x2c, 0, 0, 0, 0, 2, 0, 1, 0, 0,
                        2, 2, 0x44, 0x01, 0, 0x3b };

juce::String base64 (const Bytes& bytes)
{
    return juce::MemoryBlock (bytes.data(), bytes.size()).toBase64Encoding();
}

std::vector<Bytes> layoutSeeds()
{
    juce::PNGImageFormat png;
    juce::JPEGImageFormat jpeg;
    const auto pngBytes = encodeImage (png, 24, 16);
    const auto jpegBytes = encodeImage (jpeg, 16, 24);

    std::vector<Bytes> seeds;
    // The example layout without its largest picture (a 2x film strip of 350 KB):
    // inputs of half a megabyte would cut the fuzzer to a run a second, and the
    // controls that used it fall back to the built-in artwork, a path worth covering.
    const auto example = fileBytes ("examples/showcase-layout.xml");
    std::string text (example.begin(), example.end());
    const auto first = text.find ("<1 "), end = text.find ("</1>");
    if (first != std::string::npos && end != std::string::npos && end > first)
        text.erase (first, end + 4 - first);
    seeds.push_back (Bytes (text.begin(), text.end()));
    const auto defaultLayout = textBytes (KInstrument::defaultLayoutXml());
    seeds.push_back (withPicture (defaultLayout, fileBytes ("gui/pictures/panel.png")));
    seeds.push_back (withPicture (defaultLayout, jpegBytes));
    seeds.push_back (withPicture (defaultLayout, tinyGif));

    // Every kind of control, each with its own picture (PNG, JPEG, GIF), colours and
    // bindings, and one image that is broken.
    const juce::String every = "<?xml version=\"1.0\"?>\n"
        "<player width=\"300\" height=\"200\" 2x=\"0\" website=\"https://example.org\">\n"
        "<images><1>" + base64 (pngBytes) + "</1><2 2x=\"1\">" + base64 (jpegBytes) + "</2><3>" + base64 (tinyGif)
        + "</3><4>12.notbase64</4></images>\n"
        "<Label x=\"1\" y=\"2\" width=\"90\" height=\"20\" 2=\"1\" 104=\"ff102030\">Name</Label>\n"
        "<knob x=\"10\" y=\"30\" width=\"40\" height=\"40\" 1=\"1\" 2=\"3\" 9=\"3\"/>\n"
        "<Combo x=\"60\" y=\"30\" width=\"80\" height=\"20\" 2=\"101\"/>\n"
        "<Button x=\"150\" y=\"30\" width=\"30\" height=\"20\" 1=\"2\" 2=\"-5\" 10=\"60\"/>\n"
        "<fader x=\"190\" y=\"30\" width=\"20\" height=\"90\" 1=\"3\" 2=\"7\"/>\n"
        "<meter x=\"220\" y=\"30\" width=\"10\" height=\"90\" 2=\"0\"/>\n"
        "<vu x=\"240\" y=\"30\" width=\"50\" height=\"50\" 2=\"1\"/>\n"
        "<keyboard x=\"0\" y=\"130\" width=\"300\" height=\"70\" 2=\"36,96\"/>\n"
        "</player>\n";
    seeds.push_back (textBytes (every));
    // All images broken: every control falls back to the built-in artwork.
    seeds.push_back (textBytes ("<player width=\"120\" height=\"80\"><images><1>99999.abc</1><2>8.AAAAAAAAAAAA</2></images>"
                                "<knob x=\"0\" y=\"0\" width=\"40\" height=\"40\" 1=\"1\"/><fader 1=\"2\"/></player>"));
    return seeds;
}

// States -----------------------------------------------------------------------------
// States saved by a real processor with the fixture instrument loaded, their path
// replaced by the fixture's bare name (the state target's convention), and a few
// edits of the saved block: other groups active and current, a cut block.
std::vector<Bytes> stateSeeds (const fs::path& scratch)
{
    fs::create_directories (scratch);
    const auto folder = fs::absolute (scratch).string();
    if (!fuzz::writeStateFixture (folder))
        return {};
    setenv ("HOME", folder.c_str(), 1);

    juce::ScopedJuceInitialiser_GUI gui;
    std::vector<Bytes> seeds;
    {
        CKSH processor;
        processor.showLoadFailure = [] (const juce::String& message) { std::fprintf (stderr, "make_seeds: %s\n", message.toRawUTF8()); };
        processor.prepareToPlay (44100.0, 256);
        processor.loadInstrument (-1, juce::String (folder) + "/" + fuzz::stateFixtureName(), {}, false);
        if (!processor.waitForLoads (60000) || !processor.loadSucceeded.load())
            return {};

        const auto saveState = [&] {
            juce::MemoryBlock block;
            processor.getStateInformation (block);
            const auto* bytes = static_cast<const uint8_t*> (block.getData());
            const auto* nul = static_cast<const uint8_t*> (std::memchr (bytes, 0, block.getSize()));
            const std::string name = fuzz::stateFixtureName();
            Bytes seed (name.begin(), name.end());
            seed.insert (seed.end(), nul, bytes + block.getSize());
            return seed;
        };
        seeds.push_back (saveState());

        // Playing settings changed the way the host changes them.
        for (auto* parameter : processor.getParameters())
            parameter->setValueNotifyingHost (0.7f);
        processor.waitForLoads (1000);
        seeds.push_back (saveState());

        // Controllers learned onto settings: the trailing learn section (state
        // version 2), and one of a newer version.
        processor.midiLearn.assign (7, CMidiLearn::targetIndexOf (kse::findField (kse::instrumentRecordFields(), "gainDb")));
        processor.midiLearn.assign (21, CMidiLearn::targetIndexOf (kse::findField (kse::instrumentRecordFields(), "fixedVelocity")));
        seeds.push_back (saveState());
        auto newer = seeds.back();
        const uint32_t nextVersion = CMidiLearn::stateVersion + 1;
        std::memcpy (newer.data() + newer.size() - CMidiLearn::sectionHeaderBytes - 2 * CMidiLearn::entryBytes + 4, &nextVersion, 4);
        seeds.push_back (newer);
        // A group setting learned too: the group section after the instrument's.
        const auto* groupVolume = kse::findField (kse::groupRecordFields(), "volumeDb");
        processor.midiLearn.assign (22, processor.midiLearn.groupTarget (groupVolume, "5", true));
        processor.midiLearn.assign (23, processor.midiLearn.groupTarget (groupVolume, {}, true));
        seeds.push_back (saveState());
        processor.midiLearn.forgetAll();
    }
    constexpr size_t record = sizeof (KInstrumentRecord), groupRecord = sizeof (KGroupRecord);
    const size_t engine = std::strlen (fuzz::stateFixtureName()) + 1;
    auto current = seeds.front();
    if (current.size() >= engine + record + 8 + 3 * groupRecord)
    {
        const int32_t two = 2;
        std::memcpy (current.data() + engine + record + 4, &two, 4);
        const int32_t on = 1, off = 0;
        for (int g = 0; g < 3; ++g)
            std::memcpy (current.data() + engine + record + 8 + (size_t) g * groupRecord + offsetof (KGroupRecord, active), g == 2 ? &on : &off, 4);
        seeds.push_back (current);
        Bytes cut (seeds.front().begin(), seeds.front().begin() + (long) (engine + record + 8 + groupRecord));
        seeds.push_back (cut);
    }
    return seeds;
}
} // namespace

// SFZ texts using every header, the preprocessor and the opcodes the importer maps.
std::vector<Bytes> sfzSeeds()
{
    const char* texts[] = {
        "<region> sample=a.wav\n",
        "// comment\n<control> default_path=samples\\ octave_offset=-1 note_offset=2 set_cc64=127\n"
        "#define $K 60\n<global> ampeg_release=0.5 /* block */ lovel=1\n<master> output=2\n"
        "<group> sw_last=c1 sw_default=c1 sw_lokey=24 sw_hikey=30\n"
        "<region> sample=piano C4.wav key=$K pitch_keycenter=sample tune=-20 transpose=1 volume=-3 pan=-40\n"
        "<region> sample=x.flac lokey=c#4 hikey=Db5 loop_mode=loop_continuous loop_start=10 loop_end=400 offset=5 end=900\n",
        "<group> seq_length=3 trigger=release\n<region> sample=a.wav seq_position=1\n<region> sample=b.wav seq_position=2\n"
        "<region> sample=c.wav seq_position=3 lorand=0 hirand=0.5 locc64=64 hicc64=127 lochan=2 hichan=4 group=1 off_by=2\n"
        "<curve> v000=0\n<region> sample=*sine pitch_keytrack=0 amp_veltrack=0 ampeg_attack=1 ampeg_sustain=50 loopmode=one_shot\n",
        "#include \"more.sfz\"\n<region> sample=a.wav\n#include \"missing.sfz\"\n",
        // Directives after headers and opcodes, several on a line, $NAMEs in include
        // paths and opcode names, stray text first.
        "stray words\n#define $LO 1   #define $HI 31 <region> #define $KEY 21 sample=A.WAV lovel=$LO hivel=$HI key=$KEY\n"
        "#define $DIR Data <group> key=62 #include \"$DIR/x.txt\" locc$KEY=0 hicc$KEY=$HI\n#define\n#define $\n#include \"\n",
        // Curves, generated sources, velocity tables, controller modulation and start values.
        "<control> set_cc7=100 set_hdcc74=1 set_hdcc999=2\n<curve> curve_index=11 v000=0 v032=0 v073=1 v128=3\n<curve> v010=0.5\n"
        "<global> amplitude_oncc7=100 amplitude_curvecc7=4 pan_oncc10=100 pan_curvecc10=1 amp_velcurve_64=0.5 amp_velcurve_300=1\n"
        "<group> loprog=3 hiprog=2 set_cc1=10 ampeg_release_oncc72=2 ampeg_releasecc64=15 ampeg_release_curvecc64=11\n"
        "<region> sample=*sine tune_oncc1=200 volume_oncc11=-6 cutoff_oncc74=1200 pitchlfo_depthcc1=50 ampeg_hold_oncc133=-6\n"
        "<region> sample=*noise trigger=first amp_veltrack=-50 pitch_keytrack=1e9 note_polyphony=0 off_time=-1\n"
        "<region> sample=*saw trigger=legato set_cc1=20 tune_oncc1=1 tune_oncc2=1 tune_oncc3=1 tune_oncc4=1 tune_oncc5=1 "
        "tune_oncc6=1 tune_oncc7=1 tune_oncc8=1 tune_oncc9=1\n<region> sample=*square\n<region> sample=*triangle\n"
        "<region> sample=*silence\n<region> sample=*bogus\n",
        // Bend ranges, sustain levels and offsets from controllers' start values.
        "<control> set_cc103=127 set_cc6=3\n<global> bend_up=1250 bend_down=-99999 ampeg_sustain=0 ampeg_sustain_oncc103=100\n"
        "<region> sample=*sine bend_up=nan ampeg_sustaincc999=5 ampeg_sustain_oncc1=1e30 ampeg_sustain_curvecc1=-3\n"
        "<region> sample=*saw offset=5 offset_oncc103=-1e9 offset_cc103=4100 offset_curvecc103=2 offset_oncc=1\n",
        // The headers' volumes and amplitudes.
        "<global> global_volume=1e30 global_amplitude=-5\n<master> master_volume=nan master_amplitude=1e9\n"
        "<group> group_volume=13.3 amplitude=0\n<region> sample=*sine volume=-1e30 group_volume=24\n<region> sample=*saw\n",
        // Controller crossfades, layered round robins, conditions, release decay.
        "<control> set_cc120=40\n<group> seq_length=2 xfin_hicc120=127 xfout_locc121=0 xf_cccurve=bogus rt_decay=nan\n"
        "<region> sample=*sine\n<region> sample=*sine seq_position=2\n<region> sample=*saw seq_position=99 xfin_locc999=5\n"
        "<region> sample=*square trigger=release rt_decay=1e30 sw_last=36 locc20=1 locc21=0 hicc21=-5\n",
        // Regions controllers start, some with no key, broken ranges and controllers.
        "<group> lokey=-1 hikey=-1 seq_length=2 on_locc64=127\n<region> sample=*sine\n<region> sample=*saw seq_position=2\n"
        "<group> key=-1 on_hicc64=-3 on_locc65=200 start_locc999=1\n<region> sample=*noise on_locc=5 on_hiccx=2\n",
        // Several controller conditions: a trigger and gates, too many, broken ranges.
        "<region> sample=*sine locc64=65 locc70=1 hicc70=0 sw_last=36 locc1=1 locc2=2 locc3=3 locc4=4 locc5=5 locc999=3 hicc-1=2\n"
        "<region> sample=*saw lochan=2 hichan=3 locc113=1 hicc113=1e9\n",
        // Modulation by the pressures, the note's velocity and key, and numbers beyond them.
        "<region> sample=*saw cutoff=20000 cutoff_oncc131=-9500 cutoff_curvecc131=2 pitchlfo_depth_oncc129=1e30 "
        "volume_oncc130=-nan tune_oncc133=100 pan_oncc132=5 amplitude_oncc255=50 width_oncc99999=1\n",
        // Controllers beyond MIDI's: start values, conditions and modulations at them;
        // one-way stop groups, a region without a group stopped by one, a self-stopping one.
        "<control> set_hdcc273=0.5 set_cc300=200 set_hdcc512=1\n<global> locc273=1 amplitude_oncc273=200 tune_oncc300=-1e30\n"
        "<group> group=303 off_by=303\n<region> sample=*silence key=63 locc130=127 hicc130=127 on_locc130=127\n"
        "<region> sample=*saw off_by=303 locc131=64 hicc133=70 lokey=80\n<region> sample=*sine group=-5 off_by=nan locc300=201\n",
        // Flexible envelopes: a legato slide, one that gives a held filter envelope way,
        // points that do not fit, broken numbers and times by controllers.
        "<region> sample=*sine fileg_depth=1200 fileg_sustain=50 cutoff=800 trigger=legato eg06_sustain=1 eg06_level0=-1 "
        "eg06_time0=0.02 eg06_pitch_oncc140=100 eg06_level1=0 eg06_time1=0.07 eg06_time1_oncc109=0.3 pitcheg_depth_oncc1=50\n"
        "<region> sample=*saw eg1_level0=nan eg1_time0=-1e30 eg1_sustain=99999 eg1_cutoff=1e30 eg2_level5=1 eg2_pitch=5 "
        "eg999999999_time1=2 eg_level0=1 eg3_time0_oncc999=1 eg3_shape0=x eg4_level00000=1 fileg_depth_oncc140=1e30\n",
        // Stereo width and numbered LFOs, with broken values and numbers.
        "<region> sample=*saw width=-1e30 width_oncc31=nan lfo01_freq=1e9 lfo01_pitch_oncc1=5 lfo01_freq_oncc300=2 lfo1_wave=9\n"
        "<region> sample=*sine lfo999999_volume=6 lfo00_cutoff_oncc74=1e30 lfo2_freq_oncc=3 lfo_pitch=4 lfo3_pitch_curvecc1=bogus\n",
        // The voice's shaping.
        "<region> sample=a.wav cutoff=1000 fil_type=lpf_4p resonance=500 fil_keytrack=100 fil_keycenter=c3 fil_veltrack=2400 "
        "fileg_attack=1 fileg_depth=100 fileg_sustain=50 pitcheg_attack=0.2 pitcheg_depth=50 amplfo_freq=2 amplfo_depth=3 "
        "fillfo_freq=7 fillfo_depth=600 pitchlfo_freq=6 pitchlfo_depth=20 pitchlfo_delay=0.5 ampeg_delay=0.1 ampeg_hold=0.2 "
        "xfin_lovel=20 xfin_hivel=60 xfout_lokey=c5 xfout_hikey=c9 xf_velcurve=gain xf_keycurve=power\n",
    };
    std::vector<Bytes> seeds;
    for (const char* t : texts)
        seeds.push_back (Bytes (t, t + std::strlen (t)));
    return seeds;
}

// Small SoundFonts: a global zone, preset ranges, a stereo pair, a loop, modulators;
// the voice's shaping (filter, modulation envelope, LFOs, envelope delay and hold,
// pitch key tracking) at ordinary and extreme values, modulators of every mapped kind
// and some that are not; and a SoundFont 3 file (its sample a short Vorbis-like
// stream: the decoder's failure path; the sf2 target has no encoder).
std::vector<Bytes> sf2Seeds()
{
    using B = hwimport::test::Sf2Build;
    B f;
    const std::vector<int16_t> points = B::sine (120, 0.3, 10000);
    B::Sample mono { "Mono", points };
    mono.loopStart = 10, mono.loopEnd = 100;
    B::Sample left { "L", points }, right { "R", points };
    left.type = 4, left.link = 2, right.type = 2, right.link = 1;
    f.samples = { mono, left, right };
    B::Instrument inst { "I" };
    inst.zones.push_back ({ { B::gen (34, -1200), B::gen (54, 1) } });
    B::Zone z1 { { B::range (43, 0, 59), B::gen (58, 57), B::gen (51, 1), B::gen (57, 2), B::gen (53, 0) } };
    z1.modulators = 1;
    inst.zones.push_back (z1);
    inst.zones.push_back ({ { B::range (43, 60, 127), B::gen (17, -500), B::gen (53, 1) } });
    inst.zones.push_back ({ { B::range (43, 60, 127), B::gen (17, 500), B::gen (53, 2) } });
    f.instruments = { inst };
    B::Preset p { "P", 0, 0 };
    p.zones.push_back ({ { B::range (43, 30, 100) } });
    p.zones.push_back ({ { B::gen (48, 20), B::gen (6, 10), B::gen (41, 0) } });
    f.presets = { p };
    std::vector<Bytes> seeds { f.build() };
    f.samples[0].loopEnd = 500;
    f.samples[1].link = 9;
    seeds.push_back (f.build());

    // Shaping generators and modulators.
    B g = f;
    g.samples[0].loopEnd = 100;
    g.samples[1].link = 2;
    g.instruments[0].zones[1].gens.insert (g.instruments[0].zones[1].gens.begin(),
        { B::gen (8, 6000), B::gen (9, 120), B::gen (25, -1200), B::gen (26, 0), B::gen (28, 1200), B::gen (29, 300),
          B::gen (7, 1200), B::gen (11, -2400), B::gen (21, -1200), B::gen (22, 100), B::gen (5, 30), B::gen (10, 200),
          B::gen (13, 20), B::gen (23, 0), B::gen (24, 200), B::gen (6, 40), B::gen (33, -1200), B::gen (35, 0),
          B::gen (39, 100), B::gen (40, -100), B::gen (31, 20), B::gen (32, -20), B::gen (56, 50) });
    g.instruments[0].zones[1].mods = { { 0x0502, 48, 480 }, { 0x0102, 8, -1800 }, { 0x0203, 8, 1929 }, { 0x0582, 48, 800 },
                                       { 0x00CA, 8, 2400 }, { 0x0095, 52, 100 }, { 0x0682, 8, 1000 }, { 0x0102, 34, 4301 },
                                       { 0x0082, 8, 1000, 0x0083 }, { 0x0587, 48, 480 } };
    g.instruments[0].zones[0].mods = { { 0x0102, 8, 0, 0x0D02 }, { 0x0081, 6, 0 }, { 0x000D, 6, 100 }, { 0x000A, 48, -960 },
                                       { 0x0003, 52, 4 }, { 0x0203, 8, -2400 }, { 0x0202, 17, 500 } };
    g.presets[0].zones[1].mods = { { 0x0502, 48, 480 }, { 0x0096, 51, 2 } };
    seeds.push_back (g.build());
    for (auto& z : g.instruments[0].zones)
        for (auto& gen : z.gens)
            if (gen.oper != 43 && gen.oper != 53 && gen.oper != 54)
                gen.amount = (gen.amount & 1) ? 0x7FFF : 0x8000;
    for (auto& m : g.instruments[0].zones[1].mods)
        m.amount = m.amount < 0 ? -32768 : 32767;
    seeds.push_back (g.build());

    // A SoundFont 3 file whose stream is not Vorbis.
    B c = f;
    for (auto& s : c.samples)
    {
        s.compressed = { 'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 30 };
        s.compressed.resize (58, 0x11);
        s.type = (uint16_t) (s.type | 0x10);
        s.loopStart = 2, s.loopEnd = 50;
    }
    seeds.push_back (c.build());
    return seeds;
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: make_seeds <folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    const auto wavs = wavSeeds();
    const auto saveAll = [&] (const std::string& target, const std::vector<Bytes>& seeds) {
        for (size_t i = 0; i < seeds.size(); ++i)
            save (root / target, "seed-" + std::to_string (i), seeds[i]);
    };
    saveAll ("wav", wavs);
    saveAll ("kse", kseSeeds());
    saveAll ("kse_external", externalSeeds (wavs));
    saveAll ("layout", layoutSeeds());
    saveAll ("sfz", sfzSeeds());
    saveAll ("sf2", sf2Seeds());
    const auto states = stateSeeds (root / "state-scratch");
    fs::remove_all (root / "state-scratch");
    if (states.empty())
    {
        std::fprintf (stderr, "make_seeds: the state fixture did not load\n");
        return 1;
    }
    saveAll ("state", states);
    return 0;
}
