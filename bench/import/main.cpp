// Helper of bench/import/versus_fluidsynth.py.
//   import_bench_tool phrases FOLDER       writes FOLDER/dense.mid (every key held,
//                                          about 200 mono voices' worth) and FOLDER/notes.mid
//                                          (single notes across the range)
//   import_bench_tool pitch OURS.wav THEIRS.wav
//                                          the fundamental of every note of notes.mid
//                                          in both renders and their difference in
//                                          cents; exit status 1 when one differs by
//                                          more than 3 cents
#include "DemoPhrase.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr double notesBpm = 60.0;  // one beat per second
constexpr double noteSpacing = 2.0; // beats
constexpr double noteLength = 1.5;

std::vector<int> singleNotes()
{
    std::vector<int> notes;
    for (int n = 33; n <= 100; n += 5)
        notes.push_back (n);
    return notes;
}

std::vector<demo::PhraseNote> densePhrase()
{
    // Every key of the piano (21 ... 108) held for 10 beats, let go for one, struck
    // again, each key on its own offset, over 32 beats at 120 BPM (16 s): about 85
    // keys held at any time plus their release tails, i.e. about 100 stereo notes
    // sounding: about 200 mono voices for a player that plays each side of a stereo
    // pair as a voice of its own, about 100 stereo voices here.
    std::vector<demo::PhraseNote> notes;
    for (int key = 21; key <= 108; ++key)
    {
        int velocity = 40 + (key * 37) % 80;
        for (double beat = ((key * 7) % 16) * 0.25; beat < 32.0; beat += 11.0)
        {
            notes.push_back ({ beat, 10.0, key, velocity });
            velocity = 40 + (velocity * 13) % 80;
        }
    }
    return notes;
}

// The most notes held at once.
int mostHeld (const std::vector<demo::PhraseNote>& notes)
{
    int most = 0;
    for (double t = 0; t < 40; t += 0.125)
    {
        int held = 0;
        for (const auto& n : notes)
            held += n.beat <= t && t < n.beat + n.length;
        most = std::max (most, held);
    }
    return most;
}

bool writeBytes (const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write ((const char*) bytes.data(), (std::streamsize) bytes.size());
    return (bool) out;
}

bool readMono (const std::string& path, std::vector<double>& mono, int& rate)
{
    SF_INFO info {};
    SNDFILE* f = sf_open (path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return false;
    std::vector<float> frames ((size_t) info.frames * (size_t) info.channels);
    sf_readf_float (f, frames.data(), info.frames);
    sf_close (f);
    rate = info.samplerate;
    mono.assign ((size_t) info.frames, 0.0);
    // Main output only: the first two channels.
    const int used = std::min (info.channels, 2);
    for (sf_count_t i = 0; i < info.frames; ++i)
        for (int c = 0; c < used; ++c)
            mono[(size_t) i] += frames[(size_t) (i * info.channels + c)];
    return true;
}

// Magnitude of the Hann-windowed signal's spectrum at frequency f (Hz).
double magnitudeAt (const std::vector<double>& x, size_t start, size_t length, int rate, double f)
{
    double re = 0, im = 0;
    const double w = 2.0 * M_PI * f / rate;
    for (size_t i = 0; i < length && start + i < x.size(); ++i)
    {
        const double hann = 0.5 - 0.5 * std::cos (2.0 * M_PI * (double) i / (double) length);
        re += x[start + i] * hann * std::cos (w * (double) i);
        im -= x[start + i] * hann * std::sin (w * (double) i);
    }
    return std::hypot (re, im);
}

// The strongest frequency within +-60 cents of `expected`, to a hundredth of a cent.
double fundamental (const std::vector<double>& x, int rate, double onsetSeconds, double expected)
{
    const size_t start = (size_t) ((onsetSeconds + 0.15) * rate);
    const size_t length = (size_t) (1.0 * rate);
    auto at = [&] (double cents) { return magnitudeAt (x, start, length, rate, expected * std::pow (2.0, cents / 1200.0)); };
    double best = 0, bestValue = -1;
    for (double c = -60; c <= 60; c += 1.0)
        if (const double v = at (c); v > bestValue)
            bestValue = v, best = c;
    double lo = best - 1, hi = best + 1;
    const double phi = (std::sqrt (5.0) - 1) / 2;
    for (int i = 0; i < 40; ++i)
    {
        const double a = hi - phi * (hi - lo), b = lo + phi * (hi - lo);
        if (at (a) > at (b))
            hi = b;
        else
            lo = a;
    }
    return expected * std::pow (2.0, (lo + hi) / 2 / 1200.0);
}
}

int main (int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "phrases" && argc == 3)
    {
        const std::string folder = argv[2];
        std::vector<demo::PhraseNote> notes;
        double beat = 0.5;
        for (int n : singleNotes())
        {
            notes.push_back ({ beat, noteLength, n, 100 });
            beat += noteSpacing;
        }
        std::printf ("dense phrase: %zu notes, at most %d held at once\n", densePhrase().size(), mostHeld (densePhrase()));
        const bool ok = writeBytes (folder + "/dense.mid", demo::makeMidiFile (densePhrase(), 120.0, "Dense"))
                        && writeBytes (folder + "/notes.mid", demo::makeMidiFile (notes, notesBpm, "Notes"));
        return ok ? 0 : 1;
    }
    if (mode == "pitch" && argc == 4)
    {
        std::vector<double> ours, theirs;
        int rateOurs = 0, rateTheirs = 0;
        if (! readMono (argv[2], ours, rateOurs) || ! readMono (argv[3], theirs, rateTheirs))
        {
            std::fprintf (stderr, "import_bench_tool: cannot read the renders\n");
            return 2;
        }
        double worst = 0;
        double beat = 0.5;
        std::printf ("note   ours Hz     fluidsynth Hz   cents\n");
        for (int n : singleNotes())
        {
            const double expected = 440.0 * std::pow (2.0, (n - 69) / 12.0);
            const double a = fundamental (ours, rateOurs, beat * 60.0 / notesBpm, expected);
            const double b = fundamental (theirs, rateTheirs, beat * 60.0 / notesBpm, expected);
            const double cents = 1200.0 * std::log2 (a / b);
            worst = std::max (worst, std::abs (cents));
            std::printf ("%4d  %10.3f  %12.3f  %+7.2f\n", n, a, b, cents);
            beat += noteSpacing;
        }
        std::printf ("largest deviation %.2f cents (limit 3): %s\n", worst, worst <= 3.0 ? "within" : "OUTSIDE");
        return worst <= 3.0 ? 0 : 1;
    }
    std::fprintf (stderr, "usage: import_bench_tool phrases FOLDER | pitch OURS.wav THEIRS.wav\n");
    return 2;
}
