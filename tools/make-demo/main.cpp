// hearthwood-make-demo OUTPUT-FOLDER: writes Demo.kse and demo.mid into the folder.

#include "DemoInstrument.h"
#include "DemoPhrase.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main (int argc, char** argv)
{
    // Exit status 2 for a usage error, 1 for any failure below.
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: hearthwood-make-demo OUTPUT-FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder (argv[1]);
    std::error_code ec;
    // With an error_code this reports instead of throwing, and a folder that already exists is not
    // an error.
    std::filesystem::create_directories (folder, ec);
    if (ec)
    {
        std::fprintf (stderr, "hearthwood-make-demo: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }

    std::string error;
    const auto instrumentPath = (folder / "Demo.kse").string();
    // The instrument is written first; if that fails, demo.mid is not written.
    if (! kse::writeKse (demo::makeDemoInstrument(), instrumentPath, error))
    {
        std::fprintf (stderr, "hearthwood-make-demo: %s: %s\n", instrumentPath.c_str(), error.c_str());
        return 1;
    }
    const auto midiPath = (folder / "demo.mid").string();
    // Writes the MIDI bytes unchanged.
    if (! kse::writeFileBytes (midiPath, demo::makeDemoMidi(), error))
    {
        std::fprintf (stderr, "hearthwood-make-demo: %s: %s\n", midiPath.c_str(), error.c_str());
        return 1;
    }
    return 0;
}
