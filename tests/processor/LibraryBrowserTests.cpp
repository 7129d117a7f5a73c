// The editor's library browser and files dropped on the editor, with a real processor:
// the list the scanner thread makes (groups, SoundFont presets, sizes), the search,
// loading an entry as a program change does, drops of every kind of file, adding to
// the user's library and a folder that vanishes while shown. Headless: rows are
// opened and drops delivered through the browser's and the editor's own methods.

#include "CKSH.h"
#include "CKSHGUI.h"
#include "ProcessorFixtures.h"
#include "../import/Sf2Builder.h"

#include "KseWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

namespace
{
using BrowserEnvironment = testing_support::ProcessorEnvironment;
using B = hwimport::test::Sf2Build;

juce::File writeInstrument (const juce::File& file, const std::string& name)
{
    return testing_support::writeTestInstrument (file, name, 1);
}

// A SoundFont with two presets over one looped sample.
juce::File writeFont (const juce::File& file)
{
    B font;
    std::vector<int16_t> ramp (2000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (int16_t) ((int) (i % 200) * 100 - 10000);
    B::Sample sample { "Tone", ramp };
    sample.loopStart = 100, sample.loopEnd = 1900;
    font.samples = { sample };
    B::Instrument instrument { "Tone Inst" };
    instrument.zones.push_back ({ { B::gen (54, 1), B::gen (53, 0) } });
    font.instruments = { instrument };
    B::Preset soft { "Soft Keys", 1, 0 };
    soft.zones.push_back ({ { B::gen (41, 0) } });
    B::Preset bright { "Bright Keys", 0, 0 };
    bright.zones.push_back ({ { B::gen (41, 0) } });
    font.presets = { bright, soft };
    file.getParentDirectory().createDirectory();
    std::string error;
    EXPECT_TRUE (kse::writeFileBytes (file.getFullPathName().toStdString(), font.build(), error)) << error;
    return file;
}

juce::File writeSfz (const juce::File& file)
{
    writeInstrument (file.getSiblingFile ("tone-source.kse"), "Tone Source").deleteFile();
    file.replaceWithText ("<region> sample=tone-source.wav lokey=0 hikey=127\n");
    return file;
}

void pump (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }

// Waits for the scanner's next list after `seen` lists.
bool waitForList (CLibraryBrowser& browser, int seen, int timeoutMs = 20000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (browser.getListsReceived() <= seen)
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        pump (10);
    }
    return true;
}

// Lists until `holds` (a list scanned before a change on disk may still be on its way).
bool waitUntil (CLibraryBrowser& browser, const std::function<bool()>& holds, int timeoutMs = 20000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! holds())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        const int seen = browser.getListsReceived();
        if (! waitForList (browser, seen, (int) std::max<juce::int64> (1, (juce::int64) deadline - juce::Time::getMillisecondCounter())))
            return holds();
    }
    return true;
}

juce::StringArray rowTexts (CLibraryBrowser& browser)
{
    juce::StringArray texts;
    for (int row = 0; row < browser.getNumRows(); ++row)
        if (auto* entry = browser.entryAtRow (row))
            texts.add (entry->name);
        else
            texts.add ("[" + juce::File (browser.groupAtRow (row)).getFileName() + "]");
    return texts;
}

// A library of two folders and an editor on the first instrument.
struct LibraryEditor
{
    BrowserEnvironment env;
    CKSH processor;
    std::unique_ptr<CKSHGUI> editor;
    juce::File library = env.home.getChildFile ("library");
    juce::StringArray failures;

    LibraryEditor()
    {
        writeInstrument (library.getChildFile ("keys/alpha.kse"), "Alpha Piano");
        writeInstrument (library.getChildFile ("keys/beta.kse"), "Beta Organ");
        writeSfz (library.getChildFile ("sounds/Strings.sfz"));
        writeFont (library.getChildFile ("sounds/font.sf2"));
        processor.showLoadFailure = [this] (const juce::String& message) { failures.add (message); };
        processor.chooseFolder = [] (const juce::String&, const juce::String&) { return juce::String(); };
        processor.scanLibrary (library.getFullPathName());
        EXPECT_TRUE (processor.waitForLoads (20000));
        editor.reset (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
        // Nothing is looked at until the browser shows.
        pump (50);
        EXPECT_FALSE (browser().isScanning());
        EXPECT_EQ (browser().getListsReceived(), 0);
        editor->showTab (CHeaderBar::Tab::library);
        EXPECT_TRUE (waitForList (browser(), 0));
    }
    ~LibraryEditor() { editor.reset(); }
    CLibraryBrowser& browser() { return editor->getLibraryBrowser(); }

    bool load (int row)
    {
        browser().openRow (row);
        const bool done = processor.waitForLoads (20000);
        pump (20);
        return done;
    }
};
} // namespace

TEST (LibraryBrowser, ListsByFolderSearchesAndLoadsTheOpenedEntry)
{
    LibraryEditor f;
    auto& browser = f.browser();
    EXPECT_EQ (rowTexts (browser), juce::StringArray ({ "[keys]", "Alpha Piano", "Beta Organ", "[sounds]", "Bright Keys", "Soft Keys", "Strings" }));
    EXPECT_EQ (browser.getEntries()[0].bytes, f.library.getChildFile ("keys/alpha.kse").getSize());
    // The header bar sits above the panel, which keeps its layout's size.
    EXPECT_EQ (f.editor->getPanel()->getY(), CHeaderBar::height);
    EXPECT_EQ (f.editor->getHeight(), f.editor->getPanel()->getHeight() + CHeaderBar::height);

    struct Case
    {
        const char* search;
        juce::StringArray rows;
        const char* opened; // the entry opened, by name
    };
    const Case cases[] = {
        { "organ", { "[keys]", "Beta Organ" }, "Beta Organ" },
        { "STR", { "[sounds]", "Strings" }, "Strings" },
        { "keys soft", { "[sounds]", "Soft Keys" }, "Soft Keys" },
        { "nothing like it", {}, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.search);
        browser.setSearchText (c.search);
        EXPECT_EQ (rowTexts (browser), c.rows);
        if (c.opened == nullptr)
            continue;
        const int row = c.rows.indexOf (c.opened);
        const auto path = browser.entryAtRow (row)->path;
        ASSERT_TRUE (f.load (row));
        EXPECT_TRUE (f.processor.loadSucceeded.load());
        EXPECT_EQ (f.processor.getCurrentInstrumentPath(), path);
        // The host's program follows an entry of its list; the state names the entry.
        const int program = f.processor.getCurrentProgram();
        if (! path.containsChar ('#'))
            EXPECT_EQ (f.processor.instrumentFiles[program].getFullPathName(), path);
        juce::MemoryBlock state;
        f.processor.getStateInformation (state);
        EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (state.getData())), path);
        // Its memory is known now, and is what its samples take.
        ASSERT_EQ (browser.memoryByPath.count (path), 1u);
        EXPECT_GT (browser.memoryByPath[path], 1000u);
    }
    EXPECT_TRUE (f.failures.isEmpty()) << f.failures.joinIntoString ("\n");
}

TEST (LibraryBrowser, DroppedFilesLoadAndOthersAreRefused)
{
    LibraryEditor f;
    auto& editor = *f.editor;
    const auto outside = f.env.home.getChildFile ("outside");
    struct Case
    {
        juce::File dropped;
        juce::String loads;   // the path that plays afterwards; empty: unchanged
        juce::String refusal; // the editor's status starts with it
        juce::String failure; // the load's message contains it
    };
    const Case cases[] = {
        { writeInstrument (outside.getChildFile ("gamma.kse"), "Gamma Bells"), outside.getChildFile ("gamma.kse").getFullPathName(), {}, {} },
        { writeSfz (outside.getChildFile ("Choir.sfz")), outside.getChildFile ("Choir.sfz").getFullPathName(), {}, {} },
        { writeFont (outside.getChildFile ("drop.sf2")), outside.getChildFile ("drop.sf2").getFullPathName(), {}, {} },
        { outside.getChildFile ("folder"), outside.getChildFile ("folder/delta.kse").getFullPathName(), {}, {} },
        { outside.getChildFile ("notes.txt"), {}, "Not an instrument: notes.txt", {} },
        { outside.getChildFile ("broken.sf2"), {}, {}, "broken.sf2" },
        { outside.getChildFile ("broken.sfz"), {}, {}, "broken.sfz" },
    };
    writeInstrument (outside.getChildFile ("folder/delta.kse"), "Delta Harp");
    outside.getChildFile ("notes.txt").replaceWithText ("no instrument");
    outside.getChildFile ("broken.sf2").replaceWithText ("RIFF....sfbk but nothing more");
    outside.getChildFile ("broken.sfz").replaceWithText ("// no region here\n");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.dropped.getFileName());
        f.failures.clear();
        const auto before = f.processor.getCurrentInstrumentPath();
        const int lists = f.browser().getListsReceived();
        editor.fileDragEnter (juce::StringArray (c.dropped.getFullPathName()), 10, 10);
        EXPECT_TRUE (editor.isDropHighlighted());
        ASSERT_TRUE (editor.isInterestedInFileDrag (juce::StringArray (c.dropped.getFullPathName())));
        editor.filesDropped (juce::StringArray (c.dropped.getFullPathName()), 10, 10);
        EXPECT_FALSE (editor.isDropHighlighted());
        if (c.refusal.isNotEmpty())
        {
            EXPECT_TRUE (editor.getHeaderBar().getStatus().startsWith (c.refusal)) << editor.getHeaderBar().getStatus();
            pump (50);
            EXPECT_EQ (f.processor.getCurrentInstrumentPath(), before);
            continue;
        }
        // A folder's first instrument loads once the scanner has listed it.
        ASSERT_TRUE (waitForList (f.browser(), lists));
        ASSERT_TRUE (f.processor.waitForLoads (20000));
        pump (30);
        if (c.loads.isNotEmpty())
        {
            EXPECT_TRUE (f.processor.loadSucceeded.load());
            EXPECT_EQ (f.processor.getCurrentInstrumentPath(), c.loads);
            EXPECT_TRUE (f.failures.isEmpty()) << f.failures.joinIntoString ("\n");
        }
        else
        {
            // The importer's message, and what played goes on playing.
            ASSERT_EQ (f.failures.size(), 1);
            EXPECT_TRUE (f.failures[0].contains (c.failure)) << f.failures[0];
            EXPECT_GT (f.failures[0].fromFirstOccurrenceOf ("\n", false, false).length(), 0) << f.failures[0];
            EXPECT_EQ (f.processor.getCurrentInstrumentPath(), before);
            EXPECT_GT (f.processor.instrument.groupCount(), 0);
        }
    }
    // The dropped SoundFont's presets are listed; the first one is marked as loaded.
    f.browser().setSearchText ("keys");
    juce::StringArray dropped;
    for (const auto& entry : f.browser().getEntries())
        if (entry.file == outside.getChildFile ("drop.sf2").getFullPathName())
            dropped.add (entry.name + (entry.firstPreset ? " (first)" : ""));
    EXPECT_EQ (dropped, juce::StringArray ({ "Bright Keys (first)", "Soft Keys" }));
}

TEST (LibraryBrowser, AddToLibraryImportsIntoTheUserFolderAndTheHostSeesIt)
{
    LibraryEditor f;
    auto& browser = f.browser();
    const auto outside = f.env.home.getChildFile ("outside");
    const auto user = CLibraryBrowser::userLibraryFolder();
    struct Case
    {
        juce::File source;
        juce::File made; // a file, or the folder of a SoundFont's presets
        int instruments;
    };
    const Case cases[] = {
        { writeInstrument (outside.getChildFile ("copied.kse"), "Copied One"), user.getChildFile ("copied.kse"), 1 },
        { writeSfz (outside.getChildFile ("Pads.sfz")), user.getChildFile ("Pads.kse"), 1 },
        { writeFont (outside.getChildFile ("Organs.sf2")), user.getChildFile ("Organs"), 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.source.getFileName());
        CLibraryEntry entry;
        entry.file = entry.path = c.source.getFullPathName();
        auto& header = f.editor->getHeaderBar();
        browser.addToLibrary (entry);
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (! header.getStatus().startsWith ("Added") && juce::Time::getMillisecondCounter() < deadline)
            pump (10);
        EXPECT_TRUE (header.getStatus().startsWith ("Added")) << header.getStatus();
        const auto made = c.made.isDirectory() ? c.made.findChildFiles (juce::File::findFiles, false, "*.kse")
                                               : juce::Array<juce::File> (c.made);
        EXPECT_EQ (made.size(), c.instruments);
        // The user's folder is in the library and its new programs in the host's list.
        EXPECT_TRUE (f.processor.libraryFolders.contains (user.getFullPathName()));
        for (const auto& file : made)
            EXPECT_TRUE (f.processor.instrumentFiles.contains (file)) << file.getFullPathName();
        header.setStatus ({}, false);
    }
    // What played stays.
    EXPECT_EQ (f.processor.getCurrentInstrumentPath(), f.library.getChildFile ("keys/alpha.kse").getFullPathName());
}

TEST (LibraryBrowser, AFolderThatVanishesLosesItsEntries)
{
    LibraryEditor f;
    auto& browser = f.browser();
    const auto extra = f.env.home.getChildFile ("extra");
    writeInstrument (extra.getChildFile ("epsilon.kse"), "Epsilon Flute");
    int lists = browser.getListsReceived();
    browser.addFolder (extra.getFullPathName());
    ASSERT_TRUE (waitForList (browser, lists));
    EXPECT_GE (browser.rowOfPath (extra.getChildFile ("epsilon.kse").getFullPathName()), 0);

    // Shown in the list, then gone from the disk: a later look drops its entries.
    f.editor->showTab (CHeaderBar::Tab::library);
    ASSERT_TRUE (extra.deleteRecursively());
    const auto epsilonRow = [&] { return browser.rowOfPath (extra.getChildFile ("epsilon.kse").getFullPathName()); };
    EXPECT_TRUE (waitUntil (browser, [&] { return epsilonRow() == -1; }));
    EXPECT_EQ (rowTexts (browser).size(), 7);
    // A folder that comes back is listed again.
    writeInstrument (extra.getChildFile ("epsilon.kse"), "Epsilon Flute");
    EXPECT_TRUE (waitUntil (browser, [&] { return epsilonRow() >= 0; }));
}

// Ten thousand files in one folder: listed by the scanner's thread, searched on this
// one. The times are printed, not checked; the rows are.
TEST (LibraryBrowser, TenThousandFilesInOneFolder)
{
    BrowserEnvironment env;
    CKSH processor;
    const auto folder = env.home.getChildFile ("big");
    folder.createDirectory();
    constexpr int count = 10000;
    for (int i = 0; i < count; ++i)
        folder.getChildFile ("Sound " + juce::String (i).paddedLeft ('0', 5) + ".sfz").replaceWithText ("<region> sample=x.wav\n");
    processor.libraryFolders = folder.getFullPathName();
    std::unique_ptr<CKSHGUI> editor (dynamic_cast<CKSHGUI*> (processor.createEditorIfNeeded()));
    auto& browser = editor->getLibraryBrowser();
    const double started = juce::Time::getMillisecondCounterHiRes();
    editor->showTab (CHeaderBar::Tab::library);
    ASSERT_TRUE (waitForList (browser, 0, 120000));
    const double listed = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (browser.getNumRows(), count + 1);
    browser.setSearchText ("09999");
    const double searched = juce::Time::getMillisecondCounterHiRes();
    ASSERT_EQ (browser.getNumRows(), 2);
    EXPECT_EQ (browser.entryAtRow (1)->name, "Sound 09999");
    browser.setSearchText ("sound 0000");
    EXPECT_EQ (browser.getNumRows(), 11);
    std::cout << "[ figures  ] " << count << " files listed in " << juce::roundToInt (listed - started) << " ms (scanner thread), one search over them "
              << juce::String (searched - listed, 1) << " ms (message thread)" << std::endl;

    // The folder added to the library through the browser: listed and named on the
    // library thread; the message thread only takes the program list in.
    processor.libraryFolders = {};
    const double asked = juce::Time::getMillisecondCounterHiRes();
    browser.addFolder (folder.getFullPathName());
    const double returned = juce::Time::getMillisecondCounterHiRes();
    for (const auto deadline = juce::Time::getMillisecondCounter() + 120000;
         processor.getNumPrograms() < count && juce::Time::getMillisecondCounter() < deadline;)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    EXPECT_EQ (processor.getNumPrograms(), count);
    std::cout << "[ figures  ] added as a library folder: the call returned in " << juce::String (returned - asked, 2)
              << " ms, the " << count << " programs followed in " << juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - asked)
              << " ms" << std::endl;
}
