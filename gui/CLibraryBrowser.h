#pragma once
// The editor's library browser: every instrument below the library folders (".kse",
// ".sfz" and each preset of the ".sf2"/".sf3" files), grouped by folder, filtered by
// a search field, the one that plays marked, with its size on disk and, once it has
// been loaded, the memory its samples take. A click loads the entry as a program
// change does. Files dropped on the editor join the list under "Dropped files" until
// they are added to the library.
//
// The folders are listed by a thread of its own (CLibraryScanner), from the first
// time the browser is shown: it looks at the folders' modification times every second and lists them again when one changed, so
// the message thread never waits on a folder. The table draws only the rows in view.

#include <JuceHeader.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class CKSH;

struct CLibraryEntry
{
    juce::String name;     // shown: the instrument's name, the SFZ file's or the preset's
    juce::String path;     // what a load takes: the file, or a SoundFont preset's path
    juce::String file;     // the file on disk
    juce::String group;    // the folder it is listed under
    juce::int64 bytes = 0; // the file's size
    bool firstPreset = false; // the preset a SoundFont file loads by itself
};

using CLibraryList = std::vector<CLibraryEntry>;

// Lists folders and single files on its own thread; the result is handed to `onList`
// on the message thread (only while the scanner lives).
class CLibraryScanner : private juce::Thread
{
public:
    CLibraryScanner();
    ~CLibraryScanner() override;
    // The thread starts when first needed (an editor whose browser is never shown
    // never looks at the folders). [message]
    void start();

    // The library folders and the files and folders dropped on the editor; returns the
    // number of this set of sources, which the lists made from it carry. [message]
    int setSources (const juce::StringArray& folders, const juce::StringArray& dropped);
    // Lists again now, whether anything changed or not. [message]
    void rescan();

    // Lists one source (a folder below which every instrument file is listed, or one
    // file), as the thread does; `presetCache` keeps the presets of SoundFont files
    // already read, by path, size and time. [any]
    struct PresetCacheEntry
    {
        juce::int64 bytes = 0;
        juce::Time modified;
        std::vector<std::pair<juce::String, juce::String>> presets; // name, preset path
    };
    static void listSource (const juce::File& source, const juce::String& group, CLibraryList& into,
                            std::map<juce::String, PresetCacheEntry>& presetCache);

    std::function<void (std::shared_ptr<const CLibraryList>, int sourcesNumber)> onList;

private:
    void run() override;
    // What decides whether to list again: every folder's and file's existence and time.
    static juce::String signatureOf (const juce::StringArray& sources);

    juce::CriticalSection sourceLock;
    juce::StringArray folders, dropped;
    bool forced = true;
    int sourcesNumber = 0;
    std::map<juce::String, PresetCacheEntry> presetCache; // scanner thread only
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};

class CLibraryBrowser : public juce::Component,
                        private juce::TableListBoxModel,
                        private juce::Timer
{
public:
    explicit CLibraryBrowser (CKSH& processor);
    ~CLibraryBrowser() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    // The folders are looked at from the first time the browser shows (or a drop or
    // a folder added needs them) until it goes.
    void visibilityChanged() override;
    void startScanning();
    bool isScanning() const noexcept { return scanning; }

    // Call when a load succeeded: the entry's memory becomes known and the mark moves.
    void instrumentLoaded();
    // Files and folders dropped on the editor: listed, and the first instrument loaded.
    // Returns a message for the user when there is nothing to load (and then changes
    // nothing).
    juce::String openDropped (const juce::StringArray& paths);
    // Copies a ".kse", or imports an SFZ or SoundFont file, into the user's library
    // folder on a thread of its own; the folder joins the library list and the host
    // hears of the new programs. The result goes to `onMessage`.
    void addToLibrary (const CLibraryEntry& entry);
    // The user's own library folder: $XDG_DATA_HOME/Hearthwood/Instruments.
    static juce::File userLibraryFolder();
    // Adds a folder to the library list (saved in the settings file). The folders are
    // listed on the processor's library thread; the program list, this browser and
    // then `then` follow on the message thread.
    void addFolder (const juce::String& folder, std::function<void()> then = {});

    // Whether a file is one the browser lists.
    static bool isInstrumentFile (const juce::File& file);

    // The search text; the rows follow at once.
    void setSearchText (const juce::String& text);
    int getNumRows() override;
    // Row contents: a group title, or an entry (nullptr for a title).
    const CLibraryEntry* entryAtRow (int row) const;
    juce::String groupAtRow (int row) const;
    int rowOfPath (const juce::String& path) const;
    // What a click on a row does: loads its entry (a group title does nothing).
    void openRow (int row);
    // How many lists the scanner has handed over (tests wait for the next one).
    int getListsReceived() const noexcept { return listsReceived; }
    const CLibraryList& getEntries() const noexcept { return *entries; }
    juce::TableListBox& getTable() noexcept { return table; }
    juce::TextEditor& getSearchField() noexcept { return search; }
    CLibraryScanner& getScanner() noexcept { return scanner; }
    // The memory a load measured, by path (absent: not known).
    std::map<juce::String, juce::uint64> memoryByPath;

    std::function<juce::String (const juce::String& title, const juce::File& start)> chooseDirectory;
    std::function<void (const juce::String& text, bool isError)> onMessage;

    static juce::String sizeText (juce::uint64 bytes);

    enum Columns
    {
        nameColumn = 1,
        sizeColumn,
        memoryColumn
    };

private:
    void paintRowBackground (juce::Graphics&, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics&, int row, int column, int width, int height, bool selected) override;
    void cellClicked (int row, int column, const juce::MouseEvent&) override;
    void timerCallback() override;
    void receive (std::shared_ptr<const CLibraryList> list, int sourcesNumber);
    void refilter();
    void updateSources();
    void loadEntry (const CLibraryEntry& entry);
    void showEntryMenu (const CLibraryEntry& entry);
    void message (const juce::String& text, bool isError);

    struct Row
    {
        int entry = -1;       // -1: a group title
        juce::String group;
    };

    CKSH& processor;
    juce::TextEditor search;
    juce::TextButton addFolderButton { "Add folder..." }, addToLibraryButton { "Add to library" };
    juce::TableListBox table { {}, this };
    std::shared_ptr<const CLibraryList> entries = std::make_shared<CLibraryList>();
    std::vector<Row> rows;
    juce::StringArray droppedSources;
    juce::String sourcesSent;
    juce::String loadFirstBelow; // a dropped folder whose first instrument loads once listed
    int loadFirstFromList = 0;   // ... from a list of that set of sources or a later one
    int sourcesNumberSent = 0;
    juce::String currentPath;
    int listsReceived = 0;
    bool scanning = false;
    CLibraryScanner scanner;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CLibraryBrowser)
};
