// kse-pack: builds an instrument file (".kse") from a JSON description.
//   kse-pack description.json instrument.kse
// Exit status: 0 written, 1 the description cannot be built or the file not written,
// 2 wrong arguments.

#include "KsePack.h"

#include <cstdio>
#include <cstring>
#include <string>

int main (int argc, char** argv)
{
    if (argc == 2 && (std::strcmp (argv[1], "--help") == 0 || std::strcmp (argv[1], "-h") == 0))
    {
        std::printf ("usage: kse-pack description.json instrument.kse\n"
                     "Builds an instrument file from a JSON description (see tools/kse-pack/README.md).\n");
        return 0;
    }
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: kse-pack description.json instrument.kse\n");
        return 2;
    }
    kse::PackOutcome outcome;
    std::string error;
    const bool ok = kse::packInstrument (argv[1], argv[2], outcome, error);
    for (const auto& warning : outcome.warnings)
        std::fprintf (stderr, "kse-pack: warning: %s\n", warning.c_str());
    if (! ok)
    {
        std::fprintf (stderr, "kse-pack: error: %s\n", error.c_str());
        return 1;
    }
    size_t zones = 0;
    for (const auto& g : outcome.plan.groups)
        zones += g.zones.size();
    std::printf ("kse-pack: wrote %s (%zu groups, %zu zones%s)\n", argv[2], outcome.plan.groups.size(), zones,
                 outcome.plan.embedded ? ", samples embedded" : "");
    return 0;
}
