// hearthwood-render: plays a Standard MIDI File through the plug-in's processor,
// offline, into a WAV file. See usage() for the options.

#include "Render.h"
#include "CKSH.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{

// Every error and warning line starts with this name and a colon, which is how the tests recognise
// the tool's own messages.
const char* const programName = "hearthwood-render";

// A file of the demo: the build's own when the program runs from the build tree;
// installed, where the package puts it (<prefix>/bin/.. /share/hearthwood/...), then
// where scripts/install.sh does ($XDG_DATA_HOME/Hearthwood/...), then the system's
// folder. The build's when none of those has it.
juce::File demoFile (const char* builtName, const char* installedPath, const char* userPath)
{
    // The build-tree check comes first, so a program run from the build always uses the demo the
    // build just made, never an installed copy.
    const juce::File built = juce::File (HW_DEMO_DIR).getChildFile (builtName);
    const auto program = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    if (program.isAChildOf (juce::File (HW_BUILD_DIR)))
        return built;
    // Tried in this order, and the first that exists as a file wins. For example, an executable at
    // /usr/local/bin/hearthwood-render looks first for
    // /usr/local/share/hearthwood/instruments/Demo.kse.
    const juce::File candidates[] = {
        program.getParentDirectory().getSiblingFile ("share").getChildFile ("hearthwood").getChildFile (installedPath),
        CKSH::xdgBaseFolder ("XDG_DATA_HOME", ".local/share").getChildFile ("Hearthwood").getChildFile (userPath),
        juce::File ("/usr/share/hearthwood").getChildFile (installedPath),
    };
    for (const auto& candidate : candidates)
        if (candidate.existsAsFile())
            return candidate;
    // When no candidate exists, the build's path is returned even if that file is absent too, so
    // the missing demo is reported later by the render rather than here.
    return built;
}

// The installed and per-user paths differ in the folder's capitalisation, so each layout is given
// its own relative path.
juce::File demoInstrument() { return demoFile ("Demo.kse", "instruments/Demo.kse", "Instruments/Demo.kse"); }
juce::File demoPhrase() { return demoFile ("demo.mid", "demo.mid", "demo.mid"); }

void usage (std::FILE* out)
{
    // The demo paths are resolved at the moment help is printed, so the text shows the defaults
    // this program would actually use.
    std::fprintf (out,
        "usage: %s [options]\n"
        "Plays a Standard MIDI File through the Hearthwood processor into a WAV file.\n"
        "  -i, --instrument FILE  instrument (.kse); default: the demo instrument\n"
        "  -m, --midi FILE        MIDI file; default: the demo phrase\n"
        "  -o, --output FILE      WAV file to write; default: the MIDI file's name with .wav,\n"
        "                         in the current folder\n"
        "  -r, --rate HZ          sample rate, 8000 ... 384000; default 48000\n"
        "  -b, --block FRAMES     block size, 1 ... 65536; default 512\n"
        "  -d, --bits 16|24|32f   sample format: 16- or 24-bit integer, 32-bit float; default 24\n"
        "  -a, --all-buses        write all sixteen stereo buses (32 channels); default: Main only\n"
        "  -t, --tail SECONDS     render this long after the last MIDI event, 0 ... 600; default 2\n"
        "  -h, --help             this text\n"
        "Default instrument and phrase: %s and %s\n",
        programName, demoInstrument().getFullPathName().toRawUTF8(), demoPhrase().getFullPathName().toRawUTF8());
}

// Relative names are taken from the current folder; JUCE's getChildFile returns an absolute path
// unchanged.
juce::File fileArgument (const juce::String& text)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (text);
}

bool parseNumber (const juce::String& text, double low, double high, double& value)
{
    const auto trimmed = text.trim();
    // The character filter rejects words such as "inf" or "nan" and hex forms such as "0x10", all
    // of which strtod would otherwise accept.
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789.+-eE"))
        return false;
    char* end = nullptr;
    const double parsed = std::strtod (trimmed.toRawUTF8(), &end);
    // A trailing remainder fails, so "48k" is rejected. The range test is written negated so that
    // a NaN also fails, and "1e5" gives 100000.
    if (end == nullptr || *end != '\0' || ! (parsed >= low && parsed <= high))
        return false;
    value = parsed;
    return true;
}

// 0: go on; 1: stop with success (help); 2: bad arguments (message printed).
int parseArguments (int argc, char** argv, render::Options& options)
{
    // Defaults are set before the loop so later options replace them; the output name waits until
    // the MIDI file is final.
    options.instrument = demoInstrument();
    options.midi = demoPhrase();
    bool outputGiven = false;

    // Returns 2 so that each check can simply `return fail (...)` out of the parse.
    auto fail = [] (const juce::String& message) {
        std::fprintf (stderr, "%s: %s\n", programName, message.toRawUTF8());
        std::fprintf (stderr, "Try '%s --help'.\n", programName);
        return 2;
    };

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (juce::CharPointer_UTF8 (argv[i]));
        if (arg == "-h" || arg == "--help")
        {
            usage (stdout);
            return 1;
        }
        if (arg == "-a" || arg == "--all-buses")
        {
            options.allBuses = true;
            continue;
        }
        const bool takesValue = arg == "-i" || arg == "--instrument" || arg == "-m" || arg == "--midi" || arg == "-o"
                                || arg == "--output" || arg == "-r" || arg == "--rate" || arg == "-b" || arg == "--block"
                                || arg == "-d" || arg == "--bits" || arg == "-t" || arg == "--tail";
        // Anything that is not a known option fails, including a bare file name given without a
        // flag.
        if (! takesValue)
            return fail ("unknown option '" + arg + "'");
        if (i + 1 >= argc)
            return fail ("option '" + arg + "' needs a value");
        // The pre-increment consumes the value, so the loop resumes at the argument after it.
        const juce::String value (juce::CharPointer_UTF8 (argv[++i]));
        double number = 0.0;

        if (arg == "-i" || arg == "--instrument")
            options.instrument = fileArgument (value);
        else if (arg == "-m" || arg == "--midi")
            options.midi = fileArgument (value);
        else if (arg == "-o" || arg == "--output")
        {
            options.output = fileArgument (value);
            outputGiven = true;
        }
        else if (arg == "-r" || arg == "--rate")
        {
            if (! parseNumber (value, 8000.0, 384000.0, number))
                return fail ("sample rate must be 8000 ... 384000 Hz, not '" + value + "'");
            options.sampleRate = number;
        }
        else if (arg == "-b" || arg == "--block")
        {
            // The size must be whole, so "512.5" fails while "5e2" passes as 500.
            if (! parseNumber (value, 1.0, 65536.0, number) || number != std::floor (number))
                return fail ("block size must be a whole number 1 ... 65536, not '" + value + "'");
            options.blockSize = (int) number;
        }
        else if (arg == "-d" || arg == "--bits")
        {
            if (value == "16")
                options.bitDepth = 16;
            else if (value == "24")
                options.bitDepth = 24;
            else if (value == "32f" || value == "32")
                options.bitDepth = 32;
            else
                return fail ("bit depth must be 16, 24 or 32f, not '" + value + "'");
        }
        else if (arg == "-t" || arg == "--tail")
        {
            if (! parseNumber (value, 0.0, 600.0, number))
                return fail ("tail must be 0 ... 600 seconds, not '" + value + "'");
            options.tailSeconds = number;
        }
    }

    if (! outputGiven)
        options.output = juce::File::getCurrentWorkingDirectory().getChildFile (options.midi.getFileNameWithoutExtension() + ".wav");
    return 0;
}

// A progress line on a terminal, for renders that take more than a moment.
class Progress
{
public:
    // Progress is only shown when standard output is a terminal, so piped or captured output never
    // contains "rendering".
    Progress() : enabled (isatty (STDOUT_FILENO) != 0), started (std::chrono::steady_clock::now()) {}

    void update (double fraction)
    {
        if (! enabled)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Progress stays silent for the first half second, then redraws at most every 100 ms.
        if (now - started < std::chrono::milliseconds (500) || now - lastShown < std::chrono::milliseconds (100))
            return;
        lastShown = now;
        // The carriage return rewrites the same line each time; "rendering 100%" is 14 characters
        // wide.
        std::printf ("\rrendering %3d%%", (int) (fraction * 100.0));
        std::fflush (stdout);
        shown = true;
    }

    void clear()
    {
        if (shown)
        {
            // Sixteen spaces cover the widest progress text, and the final carriage return lets
            // the next message start at column zero.
            std::printf ("\r%*s\r", 16, "");
            std::fflush (stdout);
            shown = false;
        }
    }

private:
    bool enabled;
    bool shown = false;
    std::chrono::steady_clock::time_point started, lastShown {};
};

} // namespace

int main (int argc, char** argv)
{
    render::Options options;
    // Help exits with 0, bad arguments with 2, and a failed render below with 1.
    if (const int parsed = parseArguments (argc, argv, options); parsed != 0)
        return parsed == 1 ? 0 : 2;

    // renderPhrase needs an initialised JUCE on the message thread; this object provides that on
    // the main thread until main returns.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    Progress progress;
    render::Result result;
    juce::String error;
    const bool rendered = render::renderPhrase (options, result, error, [&] (double fraction) { progress.update (fraction); });
    // The progress line is cleared before the error or the summary is printed, so neither shares a
    // line with it.
    progress.clear();
    if (! rendered)
    {
        std::fprintf (stderr, "%s: %s\n", programName, error.toRawUTF8());
        return 1;
    }

    const juce::String format = options.bitDepth == 32 ? juce::String ("32-bit float") : juce::String (options.bitDepth) + "-bit";
    juce::String line;
    line << "Rendered " << juce::String (result.audioSeconds, 2) << " s (" << result.noteOnCount << " notes, "
         << juce::String ((int) options.sampleRate) << " Hz, " << format << ", " << result.channelsWritten << " channels) to "
         << options.output.getFullPathName() << " at " << juce::String (result.audioSeconds / std::max (result.wallSeconds, 1e-9), 1)
         << "x real time;";
    int silentBuses = 0;
    // channelsWritten is 2 for Main only, giving one bus, or 32 with --all-buses, giving sixteen.
    for (int bus = 0; bus < result.channelsWritten / 2; ++bus)
    {
        const auto& levels = result.buses[(size_t) bus];
        // Main is always reported even when it is silent. An aux bus whose peak is exactly zero is
        // only counted, so an all-buses demo render prints "15 aux buses silent".
        if (bus > 0 && levels.peak == 0.0f)
        {
            ++silentBuses;
            continue;
        }
        line << " " << (bus == 0 ? juce::String ("Main") : "Aux " + juce::String (bus)) << " peak " << render::decibelText (levels.peakDb())
             << ", RMS " << render::decibelText (levels.rmsDb()) << ";";
    }
    if (silentBuses > 0)
        line << " " << silentBuses << " aux buses silent;";
    // Every part ends with ';', and the last one is dropped here.
    std::printf ("%s\n", line.dropLastCharacters (1).toRawUTF8());
    // Unanswered notes only produce a warning on standard error; the render still counts as a
    // success.
    if (result.unansweredNoteCount > 0)
        std::fprintf (stderr, "%s: warning: %d of %d notes have no zone for their key and velocity and play nothing\n", programName,
                      result.unansweredNoteCount, result.noteOnCount);
    return 0;
}
