// The library scan, load requests, the state block and the settings file, with the
// real processor, real instrument files and the message loop running on this thread.

#include "CKSH.h"
#include "ProcessorFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
using testing_support::ProcessorEnvironment;

// A small external-sample instrument with `groupCount` groups of one zone each.
juce::File writeInstrument (const juce::File& file, const std::string& name, int groupCount, uint32_t colour = 0xFF336699u)
{
    return testing_support::writeTestInstrument (file, name, groupCount, { nullptr, 4, 2000, colour });
}

juce::MemoryBlock stateOf (CKSH& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}
} // namespace

TEST (Library, FolderListsSplitQuotesSpacesAndEmptyEntries)
{
    const auto folders = CKSH::splitFolderList (" /a/b ; \"/c d/e\";;  \"\" ;/f");
    EXPECT_EQ (folders, juce::StringArray ({ "/a/b", "/c d/e", "/f" }));
}

TEST (Library, DefaultFolderSitsBesideTheModuleOrItsBundle)
{
    EXPECT_EQ (CKSH::defaultLibraryFolderFor ("/x/Hearthwood.so"), "/x/Hearthwood.instruments");
    EXPECT_EQ (CKSH::defaultLibraryFolderFor ("/x/Hearthwood.vst3/Contents/x86_64-linux/Hearthwood.so"), "/x/Hearthwood.instruments");
    EXPECT_EQ (CKSH::defaultLibraryFolderFor ("/x/Hearthwood.lv2/libHearthwood.so"), "/x/Hearthwood.instruments");
    EXPECT_EQ (CKSH::defaultLibraryFolderFor ("/x/Hearthwood"), "/x/Hearthwood.instruments");
    // Installed where hosts look: the search folders themselves are no bundles.
    EXPECT_EQ (CKSH::defaultLibraryFolderFor ("/home/u/.lv2/Hearthwood.lv2/libHearthwood.so"), "/home/u/.lv2/Hearthwood.instruments");
    EXPECT_EQ (CKSH::defaultLibraryFolderFor ("/home/u/.vst3/Hearthwood.vst3/Contents/x86_64-linux/Hearthwood.so"), "/home/u/.vst3/Hearthwood.instruments");
    EXPECT_EQ (CKSH::defaultLibraryFolderFor ("/home/u/.vst/Hearthwood.so"), "/home/u/.vst/Hearthwood.instruments");
    EXPECT_EQ (CKSH::defaultLibraryFolderFor (""), "");
}

TEST (Library, ScanSortsByFullPathAndLoadsTheFirstProgram)
{
    ProcessorEnvironment env;
    const auto root = env.home.getChildFile ("lib");
    writeInstrument (root.getChildFile ("A/z.kse"), "Zed", 1);
    writeInstrument (root.getChildFile ("B/sub/a.kse"), "Aye", 1);
    root.getChildFile ("B/notes.txt").replaceWithText ("not an instrument");

    CKSH processor;
    EXPECT_EQ (processor.getCurrentProgram(), 0); // nothing loaded yet
    const auto list = root.getChildFile ("A").getFullPathName() + ";\"" + root.getChildFile ("B").getFullPathName() + "\"";
    processor.scanLibrary (list);

    ASSERT_EQ (processor.getNumPrograms(), 2);
    EXPECT_EQ (processor.instrumentFiles[0], root.getChildFile ("A/z.kse"));
    EXPECT_EQ (processor.instrumentFiles[1], root.getChildFile ("B/sub/a.kse"));
    EXPECT_EQ (processor.getProgramName (0), "Zed");
    EXPECT_EQ (processor.getProgramName (1), "Aye");
    EXPECT_EQ (processor.getProgramName (5), "");
    EXPECT_EQ (processor.requestedInstrumentPath, root.getChildFile ("A/z.kse").getFullPathName());

    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_TRUE (processor.loadSucceeded.load());
    EXPECT_EQ (processor.instrument.name, "Zed");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    ASSERT_NE (processor.playerLayout, nullptr);
    EXPECT_TRUE (processor.playerLayout->hasTagName ("player"));
    EXPECT_TRUE (processor.playerImage.isValid()); // the built-in panel picture

    // The folder list is remembered at once.
    juce::PropertiesFile saved (CKSH::settingsFile(), CKSH::settingsOptions());
    EXPECT_EQ (saved.getValue ("Vexmorra:Hearthwood.instruments"), list);

    processor.setCurrentProgram (1);
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_EQ (processor.instrument.name, "Aye");
    EXPECT_EQ (processor.getCurrentProgram(), 1);
}

TEST (Library, FirstNoteAfterALoadSounds)
{
    // The loader queues controller resets (all sound off among them); they belong
    // before the first block's notes, not after them.
    ProcessorEnvironment env;
    const auto file = writeInstrument (env.home.getChildFile ("first/inst.kse"), "First", 1);
    for (bool offline : { false, true })
    {
        CKSH processor;
        processor.setNonRealtime (offline);
        processor.prepareToPlay (44100.0, 512);
        processor.loadInstrument (-1, file.getFullPathName(), {}, false);
        ASSERT_TRUE (processor.waitForLoads (20000));
        juce::AudioBuffer<float> buffer (32, 512);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        processor.processBlock (buffer, midi);
        EXPECT_GT (buffer.getMagnitude (0, 256, 256), 0.01f) << (offline ? "offline" : "real time");
    }
}

TEST (Library, QuickProgramChangesEndWithTheLastOneLoaded)
{
    ProcessorEnvironment env;
    const auto root = env.home.getChildFile ("quick");
    for (int i = 0; i < 3; ++i)
        writeInstrument (root.getChildFile ("i" + juce::String (i) + ".kse"), "Instrument " + std::to_string (i), 2);
    CKSH processor;
    processor.scanLibrary (root.getFullPathName());
    ASSERT_TRUE (processor.waitForLoads (20000));
    // A host that sets a program only when it differs from the current one (as JUCE's
    // VST2 host does) is told the program asked for while its load is on the way, so
    // a switch back to the loaded program is not dropped.
    for (int program : { 1, 2, 0, 1, 2, 0 })
    {
        if (processor.getCurrentProgram() != program)
            processor.setCurrentProgram (program);
        EXPECT_EQ (processor.getCurrentProgram(), program);
    }
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_EQ (processor.instrument.name, "Instrument 0");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    for (int program : { 1, 2, 0, 1, 2 })
        processor.setCurrentProgram (program);
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_EQ (processor.instrument.name, "Instrument 2");
    EXPECT_EQ (processor.getCurrentProgram(), 2);
    EXPECT_EQ (processor.instrument.groups.size(), 2u);
}

TEST (Library, MissingFolderAndBrokenFilesLeaveThePluginRunning)
{
    ProcessorEnvironment env;
    const auto root = env.home.getChildFile ("broken");
    root.getChildFile ("bad.kse").create();
    root.getChildFile ("bad.kse").replaceWithText ("not an instrument at all");

    CKSH processor;
    juce::StringArray failures;
    processor.showLoadFailure = [&] (const juce::String& message) { failures.add (message); };
    processor.scanLibrary ("/no/such/folder");
    EXPECT_EQ (processor.getNumPrograms(), 0);

    processor.scanLibrary (root.getFullPathName());
    ASSERT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getProgramName (0), "");
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_FALSE (processor.loadSucceeded.load());
    EXPECT_EQ (failures, juce::StringArray ("Unable to load this instrument: " + root.getChildFile ("bad.kse").getFullPathName()));

    // The same path again starts nothing, failed or not.
    processor.loadInstrument (-1, root.getChildFile ("bad.kse").getFullPathName(), {}, false);
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_EQ (failures.size(), 1);

    juce::AudioBuffer<float> buffer (32, 256);
    juce::MidiBuffer midi;
    processor.prepareToPlay (44100.0, 256);
    processor.processBlock (buffer, midi);
    for (int c = 0; c < 32; ++c)
        EXPECT_EQ (buffer.getMagnitude (c, 0, 256), 0.0f);
}

TEST (State, EmptyProcessorSavesPathlessBlockThatRestoresNothing)
{
    ProcessorEnvironment env;
    CKSH processor;
    const auto block = stateOf (processor);
    const size_t groups = processor.instrument.groups.size();
    ASSERT_EQ (block.getSize(), 1 + 600 + 580 * groups);
    EXPECT_EQ (static_cast<const char*> (block.getData())[0], 0);
    EXPECT_EQ (0, std::memcmp (static_cast<const char*> (block.getData()) + 1, &processor.instrument.record, sizeof (KInstrumentRecord)));

    processor.instrument.record.gainDb = -12.0f;
    processor.setStateInformation (block.getData(), (int) block.getSize());
    ASSERT_TRUE (processor.waitForLoads (5000));
    EXPECT_EQ (processor.instrument.record.gainDb, -12.0f);
}

TEST (State, RoundTripAppliesListedFieldsAndGroupsWithoutReloading)
{
    ProcessorEnvironment env;
    const auto file = writeInstrument (env.home.getChildFile ("one/inst.kse"), "One", 2);
    CKSH first;
    first.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (first.waitForLoads (20000));
    ASSERT_TRUE (first.loadSucceeded.load());

    first.instrument.record.gainDb = -9.0f;
    first.instrument.record.delayFeedback = 0.7f;
    first.instrument.record.reverbSend = 0.4f;
    first.instrument.record.clipOutput = 0;
    first.instrument.groups[1]->record.volumeDb = -4.0f;
    first.instrument.groups[1]->record.active = 1;
    first.instrument.setCurrentGroup (1);
    const auto saved = stateOf (first);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (saved.getData())), file.getFullPathName());

    CKSH second;
    second.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (second.waitForLoads (20000));
    ASSERT_TRUE (second.loadSucceeded.load());
    const auto& r = second.instrument.record;
    EXPECT_EQ (r.gainDb, -9.0f);
    EXPECT_EQ (r.delayFeedback, 0.7f);
    EXPECT_EQ (r.reverbSend, 0.0f); // never restored
    EXPECT_EQ (r.clipOutput, 1);    // kept from the file
    EXPECT_EQ (second.instrument.groups[1]->record.volumeDb, -4.0f);
    EXPECT_EQ (second.instrument.activeGroups.size(), 2u);
    EXPECT_EQ (second.instrument.currentGroup, second.instrument.groups[1].get());

    // Restoring what was restored changes nothing: the next save is byte-identical.
    const auto resaved = stateOf (second);
    second.setStateInformation (resaved.getData(), (int) resaved.getSize());
    ASSERT_TRUE (second.waitForLoads (20000));
    EXPECT_EQ (stateOf (second), resaved);

    // The same instrument again: the settings apply without a reload.
    second.instrument.groups[0]->zones.front()->record.volumeDb = 99.0f; // a reload would reset this
    second.instrument.record.gainDb = 0.0f;
    second.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (second.waitForLoads (20000));
    EXPECT_EQ (second.instrument.record.gainDb, -9.0f);
    EXPECT_EQ (second.instrument.groups[0]->zones.front()->record.volumeDb, 99.0f);
}

TEST (State, StateForTheInstrumentStillLoadingAppliesAfterThatLoad)
{
    ProcessorEnvironment env;
    const auto file = writeInstrument (env.home.getChildFile ("s/inst.kse"), "S", 2);
    CKSH first;
    first.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (first.waitForLoads (20000));
    first.instrument.record.gainDb = -21.0f;
    first.instrument.groups[1]->record.pan = 0.5f;
    const auto saved = stateOf (first);

    for (int round = 0; round < 5; ++round)
    {
        CKSH second;
        second.scanLibrary (file.getParentDirectory().getFullPathName()); // starts loading the same file
        second.setStateInformation (saved.getData(), (int) saved.getSize()); // only a state job
        ASSERT_TRUE (second.waitForLoads (20000));
        EXPECT_EQ (second.instrument.record.gainDb, -21.0f);
        ASSERT_EQ (second.instrument.groups.size(), 2u);
        EXPECT_EQ (second.instrument.groups[1]->record.pan, 0.5f);
    }
}

// The loader runs jobs on more than one thread, so jobs waiting at once may take the
// instrument in either order: whatever was asked for last is what holds. Two states
// for the instrument that is loading (a host restoring one state into a new instance,
// then its own), and a state followed by a load of another instrument.
TEST (State, TheLastRequestHoldsInWhateverOrderTheJobsRun)
{
    ProcessorEnvironment env;
    const auto a = writeInstrument (env.home.getChildFile ("order/a.kse"), "A", 2);
    const auto b = writeInstrument (env.home.getChildFile ("order/b.kse"), "B", 2);
    const auto reopen = env.home.getChildFile ("reopen");
    testing_support::writeTestInstrument (reopen.getChildFile ("a.kse"), "Long", 1, { nullptr, 4, 1000000, 0 });
    b.copyFileTo (reopen.getChildFile ("b.kse"));
    b.getSiblingFile ("b.wav").copyFileTo (reopen.getChildFile ("b.wav"));
    juce::MemoryBlock quiet, loud, quietB;
    float ownGainOfB = 0.0f;
    {
        CKSH first (false);
        first.loadInstrument (-1, reopen.getChildFile ("b.kse").getFullPathName(), {}, false);
        ASSERT_TRUE (first.waitForLoads (20000));
        ownGainOfB = first.instrument.record.gainDb;
        first.instrument.record.gainDb = -21.0f;
        quietB = stateOf (first);
        first.loadInstrument (-1, a.getFullPathName(), {}, false);
        ASSERT_TRUE (first.waitForLoads (20000));
        first.instrument.record.gainDb = -21.0f;
        quiet = stateOf (first);
        first.instrument.record.gainDb = -6.0f;
        loud = stateOf (first);
    }
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE (round);
        CKSH second (false);
        second.loadInstrument (-1, a.getFullPathName(), {}, false);
        second.setStateInformation (quiet.getData(), (int) quiet.getSize());
        second.setStateInformation (loud.getData(), (int) loud.getSize());
        ASSERT_TRUE (second.waitForLoads (20000));
        EXPECT_EQ (second.instrument.record.gainDb, -6.0f);

        second.setStateInformation (quiet.getData(), (int) quiet.getSize());
        second.loadInstrument (-1, b.getFullPathName(), {}, false);
        ASSERT_TRUE (second.waitForLoads (20000));
        EXPECT_EQ (second.instrument.name, "B");
        EXPECT_EQ (second.instrument.record.gainDb, ownGainOfB) << "the state of A applied to B";

        // A host reopening a session: the library's first program is loading (a long
        // sample) when the host chooses the saved program and then gives its state.
        if (round >= 2)
            continue;
        CKSH third (false);
        third.scanLibrary (reopen.getFullPathName());
        for (int wait = 0; wait < 2000 && ! third.loaderPool.getNamesOfAllJobs (true).contains ("load"); ++wait)
            juce::Thread::sleep (1);
        third.setCurrentProgram (1);
        third.setStateInformation (quietB.getData(), (int) quietB.getSize());
        ASSERT_TRUE (third.waitForLoads (20000));
        EXPECT_EQ (third.instrument.name, "B");
        EXPECT_EQ (third.instrument.record.gainDb, -21.0f) << "the state for B taken by the load of A";
    }
}

// A host may hand a state over from a thread of its own while audio renders: each
// state starts a load job (another instrument) or a state job (the same one), and the
// last state given is the one that holds once the jobs are done.
TEST (State, SetFromAnotherThreadWhileRenderingAndLoading)
{
    ProcessorEnvironment env;
    const auto a = writeInstrument (env.home.getChildFile ("t/a.kse"), "A", 2);
    const auto b = writeInstrument (env.home.getChildFile ("t/b.kse"), "B", 3);
    juce::MemoryBlock stateA, stateB;
    {
        CKSH source;
        source.loadInstrument (-1, a.getFullPathName(), {}, false);
        ASSERT_TRUE (source.waitForLoads (20000));
        source.instrument.record.gainDb = -7.0f;
        stateA = stateOf (source);
        source.loadInstrument (-1, b.getFullPathName(), {}, false);
        ASSERT_TRUE (source.waitForLoads (20000));
        source.instrument.record.gainDb = -13.0f;
        source.instrument.groups[2]->record.pan = -0.5f;
        stateB = stateOf (source);
    }

    CKSH processor;
    processor.prepareToPlay (44100.0, 64);
    std::atomic<bool> running { true };
    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (32, 64);
        juce::MidiBuffer midi;
        int note = 48;
        while (running.load())
        {
            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 90), 0);
            midi.addEvent (juce::MidiMessage::noteOff (1, note == 48 ? 72 : note - 1), 7);
            note = note >= 72 ? 48 : note + 1;
            {
                const juce::ScopedLock lock (processor.getCallbackLock());
                if (! processor.isSuspended())
                    processor.processBlock (buffer, midi);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    std::atomic<bool> handedOver { false };
    std::thread host ([&] {
        for (int i = 0; i < 12; ++i)
        {
            const auto& state = i % 3 == 1 ? stateA : stateB;
            processor.setStateInformation (state.getData(), (int) state.getSize());
            std::this_thread::sleep_for (std::chrono::milliseconds (i % 4 * 3));
        }
        handedOver = true;
    });
    // This thread is the message thread: the loads hand their results to it.
    while (! handedOver.load())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    host.join();
    ASSERT_TRUE (processor.waitForLoads (20000));
    running = false;
    audio.join();

    EXPECT_TRUE (processor.loadSucceeded.load());
    EXPECT_EQ (processor.instrument.record.gainDb, -13.0f);
    ASSERT_EQ (processor.instrument.groups.size(), 3u);
    EXPECT_EQ (processor.instrument.groups[2]->record.pan, -0.5f);
    // (Notes switch groups of trigger mode "Always" on, so the active flags are not
    // compared with the saved ones.)
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (stateOf (processor).getData())), b.getFullPathName());
}

TEST (State, GroupCountMismatchDropsOnlyTheGroupPart)
{
    ProcessorEnvironment env;
    const auto file = env.home.getChildFile ("g/inst.kse");
    writeInstrument (file, "G", 2);
    CKSH first;
    first.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (first.waitForLoads (20000));
    first.instrument.record.gainDb = -5.0f;
    first.instrument.groups[0]->record.volumeDb = -8.0f;
    const auto saved = stateOf (first);

    writeInstrument (file, "G", 3); // the instrument gained a group since
    CKSH second;
    second.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_TRUE (second.waitForLoads (20000));
    EXPECT_EQ (second.instrument.record.gainDb, -5.0f);
    ASSERT_EQ (second.instrument.groups.size(), 3u);
    EXPECT_EQ (second.instrument.groups[0]->record.volumeDb, 0.0f);
}

TEST (State, TruncatedOrForeignBlocksNeverReadPastTheirEnd)
{
    ProcessorEnvironment env;
    const auto file = writeInstrument (env.home.getChildFile ("t/inst.kse"), "T", 2);
    CKSH source;
    source.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (source.waitForLoads (20000));
    source.instrument.record.gainDb = -3.0f;
    const auto saved = stateOf (source);

    CKSH target;
    target.loadInstrument (-1, file.getFullPathName(), {}, false);
    ASSERT_TRUE (target.waitForLoads (20000));
    // Every cut: copied into a buffer of exactly that size so a read past the end
    // shows under AddressSanitizer.
    for (size_t length = 0; length <= saved.getSize(); length += (length < 40 ? 1 : 97))
    {
        std::vector<char> cut (static_cast<const char*> (saved.getData()), static_cast<const char*> (saved.getData()) + length);
        target.setStateInformation (cut.data(), (int) cut.size());
        ASSERT_TRUE (target.waitForLoads (20000));
    }
    // No NUL at all: not one of ours.
    std::vector<char> foreign (700, 'x');
    target.instrument.record.gainDb = 1.0f;
    target.setStateInformation (foreign.data(), (int) foreign.size());
    ASSERT_TRUE (target.waitForLoads (5000));
    EXPECT_EQ (target.instrument.record.gainDb, 1.0f);
    EXPECT_EQ (target.instrument.name, "T");
}

TEST (Settings, StoredLibraryUsedOnlyWhenItIsOneExistingFolderAndKeysIgnoreCase)
{
    ProcessorEnvironment env;
    const auto library = env.home.getChildFile ("stored");
    writeInstrument (library.getChildFile ("x.kse"), "Stored", 1);
    {
        juce::PropertiesFile settings (CKSH::settingsFile(), CKSH::settingsOptions());
        settings.setValue ("VEXMORRA:HEARTHWOOD.INSTRUMENTS", library.getFullPathName() + ";" + env.home.getFullPathName());
        settings.saveIfNeeded();
    }
    {
        CKSH processor;
        EXPECT_NE (processor.libraryFolders, library.getFullPathName());
        EXPECT_EQ (processor.getNumPrograms(), 0);
    }
    {
        juce::PropertiesFile settings (CKSH::settingsFile(), CKSH::settingsOptions());
        settings.setValue ("vexmorra:hearthwood.instruments", library.getFullPathName());
        settings.saveIfNeeded();
    }
    CKSH processor;
    EXPECT_EQ (processor.libraryFolders, library.getFullPathName());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_EQ (processor.instrument.name, "Stored");
}

namespace
{
juce::File writeSettings (const juce::File& file, const juce::String& key, const juce::String& value)
{
    file.getParentDirectory().createDirectory();
    juce::PropertiesFile settings (file, CKSH::settingsOptions());
    settings.setValue (key, value);
    EXPECT_TRUE (settings.save());
    return file;
}

struct ScopedVariable
{
    std::string name;
    ScopedVariable (const char* n, const juce::String& value) : name (n) { setenv (n, value.toRawUTF8(), 1); }
    ~ScopedVariable() { unsetenv (name.c_str()); }
};
} // namespace

// Settings live in $XDG_CONFIG_HOME (default ~/.config) under the settings folder name;
// the file earlier versions kept in ~/Kelvory Sound Host moves there once.
TEST (Settings, FileLivesInTheConfigFolderAndAnEarlierOneMovesThereOnce)
{
    ProcessorEnvironment env;
    const auto expected = env.home.getChildFile (".config/Kelvory Sound Host/pluginsettings.xml");
    const auto legacy = env.home.getChildFile ("Kelvory Sound Host/pluginsettings.xml");
    EXPECT_EQ (CKSH::settingsFile(), expected);
    EXPECT_EQ (CKSH::legacySettingsFile(), legacy);

    writeSettings (legacy, "missing folder", "/samples/old");
    {
        CKSH processor;
        EXPECT_EQ (processor.settings->getValue ("missing folder"), "/samples/old");
    }
    EXPECT_TRUE (expected.existsAsFile());
    EXPECT_FALSE (legacy.exists());
    EXPECT_FALSE (legacy.getParentDirectory().exists()) << "the emptied folder stays behind";

    // Once there, a file reappearing at the old place is left alone.
    writeSettings (legacy, "missing folder", "/samples/older");
    {
        CKSH processor;
        EXPECT_EQ (processor.settings->getValue ("missing folder"), "/samples/old");
    }
    EXPECT_TRUE (legacy.existsAsFile());

    // XDG_CONFIG_HOME when it is an absolute path; empty or relative, it is ignored.
    struct Case
    {
        juce::String value;
        juce::File folder;
    };
    const Case cases[] = {
        { env.home.getChildFile ("elsewhere").getFullPathName(), env.home.getChildFile ("elsewhere") },
        { "", env.home.getChildFile (".config") },
        { "relative/config", env.home.getChildFile (".config") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        ScopedVariable variable ("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ (CKSH::settingsFile(), c.folder.getChildFile ("Kelvory Sound Host/pluginsettings.xml"));
    }
}

// A settings file that cannot be read or moved is kept, and the settings start from
// their defaults; the user's folders are not lost.
TEST (Settings, UnreadableOrUnmovableFilesAreKeptAndDefaultsUsed)
{
    ProcessorEnvironment env;
    const auto legacy = CKSH::legacySettingsFile();
    const auto settingsFile = CKSH::settingsFile();

    // An earlier file that is no settings document stays where it is.
    legacy.getParentDirectory().createDirectory();
    legacy.replaceWithText ("<<< not a settings file");
    {
        CKSH processor;
        EXPECT_EQ (processor.settings->getValue ("missing folder"), "");
    }
    EXPECT_EQ (legacy.loadFileAsString(), "<<< not a settings file");
    legacy.deleteFile();

    // An earlier file that cannot move (the configuration folder cannot be made: a file
    // stands where it would go) stays, and the defaults are used.
    writeSettings (legacy, "missing folder", "/samples/kept");
    env.home.getChildFile ("blocked").replaceWithText ("a file, not a folder");
    {
        ScopedVariable variable ("XDG_CONFIG_HOME", env.home.getChildFile ("blocked/config").getFullPathName());
        CKSH processor;
        EXPECT_EQ (processor.settings->getValue ("missing folder"), "");
    }
    EXPECT_TRUE (legacy.existsAsFile());
    EXPECT_EQ (juce::PropertiesFile (legacy, CKSH::settingsOptions()).getValue ("missing folder"), "/samples/kept");
    legacy.deleteFile();

    // A file in the new place that cannot be read is set aside rather than overwritten.
    settingsFile.getParentDirectory().createDirectory();
    settingsFile.replaceWithText ("<PROPERTIES><VALUE name=");
    {
        CKSH processor;
        EXPECT_EQ (processor.settings->getValue ("missing folder"), "");
        processor.settings->setValue ("missing folder", "/samples/new");
    }
    const auto aside = settingsFile.getSiblingFile ("pluginsettings.xml.unreadable");
    EXPECT_EQ (aside.loadFileAsString(), "<PROPERTIES><VALUE name=");
    EXPECT_EQ (juce::PropertiesFile (settingsFile, CKSH::settingsOptions()).getValue ("missing folder"), "/samples/new");
}

// The default library: the folder beside the module when it exists, the user's
// $XDG_DATA_HOME/Hearthwood/Instruments (default ~/.local/share/...), the system's.
TEST (Library, DefaultListBesideTheModuleThenTheUsersThenTheSystems)
{
    ProcessorEnvironment env;
    const auto userLibrary = env.home.getChildFile (".local/share/Hearthwood/Instruments").getFullPathName();
    const auto module = env.home.getChildFile ("plugins/Hearthwood.lv2/libHearthwood.so").getFullPathName();
    EXPECT_EQ (CKSH::defaultLibraryFolders (module), userLibrary + ";/usr/share/hearthwood/instruments");
    env.home.getChildFile ("plugins/Hearthwood.instruments").createDirectory();
    EXPECT_EQ (CKSH::defaultLibraryFolders (module),
               env.home.getChildFile ("plugins/Hearthwood.instruments").getFullPathName() + ";" + userLibrary + ";/usr/share/hearthwood/instruments");
    {
        ScopedVariable variable ("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ (CKSH::splitFolderList (CKSH::defaultLibraryFolders ({}))[0], "/data/home/Hearthwood/Instruments");
    }
    {
        ScopedVariable variable ("XDG_DATA_HOME", "data/home");
        EXPECT_EQ (CKSH::splitFolderList (CKSH::defaultLibraryFolders ({}))[0], userLibrary);
    }

    // A new processor finds an instrument placed in the user's library.
    writeInstrument (juce::File (userLibrary).getChildFile ("Keys/piano.kse"), "User Piano", 1);
    CKSH processor;
    ASSERT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getProgramName (0), "User Piano");
    ASSERT_TRUE (processor.waitForLoads (20000));
    EXPECT_EQ (processor.instrument.name, "User Piano");
}

TEST (MissingSamples, SearchedInTheirTreeThenRememberedFoldersThenTheChooser)
{
    ProcessorEnvironment env;
    CKSH processor;
    juce::StringArray asked;
    juce::String answer;
    processor.chooseFolder = [&] (const juce::String& title, const juce::String&) {
        asked.add (title);
        return answer;
    };

    const auto tree = env.home.getChildFile ("tree");
    tree.getChildFile ("deep/er/kick.wav").create();
    processor.missingSamplePath = tree.getChildFile ("kick.wav").getFullPathName();
    processor.findMissingSample();
    EXPECT_EQ (processor.missingSamplePath, tree.getChildFile ("deep/er/kick.wav").getFullPathName());
    EXPECT_TRUE (asked.isEmpty());

    const auto remembered = env.home.getChildFile ("remembered");
    remembered.getChildFile ("snare.wav").create();
    processor.settings->setValue ("Missing Folder", "\"" + remembered.getFullPathName() + "\"");
    processor.missingSamplePath = "D:\\Old Drive\\Samples\\snare.wav"; // written on another system
    processor.findMissingSample();
    EXPECT_EQ (processor.missingSamplePath, remembered.getChildFile ("snare.wav").getFullPathName());
    EXPECT_TRUE (asked.isEmpty());

    const auto chosen = env.home.getChildFile ("chosen");
    chosen.getChildFile ("a/hat.wav").create();
    answer = chosen.getFullPathName();
    processor.missingSamplePath = "D:\\Samples\\hat.wav";
    processor.findMissingSample();
    EXPECT_EQ (asked, juce::StringArray ("Locate Sample Folder for hat.wav"));
    EXPECT_EQ (processor.missingSamplePath, chosen.getChildFile ("a/hat.wav").getFullPathName());
    EXPECT_EQ (processor.settings->getValue ("missing folder"), chosen.getFullPathName());

    answer = {}; // cancelled
    processor.missingSamplePath = "D:\\Samples\\nowhere.wav";
    processor.findMissingSample();
    EXPECT_EQ (processor.missingSamplePath, "");
}

TEST (Headless, NoChooserOrMessageBoxIsOpened)
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        GTEST_SKIP() << "a display is connected";
    ProcessorEnvironment env;
    CKSH processor; // no chooser or message hooks: the real windows, which need a screen

    // The chooser for a missing sample counts as cancelled.
    processor.missingSamplePath = "D:\\Samples\\nowhere.wav";
    processor.findMissingSample();
    EXPECT_EQ (processor.missingSamplePath, "");

    // A failed load's message goes to the log.
    const auto bad = env.home.getChildFile ("bad.kse");
    bad.replaceWithText ("not an instrument");
    processor.loadInstrument (-1, bad.getFullPathName(), {}, false);
    ASSERT_TRUE (processor.waitForLoads (20000));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (processor.getCurrentInstrumentPath().isEmpty());
}

TEST (MissingSamples, PathTooLongForTheEngineIsNotFound)
{
    ProcessorEnvironment env;
    CKSH processor;
    auto folder = env.home;
    while (folder.getFullPathName().length() < 600)
        folder = folder.getChildFile ("a-rather-long-folder-name");
    folder.getChildFile ("long.wav").create();
    processor.chooseFolder = [&] (const juce::String&, const juce::String&) { return folder.getFullPathName(); };
    char buffer[512];
    processor.locateMissingSample ("D:\\long.wav", buffer, (int) sizeof (buffer));
    EXPECT_EQ (buffer[0], 0);
}

TEST (Loading, DestroyingTheProcessorDuringALoadNeitherHangsNorCrashes)
{
    ProcessorEnvironment env;
    const auto file = writeInstrument (env.home.getChildFile ("d/inst.kse"), "D", 1);
    // The sample is missing, so the load waits for the message thread's search,
    // which this thread never gets to run before the processor goes.
    file.getSiblingFile ("inst.wav").deleteFile();
    for (int round = 0; round < 3; ++round)
    {
        auto processor = std::make_unique<CKSH>();
        processor->chooseFolder = [] (const juce::String&, const juce::String&) { return juce::String(); };
        processor->loadInstrument (-1, file.getFullPathName(), {}, false);
        juce::Thread::sleep (round * 20);
        processor.reset();
    }
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

TEST (Info, ThreeLines)
{
    ProcessorEnvironment env;
    CKSH processor;
    EXPECT_EQ (processor.instrumentInfoText(), "Vendor: No instrument loaded\nEngine Version: 21006\nPlayer Version: 2.10.6");
}
