/*
 * Lists instruments from the library folders and from dropped files in a searchable table, and
 * loads the chosen one or copies it into the user library. A CLibraryScanner thread takes its
 * sources from setSources. It rebuilds the list when a rescan is forced or when a signature of the
 * sources and their folder times changes, then posts the sorted, de-duplicated list to the message
 * thread through onList. The browser filters that list by search words into rows under group
 * headings, polls the processor every half second for its folders and its current instrument, and
 * remembers the sample memory of each loaded path. Each class keeps an `alive` flag that its
 * asynchronous callbacks check before they touch the object.
 */
#include "CLibraryBrowser.h"

#include "CKSH.h"
#include "CStoredText.h"
#include "Importer.h"
#include "KseReader.h"

#include <algorithm>
#include <set>

namespace
{
// The group given to dropped sources. The sort places this group after the library folders, and
// receive looks it up when a dropped folder is waiting to load.
const juce::String droppedGroup = "Dropped files";

bool isSoundFont (const juce::File& file) { return file.hasFileExtension ("sf2;sf3"); }

// A group's title: its folder, the home folder written "~".
juce::String groupTitle (const juce::String& group)
{
    // With a home of /home/a, the group /home/a/Music becomes ~/Music. /home/ab stays unchanged,
    // because the prefix must be followed by a slash.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    if (home.length() > 1 && group.startsWith (home + "/"))
        return "~" + group.substring (home.length());
    return group;
}

// A SoundFont gives one entry per preset, with `path` set to the preset's address and `file` to
// the SoundFont. Every other file gives a single entry whose path and file are the same.
void addFile (const juce::File& file, const juce::String& group, CLibraryList& into,
              std::map<juce::String, CLibraryScanner::PresetCacheEntry>& presetCache)
{
    const auto path = file.getFullPathName();
    CLibraryEntry entry;
    entry.file = path;
    entry.path = path;
    entry.group = group;
    entry.bytes = file.getSize();
    if (isSoundFont (file))
    {
        // The cache is keyed by full path and is kept between scans. It is reread when it is
        // empty, or when the file's size or modification time has changed, so an unchanged
        // SoundFont is not parsed again. A file that cannot be read leaves an empty entry, so it
        // is tried again on every scan.
        auto& cached = presetCache[path];
        const auto modified = file.getLastModificationTime();
        if (cached.presets.empty() || cached.bytes != entry.bytes || cached.modified != modified)
        {
            cached = {};
            cached.bytes = entry.bytes;
            cached.modified = modified;
            std::vector<hwimport::PresetName> presets;
            std::string error;
            if (hwimport::listSoundFontPresets (path.toStdString(), presets, error))
                for (const auto& preset : presets)
                {
                    auto name = juce::String::fromUTF8 (preset.name.c_str()).trim();
                    // A preset with no name is called bank:program, for example 0:12.
                    if (name.isEmpty())
                        name = juce::String (preset.bank) + ":" + juce::String (preset.program);
                    cached.presets.emplace_back (name, juce::String::fromUTF8 (hwimport::presetPath (path.toStdString(), preset.bank, preset.program).c_str()));
                }
        }
        if (cached.presets.empty())
        {
            // Unreadable: listed by its file name, a load says why.
            entry.name = file.getFileName();
            into.push_back (entry);
            return;
        }
        for (size_t i = 0; i < cached.presets.size(); ++i)
        {
            auto preset = entry;
            preset.name = cached.presets[i].first;
            preset.path = cached.presets[i].second;
            // firstPreset marks the entry that stands for the whole file. The current-instrument
            // mark and the memory column use it to match an instrument that was loaded by its file
            // path.
            preset.firstPreset = i == 0;
            into.push_back (std::move (preset));
        }
        return;
    }
    if (file.hasFileExtension ("sfz"))
        entry.name = file.getFileNameWithoutExtension();
    else
    {
        std::string name;
        // A .kse file is named from its header. The file name is used when the header gives no
        // name.
        kse::KseReader::peekHeader (path.toStdString(), name, false);
        entry.name = textFromStoredBytes (name).trim();
        if (entry.name.isEmpty())
            entry.name = file.getFileNameWithoutExtension();
    }
    into.push_back (std::move (entry));
}
} // namespace

// ------------------------------------------------------------------------------------
CLibraryScanner::CLibraryScanner() : juce::Thread ("library scan") {}

void CLibraryScanner::start()
{
    // Later calls do nothing while the thread is running.
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::low);
}

CLibraryScanner::~CLibraryScanner()
{
    // Clearing alive first makes any list already posted with callAsync drop itself. notify wakes
    // the thread from its wait, so it sees the exit request without sitting out the second.
    alive->store (false);
    signalThreadShouldExit();
    notify();
    stopThread (10000);
}

// Each call returns a higher number. run tags every list with the number of the sources it used,
// so the browser can tell whether a list already includes a change.
int CLibraryScanner::setSources (const juce::StringArray& newFolders, const juce::StringArray& newDropped)
{
    int number = 0;
    {
        const juce::ScopedLock lock (sourceLock);
        folders = newFolders;
        dropped = newDropped;
        forced = true;
        number = ++sourcesNumber;
    }
    notify();
    return number;
}

void CLibraryScanner::rescan()
{
    {
        const juce::ScopedLock lock (sourceLock);
        // This forces the next pass to rebuild the list even when nothing on disk has changed.
        forced = true;
    }
    notify();
}

juce::String CLibraryScanner::signatureOf (const juce::StringArray& sources)
{
    // The signature holds each source with whether it exists and its modification time, and for a
    // folder also every subfolder's path and time. Comparing signatures notices files that come or
    // go without listing the files themselves. Building it stops early once the thread is asked to
    // exit.
    juce::String signature;
    for (const auto& source : sources)
    {
        const juce::File file (source);
        signature << source << "|" << (int) file.exists() << "|" << file.getLastModificationTime().toMilliseconds() << "\n";
        if (! file.isDirectory())
            continue;
        // A folder's time changes when a file in it comes or goes.
        for (const auto& entry : juce::RangedDirectoryIterator (file, true, "*", juce::File::findDirectories))
            if (juce::Thread::currentThreadShouldExit())
                break;
            else
                signature << entry.getFile().getFullPathName() << "|" << entry.getModificationTime().toMilliseconds() << "\n";
    }
    return signature;
}

void CLibraryScanner::listSource (const juce::File& source, const juce::String& group, CLibraryList& into,
                                  std::map<juce::String, PresetCacheEntry>& presetCache)
{
    // An empty group means each file is grouped by its parent folder; dropped sources pass
    // droppedGroup instead. Inside a folder, files are matched by hwimport::browserFilePattern,
    // while a single source file must have an instrument extension.
    if (source.isDirectory())
    {
        for (const auto& entry : juce::RangedDirectoryIterator (source, true, hwimport::browserFilePattern, juce::File::findFiles))
            if (juce::Thread::currentThreadShouldExit())
                break;
            else
                addFile (entry.getFile(), group.isNotEmpty() ? group : entry.getFile().getParentDirectory().getFullPathName(), into,
                     presetCache);
    }
    else if (source.existsAsFile() && CLibraryBrowser::isInstrumentFile (source))
        addFile (source, group.isNotEmpty() ? group : source.getParentDirectory().getFullPathName(), into, presetCache);
}

void CLibraryScanner::run()
{
    juce::String lastSignature;
    while (! threadShouldExit())
    {
        juce::StringArray libraryFolders, droppedSources;
        bool force = false;
        int number = 0;
        {
            // The sources are copied under the lock and all disk work happens after it is
            // released, so setSources never waits for a scan.
            const juce::ScopedLock lock (sourceLock);
            number = sourcesNumber;
            libraryFolders = folders;
            droppedSources = dropped;
            force = forced;
            // forced is cleared in the same locked block that reads it, so a rescan asked for
            // during this pass leads to another pass.
            forced = false;
        }
        juce::StringArray all (libraryFolders);
        all.addArray (droppedSources);
        const auto signature = signatureOf (all);
        if (force || signature != lastSignature)
        {
            lastSignature = signature;
            auto list = std::make_shared<CLibraryList>();
            for (const auto& folder : libraryFolders)
                if (juce::File::isAbsolutePath (folder))
                    listSource (juce::File (folder), {}, *list, presetCache);
            for (const auto& source : droppedSources)
                listSource (juce::File (source), droppedGroup, *list, presetCache);
            // Library folders first (by folder), then what was dropped; by name within.
            std::stable_sort (list->begin(), list->end(), [] (const CLibraryEntry& a, const CLibraryEntry& b) {
                // The sort order is: library entries before dropped ones, then by group ignoring
                // case, then by key, then by file path. Returning bDropped puts a dropped entry
                // after a library entry.
                const bool aDropped = a.group == droppedGroup, bDropped = b.group == droppedGroup;
                if (aDropped != bDropped)
                    return bDropped;
                if (const int byGroup = a.group.compareIgnoreCase (b.group); byGroup != 0)
                    return byGroup < 0;
                // A SoundFont's presets stay together, in their order, under the file's name.
                const auto key = [] (const CLibraryEntry& e) { return e.path != e.file ? juce::File (e.file).getFileNameWithoutExtension() : e.name; };
                if (const int byName = key (a).compareIgnoreCase (key (b)); byName != 0)
                    return byName < 0;
                // Presets of one file tie on group, key and file, so stable_sort keeps them in the
                // SoundFont's own order.
                return a.file < b.file;
            });
            // The same file below two listed folders is listed once.
            std::vector<CLibraryEntry> unique;
            std::set<juce::String> seen;
            for (auto& entry : *list)
                if (seen.insert (entry.path).second)
                    unique.push_back (std::move (entry));
            list->swap (unique);
            if (threadShouldExit())
                return;
            // The token and a shared pointer to the const list are copied into the callback. The
            // list reaches the message thread whole, and the callback can check that the scanner
            // still exists.
            auto token = alive;
            std::shared_ptr<const CLibraryList> result = list;
            juce::MessageManager::callAsync ([this, token, result, number] {
                if (token->load() && onList)
                    onList (result, number);
            });
        }
        // The thread waits a second, or until notify, and then compares the signature again. This
        // polling is what picks up changes on disk.
        wait (1000);
    }
}

// ------------------------------------------------------------------------------------
CLibraryBrowser::CLibraryBrowser (CKSH& owner) : processor (owner)
{
    search.setTextToShowWhenEmpty ("Search", juce::Colour (0xff8a8a8a));
    search.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff2b2b2b));
    search.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    search.setColour (juce::TextEditor::outlineColourId, juce::Colour (0xff4a4a4a));
    search.setColour (juce::CaretComponent::caretColourId, juce::Colours::white);
    // The list is filtered again on every keystroke.
    search.onTextChange = [this] { refilter(); };
    // Escape and Return are not consumed, so they reach the parent components.
    search.setEscapeAndReturnKeysConsumed (false);
    addAndMakeVisible (search);

    addFolderButton.onClick = [this] {
        // Without a chooseDirectory function, no folder is chosen. Only an existing folder given
        // as an absolute path is added.
        const auto chosen = chooseDirectory ? chooseDirectory ("Add a folder to the library", juce::File::getSpecialLocation (juce::File::userHomeDirectory))
                                            : juce::String();
        if (chosen.isNotEmpty() && juce::File::isAbsolutePath (chosen) && juce::File (chosen).isDirectory())
            addFolder (chosen);
    };
    addToLibraryButton.onClick = [this] {
        if (auto* entry = entryAtRow (table.getSelectedRow()))
            addToLibrary (*entry);
        else
            message ("Select an instrument first.", true);
    };
    for (auto* button : { &addFolderButton, &addToLibraryButton })
    {
        button->setColour (juce::TextButton::buttonColourId, juce::Colour (0xff3a3a3a));
        button->setColour (juce::TextButton::textColourOffId, juce::Colour (0xffe0e0e0));
        addAndMakeVisible (*button);
    }

    auto& header = table.getHeader();
    // Only the name column has no maximum width, so it takes what stretching leaves over.
    header.addColumn ("Instrument", nameColumn, 300, 80, -1, juce::TableHeaderComponent::notSortable);
    header.addColumn ("Size", sizeColumn, 80, 50, 140, juce::TableHeaderComponent::notSortable);
    header.addColumn ("Memory", memoryColumn, 80, 50, 140, juce::TableHeaderComponent::notSortable);
    header.setStretchToFitActive (true);
    table.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xff232323));
    table.setRowHeight (20);
    table.setMultipleSelectionEnabled (false);
    addAndMakeVisible (table);

    // Lists arrive on the message thread, through the callAsync in run.
    scanner.onList = [this] (std::shared_ptr<const CLibraryList> list, int number) { receive (std::move (list), number); };
    currentPath = processor.getCurrentInstrumentPath();
    // An instrument loaded before the editor opened is measured already.
    if (processor.loadSucceeded.load() && currentPath.isNotEmpty())
        memoryByPath[currentPath] = (juce::uint64) processor.loadedSampleBytes.load();
}

void CLibraryBrowser::visibilityChanged()
{
    if (isVisible())
        startScanning();
}

// Scanning starts the first time the browser becomes visible and then stays on. The timer then
// polls the processor's folder list and current instrument.
void CLibraryBrowser::startScanning()
{
    if (scanning)
        return;
    scanning = true;
    updateSources();
    scanner.start();
    startTimer (500);
}

CLibraryBrowser::~CLibraryBrowser()
{
    *alive = false;
    stopTimer();
    scanner.onList = nullptr;
}

void CLibraryBrowser::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1b1b1b));
}

void CLibraryBrowser::resized()
{
    auto area = getLocalBounds().reduced (6);
    auto top = area.removeFromTop (24);
    addToLibraryButton.setBounds (top.removeFromRight (110));
    top.removeFromRight (4);
    addFolderButton.setBounds (top.removeFromRight (100));
    top.removeFromRight (6);
    search.setBounds (top);
    area.removeFromTop (6);
    table.setBounds (area);
}

bool CLibraryBrowser::isInstrumentFile (const juce::File& file)
{
    return file.hasFileExtension ("kse;sfz;sf2;sf3");
}

juce::File CLibraryBrowser::userLibraryFolder()
{
    return CKSH::xdgBaseFolder ("XDG_DATA_HOME", ".local/share").getChildFile ("Hearthwood/Instruments");
}

juce::String CLibraryBrowser::sizeText (juce::uint64 bytes)
{
    // Units step up at each 1024. For example, 1536 bytes shows as "1.5 KB" and 3 GiB shows as
    // "3.00 GB".
    if (bytes < 1024)
        return juce::String (bytes) + " B";
    if (bytes < 1024 * 1024)
        return juce::String ((double) bytes / 1024.0, 1) + " KB";
    if (bytes < (juce::uint64) 1024 * 1024 * 1024)
        return juce::String ((double) bytes / (1024.0 * 1024.0), 1) + " MB";
    return juce::String ((double) bytes / (1024.0 * 1024.0 * 1024.0), 2) + " GB";
}

// ------------------------------------------------------------------------------------
void CLibraryBrowser::timerCallback()
{
    updateSources();
    const auto current = processor.getCurrentInstrumentPath();
    // The table is repainted only when the processor's current instrument has changed.
    if (current != currentPath)
    {
        currentPath = current;
        table.repaint();
    }
}

void CLibraryBrowser::updateSources()
{
    const auto folders = CKSH::splitFolderList (processor.libraryFolders);
    // The key joins the folders and the dropped sources. setSources, with the forced rescan it
    // brings, is called only when one of these lists changes, and sourcesNumberSent records the
    // number the scanner returned.
    const auto key = folders.joinIntoString ("\n") + "\n\n" + droppedSources.joinIntoString ("\n");
    if (key == sourcesSent)
        return;
    sourcesSent = key;
    sourcesNumberSent = scanner.setSources (folders, droppedSources);
}

void CLibraryBrowser::receive (std::shared_ptr<const CLibraryList> list, int number)
{
    entries = std::move (list);
    ++listsReceived;
    refilter();
    // A list numbered below loadFirstFromList was made before the dropped folder was added, so the
    // pending load waits for a later list. loadFirstBelow is cleared before the search, so only
    // one attempt is made.
    if (loadFirstBelow.isEmpty() || number < loadFirstFromList)
        return;
    const auto folder = loadFirstBelow;
    loadFirstBelow.clear();
    for (const auto& entry : *entries)
        if (entry.group == droppedGroup && juce::File (entry.file).isAChildOf (juce::File (folder)))
        {
            loadEntry (entry);
            return;
        }
    // A dropped folder with no instruments is taken out of the sources again and reported.
    droppedSources.removeString (folder);
    updateSources();
    message ("No instrument files in " + juce::File (folder).getFileName(), true);
}

void CLibraryBrowser::setSearchText (const juce::String& text)
{
    search.setText (text, true);
    refilter();
}

void CLibraryBrowser::refilter()
{
    // Every word split on whitespace must appear, ignoring case, in the entry's name or in its
    // group's title.
    const auto words = juce::StringArray::fromTokens (search.getText(), " \t", "");
    rows.clear();
    juce::String group, titledGroup, title;
    bool first = true;
    for (size_t i = 0; i < entries->size(); ++i)
    {
        const auto& entry = (*entries)[i];
        // The title is recomputed only when the group changes, or while it is still empty.
        if (entry.group != titledGroup || title.isEmpty())
        {
            titledGroup = entry.group;
            title = groupTitle (entry.group);
        }
        bool matches = true;
        for (const auto& word : words)
            if (word.isNotEmpty() && ! entry.name.containsIgnoreCase (word) && ! title.containsIgnoreCase (word))
            {
                matches = false;
                break;
            }
        if (! matches)
            continue;
        // A heading row, with entry -1, starts each group that has a match, so groups without a
        // match disappear.
        if (first || entry.group != group)
        {
            rows.push_back ({ -1, entry.group });
            group = entry.group;
            first = false;
        }
        rows.push_back ({ (int) i, entry.group });
    }
    table.updateContent();
    table.repaint();
}

int CLibraryBrowser::getNumRows() { return (int) rows.size(); }

const CLibraryEntry* CLibraryBrowser::entryAtRow (int row) const
{
    // Heading rows and rows out of range give nullptr.
    if (! juce::isPositiveAndBelow (row, (int) rows.size()) || rows[(size_t) row].entry < 0)
        return nullptr;
    return &(*entries)[(size_t) rows[(size_t) row].entry];
}

juce::String CLibraryBrowser::groupAtRow (int row) const
{
    return juce::isPositiveAndBelow (row, (int) rows.size()) ? rows[(size_t) row].group : juce::String();
}

int CLibraryBrowser::rowOfPath (const juce::String& path) const
{
    for (size_t i = 0; i < rows.size(); ++i)
        if (auto* entry = entryAtRow ((int) i); entry != nullptr && entry->path == path)
            return (int) i;
    return -1;
}

// ------------------------------------------------------------------------------------
void CLibraryBrowser::paintRowBackground (juce::Graphics& g, int row, int width, int height, bool selected)
{
    auto* entry = entryAtRow (row);
    if (entry == nullptr)
    {
        g.fillAll (juce::Colour (0xff303840));
        return;
    }
    // An entry is current when its path was loaded, or when it is a file's first preset and the
    // file itself was loaded.
    const bool current = entry->path == currentPath || (entry->firstPreset && entry->file == currentPath);
    if (selected)
        g.fillAll (juce::Colour (0xff3d5a78));
    else if (current)
        g.fillAll (juce::Colour (0xff2e4a2e));
    else if (row % 2 == 0)
        g.fillAll (juce::Colour (0xff262626));
    juce::ignoreUnused (width, height);
}

void CLibraryBrowser::paintCell (juce::Graphics& g, int row, int column, int width, int height, bool)
{
    auto* entry = entryAtRow (row);
    g.setFont (juce::Font (13.0f));
    if (entry == nullptr)
    {
        if (column == nameColumn)
        {
            g.setColour (juce::Colour (0xffb8c8d8));
            g.setFont (juce::Font (12.0f, juce::Font::bold));
            g.drawText (groupTitle (groupAtRow (row)), 6, 0, width - 8, height, juce::Justification::centredLeft, true);
        }
        return;
    }
    const bool current = entry->path == currentPath || (entry->firstPreset && entry->file == currentPath);
    g.setColour (current ? juce::Colour (0xffa8e8a0) : juce::Colour (0xffe0e0e0));
    if (column == nameColumn)
    {
        if (current)
        {
            juce::Path mark;
            const float y = (float) height * 0.5f;
            // A small triangle at x 8 to 15, centred vertically, marks the current instrument to
            // the left of its name.
            mark.addTriangle (8.0f, y - 5.0f, 8.0f, y + 5.0f, 15.0f, y);
            g.fillPath (mark);
        }
        g.drawText (entry->name, 20, 0, width - 22, height, juce::Justification::centredLeft, true);
        return;
    }
    juce::String text;
    if (column == sizeColumn)
        text = sizeText ((juce::uint64) entry->bytes);
    else if (column == memoryColumn)
    {
        auto found = memoryByPath.find (entry->path);
        // A first preset falls back to the memory recorded for its whole file.
        if (found == memoryByPath.end() && entry->firstPreset)
            found = memoryByPath.find (entry->file);
        text = found != memoryByPath.end() ? sizeText (found->second) : juce::String ("-");
    }
    g.setColour (juce::Colour (0xffa0a0a0));
    g.drawText (text, 2, 0, width - 8, height, juce::Justification::centredRight, true);
}

void CLibraryBrowser::cellClicked (int row, int, const juce::MouseEvent& event)
{
    auto* entry = entryAtRow (row);
    // Clicks on heading rows are ignored. A right click on an entry opens its menu; any other
    // click loads it.
    if (entry == nullptr)
        return;
    if (event.mods.isPopupMenu())
        showEntryMenu (*entry);
    else
        openRow (row);
}

void CLibraryBrowser::openRow (int row)
{
    if (auto* entry = entryAtRow (row))
        loadEntry (*entry);
}

void CLibraryBrowser::loadEntry (const CLibraryEntry& entry)
{
    processor.loadInstrument (-1, entry.path, {}, false);
}

void CLibraryBrowser::showEntryMenu (const CLibraryEntry& entry)
{
    juce::PopupMenu menu;
    menu.addItem (1, "Load");
    // Add to library is disabled for files already inside the user library folder.
    const bool inUserLibrary = juce::File (entry.file).isAChildOf (userLibraryFolder());
    menu.addItem (2, "Add to library", ! inUserLibrary);
    // The menu answers later. The weak pointer lets the answer return quietly if the browser is
    // gone, and the entry is copied because the list may have been replaced by then.
    auto weak = std::weak_ptr<bool> (alive);
    menu.showMenuAsync (juce::PopupMenu::Options().withMousePosition(), [this, weak, entry] (int chosen) {
        if (auto token = weak.lock(); token == nullptr || ! *token)
            return;
        if (chosen == 1)
            loadEntry (entry);
        else if (chosen == 2)
            addToLibrary (entry);
    });
}

void CLibraryBrowser::message (const juce::String& text, bool isError)
{
    if (onMessage)
        onMessage (text, isError);
}

// ------------------------------------------------------------------------------------
void CLibraryBrowser::instrumentLoaded()
{
    currentPath = processor.getCurrentInstrumentPath();
    memoryByPath[currentPath] = (juce::uint64) processor.loadedSampleBytes.load();
    table.repaint();
}

juce::String CLibraryBrowser::openDropped (const juce::StringArray& paths)
{
    // The first accepted item decides what loads: a file loads at once, while a folder loads its
    // first instrument once a list includes it. Dropping a folder and then a .sfz therefore loads
    // from the folder.
    juce::String fileToLoad, folderToLoad;
    juce::StringArray accepted;
    for (const auto& path : paths)
    {
        const juce::File file (path);
        if (file.isDirectory())
        {
            accepted.add (path);
            if (fileToLoad.isEmpty() && folderToLoad.isEmpty())
                folderToLoad = path;
        }
        else if (file.existsAsFile() && isInstrumentFile (file))
        {
            accepted.add (path);
            if (fileToLoad.isEmpty() && folderToLoad.isEmpty())
                fileToLoad = path;
        }
    }
    if (accepted.isEmpty())
    {
        const auto name = paths.isEmpty() ? juce::String() : juce::File (paths[0]).getFileName();
        // An error text is returned only when nothing was accepted; otherwise the result is empty.
        return "Not an instrument: " + name + " (.kse, .sfz, .sf2 or .sf3 files load)";
    }
    for (const auto& path : accepted)
        droppedSources.addIfNotAlreadyThere (path);
    startScanning();
    if (fileToLoad.isNotEmpty())
        processor.loadInstrument (-1, fileToLoad, {}, false);
    // The sources are sent before loadFirstFromList is recorded, so that number belongs to the
    // sources that include the new folder.
    updateSources();
    if (fileToLoad.isEmpty())
    {
        loadFirstBelow = folderToLoad;
        loadFirstFromList = sourcesNumberSent;
    }
    // The forced rescan also covers a path that was already among the dropped sources, where
    // updateSources sees no change.
    scanner.rescan();
    return {};
}

void CLibraryBrowser::addFolder (const juce::String& folder, std::function<void()> then)
{
    auto folders = CKSH::splitFolderList (processor.libraryFolders);
    bool known = false;
    // Folders are compared as File objects, so differently written strings for the same folder are
    // not added twice.
    for (const auto& f : folders)
        known = known || juce::File (f) == juce::File (folder);
    if (! known)
        folders.add (folder);
    // The program list follows (the host hears of it) once the folders are listed
    // aside; what plays stays, unless nothing does.
    std::weak_ptr<bool> weak = alive;
    // The callback does nothing if the browser is gone. Otherwise it makes sure scanning runs,
    // sends the new sources, forces a pass and then runs `then`.
    processor.scanLibraryAside (folders.joinIntoString (";"), processor.getCurrentInstrumentPath().isEmpty(), [this, weak, then] {
        if (auto token = weak.lock(); token == nullptr || ! *token)
            return;
        startScanning();
        updateSources();
        scanner.rescan();
        if (then)
            then();
    });
}

void CLibraryBrowser::addToLibrary (const CLibraryEntry& entry)
{
    const juce::File source (entry.file);
    const auto destination = userLibraryFolder();
    message ("Adding " + source.getFileName() + " to the library...", false);
    std::weak_ptr<bool> weak = alive;
    // The work runs on the processor's libraryTaskPool. A .kse file is copied under a free name. A
    // SoundFont is imported with all its presets into a new folder, and any other file becomes a
    // .kse under a free name.
    processor.libraryTaskPool.addJob ([this, weak, source, destination] {
        bool ok = false;
        juce::String result;
        destination.createDirectory();
        if (source.hasFileExtension ("kse"))
        {
            // getNonexistentChildFile picks a name not yet taken, so no existing instrument is
            // overwritten.
            const auto target = destination.getNonexistentChildFile (source.getFileNameWithoutExtension(), ".kse", false);
            ok = source.copyFileTo (target);
            result = ok ? "Added " + target.getFileName() + " to the library." : "Cannot copy " + source.getFileName() + " to " + destination.getFullPathName();
        }
        else
        {
            hwimport::Options options;
            if (isSoundFont (source))
            {
                options.allPresets = true;
                const auto folder = destination.getNonexistentChildFile (source.getFileNameWithoutExtension(), {}, false);
                options.output = folder.getFullPathName().toStdString();
            }
            else
                options.output = destination.getNonexistentChildFile (source.getFileNameWithoutExtension(), ".kse", false).getFullPathName().toStdString();
            hwimport::ImportReport report;
            std::string error;
            ok = hwimport::runImport (source.getFullPathName().toStdString(), options, report, error);
            // The report's count sets the wording, as in "Added 1 instrument" or "Added 3
            // instruments".
            result = ok ? "Added " + juce::String ((int) report.made.size()) + (report.made.size() == 1 ? " instrument" : " instruments") + " to the library."
                        : juce::String::fromUTF8 (error.c_str());
        }
        // The result goes back to the message thread. On success the user library folder is added
        // and scanned, and the message is shown only after that.
        juce::MessageManager::callAsync ([this, weak, ok, result, destination] {
            if (auto token = weak.lock(); token == nullptr || ! *token)
                return;
            if (ok)
                addFolder (destination.getFullPathName(), [this, result] { message (result, false); });
            else
                message (result, true);
        });
    });
}
