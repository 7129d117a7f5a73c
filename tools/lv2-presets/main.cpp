// hearthwood-lv2-presets: the instruments of the library as LV2 presets of the
// installed plug-in. An LV2 host lists a plug-in's presets from the .ttl files it
// finds; the plug-in's own bundle is written when it is built and cannot know the
// user's library. This writes a bundle of its own (by default
// ~/.lv2/Hearthwood-presets.lv2) whose presets `lv2:appliesTo` the plug-in, one per
// instrument of the library the installed plug-in uses: the folder beside its bundle
// when there is one, $XDG_DATA_HOME/Hearthwood/Instruments and the system folder, or
// the one folder stored in its settings file. Run it again after adding instruments.
//
// Each preset holds the plug-in state of its instrument file (its path, nothing
// else), as the plug-in's LV2 state restore reads it: applying the preset loads that
// file with its own settings, whatever number the instrument has in the library when
// it is applied.

#include "CKSH.h"

#include <cstdio>
#include <set>

namespace
{
const char* const programName = "hearthwood-lv2-presets";
const char* const bundleFolderName = "Hearthwood-presets.lv2";

void usage (std::FILE* out)
{
    std::fprintf (out,
        "usage: %s [options]\n"
        "Writes the instruments of the Hearthwood library as LV2 presets of the installed\n"
        "plug-in, into a presets bundle that LV2 hosts list with the plug-in.\n"
        "  --plugin BUNDLE   the installed plug-in's bundle (its library folder beside it\n"
        "                    counts); default: the first of ~/.lv2, /usr/local/lib/lv2 and\n"
        "                    /usr/lib/lv2 that holds Hearthwood.lv2\n"
        "  --output FOLDER   the presets bundle to write; default: ~/.lv2/%s\n"
        "  --list            print the presets without writing anything\n"
        "  -h, --help        this text\n",
        programName, bundleFolderName);
}

juce::String turtleString (const juce::String& text)
{
    juce::String out;
    for (const auto c : text)
    {
        if (c == '\\' || c == '"')
            out << '\\' << juce::String::charToString (c);
        else if (c == '\n')
            out << "\\n";
        else if (c == '\r')
            out << "\\r";
        else if (c == '\t')
            out << "\\t";
        else if (c < 0x20)
            out << ' ';
        else
            out << juce::String::charToString (c);
    }
    return "\"" + out + "\"";
}

juce::File findInstalledBundle()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    for (const auto& folder : { home.getChildFile (".lv2"), juce::File ("/usr/local/lib/lv2"), juce::File ("/usr/lib/lv2") })
    {
        const auto bundle = folder.getChildFile ("Hearthwood.lv2");
        if (bundle.isDirectory())
            return bundle;
    }
    return {};
}

// The settings file the plug-in reads (where earlier versions kept it, as long as the
// plug-in has not moved it yet). Only read here.
juce::String storedLibrary()
{
    for (const auto& file : { CKSH::settingsFile(), CKSH::legacySettingsFile() })
        if (file.existsAsFile())
        {
            juce::PropertiesFile settings (file, CKSH::settingsOptions());
            return settings.getValue (CKSH::storedLibraryKey());
        }
    return {};
}

struct Preset
{
    juce::String uri, label, state;
};
} // namespace

int main (int argc, char** argv)
{
    juce::File bundle, output;
    bool listOnly = false;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (juce::CharPointer_UTF8 (argv[i]));
        auto value = [&] () -> juce::File {
            if (i + 1 >= argc)
                return {};
            return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (juce::CharPointer_UTF8 (argv[++i])));
        };
        if (arg == "-h" || arg == "--help")
        {
            usage (stdout);
            return 0;
        }
        if (arg == "--list")
            listOnly = true;
        else if (arg == "--plugin")
        {
            bundle = value();
            if (bundle == juce::File())
            {
                std::fprintf (stderr, "%s: --plugin needs a folder\n", programName);
                return 2;
            }
        }
        else if (arg == "--output")
        {
            output = value();
            if (output == juce::File())
            {
                std::fprintf (stderr, "%s: --output needs a folder\n", programName);
                return 2;
            }
        }
        else
        {
            std::fprintf (stderr, "%s: unknown option %s\nTry '%s --help'.\n", programName, argv[i], programName);
            return 2;
        }
    }

    if (bundle == juce::File())
        bundle = findInstalledBundle();
    else if (! bundle.isDirectory())
    {
        std::fprintf (stderr, "%s: no plug-in bundle %s\n", programName, bundle.getFullPathName().toRawUTF8());
        return 1;
    }
    if (output == juce::File())
        output = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".lv2").getChildFile (bundleFolderName);

    // The library as the plug-in in that bundle sees it.
    const auto module = bundle == juce::File() ? juce::String() : bundle.getChildFile ("libHearthwood.so").getFullPathName();
    const auto folders = CKSH::libraryFoldersFor (module, storedLibrary());
    for (const auto& folder : CKSH::splitFolderList (folders))
    {
        const juce::File directory (folder);
        if (folder == CKSH::systemLibraryFolder && ! directory.exists())
            continue; // the system folder exists only with the package
        if (! juce::File::isAbsolutePath (folder) || ! directory.isDirectory())
            std::fprintf (stderr, "%s: library folder %s is missing; skipped\n", programName, folder.toRawUTF8());
        else if (! directory.hasReadAccess())
            std::fprintf (stderr, "%s: library folder %s cannot be read; skipped\n", programName, folder.toRawUTF8());
    }

    std::vector<Preset> presets;
    std::set<juce::String> labels;
    int program = -1;
    for (const auto& file : CKSH::listLibraryFiles (folders))
    {
        ++program;
        auto label = CKSH::libraryProgramName (file);
        if (label.isEmpty())
        {
            std::fprintf (stderr, "%s: %s is not an instrument file; skipped\n", programName, file.getFullPathName().toRawUTF8());
            continue;
        }
        // Two instruments of one name stay apart by their file names.
        if (! labels.insert (label).second)
        {
            label << " (" << file.getFileName() << ")";
            labels.insert (label);
        }
        // The plug-in's state block for the file: its path and a NUL, no settings.
        juce::MemoryBlock block;
        const auto path = file.getFullPathName();
        block.append (path.toRawUTF8(), path.getNumBytesAsUTF8());
        block.append ("", 1);
        presets.push_back ({ juce::String (HW_LV2_URI) + ":library:" + juce::URL::addEscapeChars (path, false), label,
                             block.toBase64Encoding() });
        if (listOnly)
            std::printf ("%d\t%s\t%s\n", program, label.toRawUTF8(), path.toRawUTF8());
    }
    if (listOnly)
        return 0;

    // A folder of something else is never replaced.
    if (output.exists())
    {
        bool ours = output.isDirectory();
        for (const auto& entry : juce::RangedDirectoryIterator (output, false, "*", juce::File::findFilesAndDirectories))
            if (! (entry.getFile().existsAsFile() && entry.getFile().hasFileExtension ("ttl")))
                ours = false;
        if (! ours)
        {
            std::fprintf (stderr, "%s: %s holds other files than a presets bundle; nothing written\n", programName,
                          output.getFullPathName().toRawUTF8());
            return 1;
        }
    }

    const juce::String plugin = "<" HW_LV2_URI ">";
    juce::String manifest, descriptions;
    manifest << "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
                "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    descriptions << "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                    "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
                    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n";
    for (const auto& preset : presets)
    {
        manifest << "<" << preset.uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo " << plugin << " ;\n\trdfs:seeAlso <presets.ttl> .\n\n";
        descriptions << "<" << preset.uri << ">\n\ta pset:Preset ;\n\tlv2:appliesTo " << plugin << " ;\n\trdfs:label "
                     << turtleString (preset.label) << " ;\n\tstate:state [\n\t\t<" HW_LV2_URI ":StateString> "
                     << turtleString (preset.state) << "\n\t] .\n\n";
    }

    // Written aside and swapped in, so a host never reads half a bundle.
    const auto aside = output.getSiblingFile (output.getFileName() + ".new");
    aside.deleteRecursively();
    if (! output.getParentDirectory().createDirectory().wasOk() || ! aside.createDirectory().wasOk()
        || ! aside.getChildFile ("manifest.ttl").replaceWithText (manifest, false, false, "\n")
        || ! aside.getChildFile ("presets.ttl").replaceWithText (descriptions, false, false, "\n")
        || ! output.deleteRecursively() || ! aside.moveFileTo (output))
    {
        aside.deleteRecursively();
        std::fprintf (stderr, "%s: cannot write %s\n", programName, output.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf ("%s: %d preset%s for %s in %s\n", programName, (int) presets.size(), presets.size() == 1 ? "" : "s",
                 HW_LV2_URI, output.getFullPathName().toRawUTF8());
    return 0;
}
