// hearthwood-import: makes instruments (".kse") from SFZ and SoundFont 2 files.
//   hearthwood-import SOURCE [-o OUT] [--embed] [--preset BANK:PROGRAM | --all-presets]
//                    [--streaming on|off] [--preload FRAMES] [--polyphony VOICES]
// Exit status: 0 made, 1 the source cannot be imported or the output not written
// (nothing half-written is left), 2 wrong arguments.

#include "Importer.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
    const char* usage =
        "usage: hearthwood-import SOURCE [-o OUT] [--embed] [--preset BANK:PROGRAM | --all-presets]\n"
        "                         [--streaming on|off] [--preload FRAMES] [--polyphony VOICES]\n"
        "SOURCE is an .sfz file (one instrument) or an .sf2 file (one instrument per preset;\n"
        "the first preset unless --preset is given, every preset into the folder OUT with\n"
        "--all-presets). Samples stay where they are (WAV), are converted into a Samples\n"
        "folder beside the output, or are embedded with --embed.\n";

    // parseInt accepts the text only when hwimport::parseNumber yields a value that equals itself
    // cast to int. For example, "3" gives 3, while "2.5" is refused because 2.5 differs from 2.
    bool parseInt (const char* text, int& value)
    {
        auto number = hwimport::parseNumber (text);
        if (! number || *number != (double) (int) *number)
            return false;
        value = (int) *number;
        return true;
    }
}

int main (int argc, char** argv)
{
    hwimport::Options options;
    std::string source;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // value() steps i past the argument it consumes, so the loop never reads an option's value
        // as the source. It returns nullptr when the option is the last argument.
        auto value = [&] () -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "-h" || arg == "--help")
        {
            std::printf ("%s", usage);
            return 0;
        }
        if (arg == "-o" || arg == "--output")
        {
            const char* v = value();
            if (v == nullptr) { std::fprintf (stderr, "%s", usage); return 2; }
            options.output = v;
        }
        else if (arg == "--embed")
            options.embed = true;
        else if (arg == "--all-presets")
            options.allPresets = true;
        else if (arg == "--preset")
        {
            const char* v = value();
            const char* colon = v != nullptr ? std::strchr (v, ':') : nullptr;
            int bank = 0, program = 0;
            // Splits at the first colon: "0:5" gives bank 0 and program 5. "5" has no colon and is
            // refused. Bank must lie in 0..16383 and program in 0..127.
            if (colon == nullptr || ! parseInt (std::string (v, colon).c_str(), bank) || ! parseInt (colon + 1, program)
                || bank < 0 || bank > 16383 || program < 0 || program > 127)
            {
                std::fprintf (stderr, "hearthwood-import: --preset wants BANK:PROGRAM, e.g. 0:0\n");
                return 2;
            }
            options.bank = bank;
            options.program = program;
        }
        else if (arg == "--streaming")
        {
            const char* v = value();
            if (v == nullptr || (std::strcmp (v, "on") != 0 && std::strcmp (v, "off") != 0))
            {
                std::fprintf (stderr, "hearthwood-import: --streaming wants on or off\n");
                return 2;
            }
            options.streaming = std::strcmp (v, "on") == 0;
        }
        else if (arg == "--preload" || arg == "--polyphony")
        {
            const char* v = value();
            int n = 0;
            if (v == nullptr || ! parseInt (v, n) || n < 1)
            {
                std::fprintf (stderr, "hearthwood-import: %s wants a positive whole number\n", arg.c_str());
                return 2;
            }
            (arg == "--preload" ? options.preloadFrames : options.polyphony) = n;
        }
        else if (! arg.empty() && arg[0] == '-')
        {
            std::fprintf (stderr, "hearthwood-import: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        }
        else if (source.empty())
            source = arg;
        else
        {
            std::fprintf (stderr, "%s", usage);
            return 2;
        }
    }
    // A missing source is a usage error. So is --all-presets combined with a bank, as options.bank
    // tests it.
    if (source.empty() || (options.allPresets && options.bank))
    {
        std::fprintf (stderr, "%s", usage);
        return 2;
    }

    hwimport::ImportReport report;
    std::string error;
    const bool ok = hwimport::runImport (source, options, report, error);
    // Warnings are printed even when the import fails, and before the error line.
    for (const auto& line : report.warnings.lines())
        std::fprintf (stderr, "hearthwood-import: warning: %s\n", line.c_str());
    if (! ok)
    {
        std::fprintf (stderr, "hearthwood-import: error: %s\n", error.c_str());
        return 1;
    }
    // One line for each file made. bytes is cast so that it matches %llu.
    for (const auto& made : report.made)
        std::printf ("hearthwood-import: wrote %s (%zu groups, %zu zones, %zu samples, %llu bytes)\n", made.path.c_str(),
                     made.groups, made.zones, made.samples, (unsigned long long) made.bytes);
    return 0;
}
