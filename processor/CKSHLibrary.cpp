// The instrument library (the host's programs), load requests and the loader jobs,
// the search for moved sample files and the information box.
//
// Loading runs on loaderPool. A load job suspends audio processing while the engine
// reads the file, then prepares the panel layout and picture and applies a state
// that came with the request; the results reach the message thread through an
// asynchronous call guarded by lifetime, so the job never waits for the message
// thread and destroying the processor while a job runs cannot deadlock. State jobs
// and load jobs share instrumentAccessLock, so a state is applied only to a whole
// instrument, after the load it belongs to.

#include "KseReader.h"
#include "CKSH.h"
#include "CBuiltInPictures.h"
#include "CPlayerGUI.h"
#include "CKSHGUI.h"
#include "CStoredText.h"
#include "Importer.h"

#include <algorithm>
#include <optional>

namespace
{
// Whether a window can be shown at all: a headless host or a render has no screen,
// and a message box or chooser opened there has nothing to be placed on.
bool screenAvailable()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}
} // namespace

class CKSH::LoadJob : public juce::ThreadPoolJob
{
public:
    LoadJob (CKSH& ownerIn, juce::String pathIn, int indexIn, juce::MemoryBlock partIn, uint64_t requestIn)
        : juce::ThreadPoolJob ("load"), owner (ownerIn), path (std::move (pathIn)), index (indexIn), enginePart (std::move (partIn)),
          request (requestIn)
    {
        ++owner.pendingLoadJobs;
    }

    // A job removed from the queue before it ran is deleted too.
    ~LoadJob() override { --owner.pendingLoadJobs; }

    JobStatus runJob() override
    {
        const kse::ScopedThreadRole loaderRole (kse::ThreadRole::loader);
        owner.runLoadJob (path, index, enginePart, request);
        return jobHasFinished;
    }

private:
    CKSH& owner;
    juce::String path;
    int index;
    juce::MemoryBlock enginePart;
    uint64_t request;
};

class CKSH::StateJob : public juce::ThreadPoolJob
{
public:
    StateJob (CKSH& ownerIn, juce::MemoryBlock partIn, uint64_t requestIn, uint64_t stateIn)
        : juce::ThreadPoolJob ("state"), owner (ownerIn), enginePart (std::move (partIn)), request (requestIn), state (stateIn)
    {
        ++owner.pendingStateJobs;
    }

    // Its completion is posted before the job goes (see `dropsHostWrite`).
    ~StateJob() override { --owner.pendingStateJobs; }

    JobStatus runJob() override
    {
        const kse::ScopedThreadRole loaderRole (kse::ThreadRole::loader);
        // A state belongs to the instrument requested before it: wait until every
        // load job queued or running has finished, so it never meets a half-loaded
        // instrument or one that a load is about to replace.
        while (owner.pendingLoadJobs.load() > 0)
        {
            if (shouldExit() || owner.shuttingDown.load())
                return jobHasFinished;
            juce::Thread::sleep (5);
        }
        {
            const juce::ScopedLock lock (owner.instrumentAccessLock);
            // A load requested after this state replaced the instrument it belongs to;
            // a state given after this one replaces it (two state jobs may wait at once
            // on the pool's threads and take the lock in either order).
            if (owner.loadRequests.load() != request || owner.stateRequests.load() != state)
                return jobHasFinished;
            owner.applyState (enginePart);
        }
        // Once the lock is given back: the message thread follows only when no job
        // writes the record.
        owner.followRecordLater();
        return jobHasFinished;
    }

private:
    CKSH& owner;
    juce::MemoryBlock enginePart;
    uint64_t request; // the load request the state belongs to
    uint64_t state;   // which state request this is
};

// ------------------------------------------------------------------------------------
juce::StringArray CKSH::splitFolderList (const juce::String& folders)
{
    juce::StringArray result;
    for (auto entry : juce::StringArray::fromTokens (folders, ";", ""))
    {
        entry = entry.trim().unquoted().trim();
        if (entry.isNotEmpty())
            result.add (entry);
    }
    return result;
}

juce::String CKSH::findFileInFolders (const juce::StringArray& folders, const juce::String& fileName)
{
    if (fileName.isEmpty())
        return {};
    for (const auto& folder : folders)
    {
        const juce::File directory (juce::File::isAbsolutePath (folder) ? folder : juce::File::getCurrentWorkingDirectory().getChildFile (folder).getFullPathName());
        if (! directory.isDirectory())
            continue;
        for (const auto& entry : juce::RangedDirectoryIterator (directory, true, fileName, juce::File::findFiles))
            return entry.getFile().getFullPathName();
    }
    return {};
}

juce::Array<juce::File> CKSH::listLibraryFiles (const juce::String& folders)
{
    juce::Array<juce::File> files;
    for (const auto& folder : splitFolderList (folders))
    {
        const juce::File directory (folder);
        if (! juce::File::isAbsolutePath (folder) || ! directory.isDirectory())
            continue;
        for (const auto& entry : juce::RangedDirectoryIterator (directory, true, hwimport::libraryFilePattern, juce::File::findFiles))
            files.add (entry.getFile());
    }

    if (files.size() >= 2)
    {
        struct ByPathIgnoringCase
        {
            static int compareElements (const juce::File& a, const juce::File& b)
            {
                return a.getFullPathName().compareIgnoreCase (b.getFullPathName());
            }
        } comparator;
        files.sort (comparator, true);
    }
    return files;
}

juce::String CKSH::libraryProgramName (const juce::File& file)
{
    std::string name;
    kse::KseReader::peekHeader (file.getFullPathName().toStdString(), name, false);
    if (file.hasFileExtension ("sfz")) // an SFZ file has no header: its file name names it
        name = file.getFileNameWithoutExtension().toStdString();
    return textFromStoredBytes (name);
}

void CKSH::scanLibrary (const juce::String& folders, bool loadFirst)
{
    const auto files = listLibraryFiles (folders);
    juce::StringArray names;
    for (const auto& file : files)
        names.add (libraryProgramName (file));
    takeLibraryList (folders, files, names, loadFirst);
}

void CKSH::scanLibraryAside (const juce::String& folders, bool loadFirst, std::function<void()> done)
{
    auto life = lifetime;
    libraryTaskPool.addJob ([this, life, folders, loadFirst, done] {
        // Static helpers alone here: nothing of the processor is read on this thread.
        auto files = listLibraryFiles (folders);
        juce::StringArray names;
        for (const auto& file : files)
            names.add (libraryProgramName (file));
        juce::MessageManager::callAsync ([this, life, folders, loadFirst, done, files, names] {
            {
                const juce::ScopedLock lock (life->lock);
                if (! life->alive)
                    return;
                takeLibraryList (folders, files, names, loadFirst);
            }
            if (done)
                done();
        });
    });
}

void CKSH::takeLibraryList (const juce::String& folders, const juce::Array<juce::File>& files, const juce::StringArray& names,
                            bool loadFirst)
{
    instrumentFiles.clear();
    instrumentNames.clear();
    {
        const juce::ScopedLock lock (loadStateLock);
        currentProgram = -1;
    }
    libraryFolders = folders;

    instrumentFiles = files;
    for (int i = 0; i < instrumentFiles.size() && i < names.size(); ++i)
        instrumentNames.set (instrumentFiles.getReference (i).getFullPathName(), names[i]);

    if (! loadFirst)
    {
        const auto current = getCurrentInstrumentPath();
        for (int i = 0; i < instrumentFiles.size(); ++i)
            if (instrumentFiles.getReference (i).getFullPathName() == current)
            {
                const juce::ScopedLock lock (loadStateLock);
                currentProgram = i;
            }
        if (settings != nullptr)
        {
            settings->setValue (libraryKey(), folders);
            settings->saveIfNeeded();
        }
        updateHostDisplay (ChangeDetails().withProgramChanged (true));
        return;
    }
    if (! instrumentFiles.isEmpty())
    {
        loadInstrument (0, {}, {}, false);
        if (settings != nullptr)
        {
            settings->setValue (libraryKey(), folders);
            settings->saveIfNeeded();
        }
    }
}

// ------------------------------------------------------------------------------------
int CKSH::getNumPrograms() { return instrumentFiles.size(); }

int CKSH::getCurrentProgram()
{
    // While a load asked for is still to come, the program is the one asked for: a
    // host that skips setting the program it is told is current (JUCE's VST2 host
    // does) would otherwise drop a switch back to the loaded program while another
    // load is on its way, and end on that other one. Once the loads are done (a
    // failed one included) it is the program that plays.
    juce::String current;
    {
        const juce::ScopedLock lock (loadStateLock);
        current = pendingLoadJobs.load() > 0 && requestedInstrumentPath.isNotEmpty() ? requestedInstrumentPath : currentInstrumentPath;
    }
    for (int i = 0; i < instrumentFiles.size(); ++i)
        if (instrumentFiles.getReference (i).getFullPathName() == current)
            return i;
    return 0;
}

void CKSH::setCurrentProgram (int index) { loadInstrument (index, {}, {}, false); }

const juce::String CKSH::getProgramName (int index)
{
    const auto path = juce::isPositiveAndBelow (index, instrumentFiles.size()) ? instrumentFiles.getReference (index).getFullPathName() : juce::String();
    return instrumentNames[path];
}

void CKSH::changeProgramName (int, const juce::String&) {}

// ------------------------------------------------------------------------------------
void CKSH::loadInstrument (int index, juce::String path, const juce::MemoryBlock& enginePart, bool applyIfSameFile)
{
    const bool indexInList = juce::isPositiveAndBelow (index, instrumentFiles.size());
    if (! indexInList || path.isNotEmpty())
    {
        for (int i = 0; i < instrumentFiles.size(); ++i)
            if (instrumentFiles.getReference (i).getFullPathName() == path)
            {
                index = i;
                break;
            }
    }
    else
    {
        path = instrumentFiles.getReference (index).getFullPathName();
    }

    bool startLoad = false;
    uint64_t request = 0;
    {
        const juce::ScopedLock lock (loadStateLock);
        if (path.isNotEmpty() && path != requestedInstrumentPath)
        {
            startLoad = true;
            request = ++loadRequests;
            requestedInstrumentPath = path;
            isLoading = true;
            loadTakesLaterState = true;
            laterState.reset();
        }
        else if (applyIfSameFile && enginePart.getSize() > 0 && loadTakesLaterState)
        {
            // A state for the instrument still loading goes with that load: the load
            // applies it, so nobody sees the instrument loaded without it (a host that
            // restores a state into a new instance and then sets parameters would
            // otherwise have them undone by a state job running after them).
            laterState = enginePart;
            return;
        }
    }

    if (startLoad)
    {
        std::string ignoredName;
        const auto colour = juce::Colour ((juce::uint32) kse::KseReader::peekHeader (path.toStdString(), ignoredName, false));
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        {
            if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            {
                if (auto* editor = dynamic_cast<CKSHGUI*> (getActiveEditor()))
                    editor->loadStarted (colour);
            }
            else
            {
                juce::Component::SafePointer<juce::AudioProcessorEditor> editor (getActiveEditor());
                juce::MessageManager::callAsync ([editor, colour] {
                    if (auto* gui = dynamic_cast<CKSHGUI*> (editor.getComponent()))
                        gui->loadStarted (colour);
                });
            }
        }
        // Queued jobs are dropped; a running load is not waited for here (that would
        // hold up the calling thread, the host's message thread), since the new job
        // takes instrumentAccessLock and so runs only after it.
        loaderPool.removeAllJobs (false, 0);
        loaderPool.addJob (new LoadJob (*this, path, index, enginePart, request), true);
    }
    else if (applyIfSameFile && enginePart.getSize() > 0)
    {
        loaderPool.addJob (new StateJob (*this, enginePart, loadRequests.load(), ++stateRequests), true);
    }
}

void CKSH::runLoadJob (const juce::String& path, int index, const juce::MemoryBlock& enginePart, uint64_t request)
{
    if (shuttingDown.load())
        return;
    // Held until the results are handed over (the completion on the message thread
    // follows the record only when no job holds it).
    std::optional<juce::ScopedLock> access;
    access.emplace (instrumentAccessLock);
    // The pool has more than one thread: a job requested later (a host's state right
    // after the library's first program) may have taken the lock first. What was
    // asked for last is what stays loaded.
    if (request != loadRequests.load())
        return;

    juce::MessageManager::callAsync ([] { juce::MouseCursor::showWaitCursor(); });
    {
        // Whatever the host saves meanwhile is the instrument as it was.
        auto snapshot = makeStateBlock();
        const juce::ScopedLock lock (loadStateLock);
        stateDuringLoad = std::move (snapshot);
        loadInProgress = true;
    }

    // The file is read into an instrument built aside, while the loaded one goes on
    // playing and the engine thread goes on streaming for it and for every other
    // instance in the process. Processing is held only for the swap.
    auto aside = instrument.makeAside();
    std::string importError;
    bool succeeded = hwimport::loadInstrumentOrImport (*aside, path.toStdString(), importError);
    {
        const juce::ScopedLock lock (loadStateLock);
        lastLoadError = juce::String::fromUTF8 (importError.c_str());
    }
    zonesRefusedByLastLoad = aside->zonesRefusedByLastLoad();
    // A file read to its end whose every zone was refused (samples missing and not
    // found, unreadable or in another format) would play nothing at all: the user is
    // told the load failed rather than left with a silent instrument.
    if (succeeded && aside->zonesRefusedByLastLoad() > 0
        && std::none_of (aside->groups.begin(), aside->groups.end(),
                         [] (const auto& group) { return group->zoneCount() > 0; }))
        succeeded = false;
    // A load that fails leaves the instrument that was playing as it was.
    if (succeeded)
    {
        loadedSampleBytes = (uint64_t) aside->sampleMemoryBytes();
        suspendProcessing (true);
        instrument.adopt (*aside);
        // A new instrument starts with its effects settled at its own settings (clear
        // delay lines, no ramp from the previous instrument's values), whether the host
        // prepared the processor before or after this load.
        // Under the instrument lock: the host may set a new rate at this very moment.
        {
            const std::lock_guard<std::mutex> engineLock (instrument.instrumentLock);
            instrument.effects.prepare (instrument.getSampleRate());
        }
        suspendProcessing (false);
    }
    // The previous instrument (or what a failed load read) goes here, on this thread.
    aside.reset();
    juce::MessageManager::callAsync ([] { juce::MouseCursor::hideWaitCursor(); });

    std::unique_ptr<juce::XmlElement> layout;
    juce::Image image;
    juce::Colour colour;
    if (succeeded)
    {
        colour = juce::Colour ((juce::uint32) instrument.record.themeColour);
        {
            const juce::ScopedLock lock (loadStateLock);
            currentInstrumentPath = path;
            currentProgram = index;
        }
        layout = layout::parse (textFromStoredBytes (instrument.layoutXml));
        const auto& picture = instrument.panelImage;
        if (picture.empty())
            image = builtInPanelPicture();
        else if (picture.size() > 4)
            image = layout::decodeImageBytes (picture.data(), picture.size());
        juce::MemoryBlock state = enginePart;
        {
            // From here on, a state for this instrument is a state job of its own. (A
            // load that was overtaken while it ran leaves a later state to the load
            // that overtook it.)
            const juce::ScopedLock lock (loadStateLock);
            if (request == loadRequests.load())
            {
                loadTakesLaterState = false;
                if (laterState.getSize() > 0)
                    state = std::move (laterState);
                laterState.reset();
            }
        }
        applyState (state);
    }
    {
        const juce::ScopedLock lock (loadStateLock);
        loadInProgress = false;
        stateDuringLoad.reset();
        // A failed load drops a state given for it.
        if (request == loadRequests.load())
        {
            loadTakesLaterState = false;
            laterState.reset();
        }
    }
    loadSucceeded = succeeded;
    isLoading = false;

    // The message thread takes over the results; the job does not wait for it.
    access.reset();
    auto life = lifetime;
    auto* layoutToHandOver = layout.release();
    ++pendingCompletions;
    juce::MessageManager::callAsync ([this, life, succeeded, path, index, layoutToHandOver, image, colour] {
        std::unique_ptr<juce::XmlElement> ownedLayout (layoutToHandOver);
        const juce::ScopedLock lock (life->lock);
        if (! life->alive)
            return;
        finishLoad (succeeded, path, index, std::move (ownedLayout), image, colour);
        --pendingCompletions;
    });
}

void CKSH::finishLoad (bool succeeded, const juce::String& path, int, std::unique_ptr<juce::XmlElement> layout, juce::Image image, juce::Colour colour)
{
    // The parameters show what the instrument now plays (the new one with a state that
    // came with it, or what a failed load left); the host hears of each that changed.
    followRecordInParameters (true);
    auto* editor = dynamic_cast<CKSHGUI*> (getActiveEditor());
    if (succeeded)
    {
        playerLayout = std::move (layout);
        playerImage = image;
        playerColour = colour;
        if (editor != nullptr)
            editor->instrumentLoaded();
        updateHostDisplay (ChangeDetails().withLatencyChanged (true).withParameterInfoChanged (true).withProgramChanged (true));
        return;
    }
    if (editor != nullptr)
        editor->loadFailed();
    auto message = "Unable to load this instrument: " + path;
    {
        const juce::ScopedLock lock (loadStateLock);
        if (lastLoadError.isNotEmpty())
            message << "\n" << lastLoadError;
    }
    if (showLoadFailure)
        showLoadFailure (message);
    else if (screenAvailable())
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::InfoIcon, productName, message);
    else
        juce::Logger::writeToLog (message);
}

bool CKSH::waitForLoads (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    const bool onMessageThread = mm != nullptr && mm->isThisTheMessageThread();
    // On the message thread the completions of the jobs (the load's results, the
    // parameters following a state) run here too, however long the thread takes.
    while (loaderPool.getNumJobs() > 0 || isLoading.load() || (onMessageThread && pendingCompletions.load() > 0))
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        if (onMessageThread)
            mm->runDispatchLoopUntil (5);
        else
            juce::Thread::sleep (5);
    }
    return true;
}

// ------------------------------------------------------------------------------------
void CKSH::locateMissingSample (const std::string& path, char* buffer, int bufferSize)
{
    if (buffer == nullptr || bufferSize <= 0)
        return;
    std::memset (buffer, 0, (size_t) bufferSize);
    if (shuttingDown.load())
        return;

    juce::String found;
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
    {
        missingSamplePath = textFromStoredBytes (path);
        findMissingSample();
        found = missingSamplePath;
    }
    else
    {
        // Hand the search to the message thread and wait for the answer, giving up
        // when the processor is being destroyed.
        missingSampleAnswered.reset();
        auto alive = aliveToken;
        auto request = std::make_shared<juce::String> (textFromStoredBytes (path));
        auto answer = std::make_shared<juce::String>();
        juce::MessageManager::callAsync ([this, alive, request, answer] {
            if (! alive->load())
                return;
            missingSamplePath = *request;
            findMissingSample();
            *answer = missingSamplePath;
            missingSampleAnswered.signal();
        });
        while (! missingSampleAnswered.wait (50))
            if (shuttingDown.load())
                return;
        found = *answer;
    }

    // A path that does not fit the engine's buffer is reported as not found rather
    // than cut into a path that names another file.
    const auto utf8 = found.toRawUTF8();
    const size_t length = std::strlen (utf8);
    if (length == 0 || length >= (size_t) bufferSize)
        return;
    std::memcpy (buffer, utf8, length);
}

void CKSH::findMissingSample()
{
    const auto stored = missingSamplePath;
    juce::String remembered = settings != nullptr ? settings->getValue ("missing folder") : juce::String();
    // The home folder stands in for a whole system drive.
    if (remembered.isEmpty())
        remembered = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();

    // Stored paths may use either separator; one written on another system carries a
    // drive letter and names no folder here, only a file name to look for.
    const auto normalised = stored.replaceCharacter ('\\', '/');
    const bool foreign = normalised.length() >= 2 && normalised[1] == ':';
    const auto fileName = normalised.fromLastOccurrenceOf ("/", false, false);
    const auto storedFolder = normalised.upToLastOccurrenceOf ("/", false, false);

    juce::String found;
    if (! foreign && storedFolder.isNotEmpty() && juce::File::isAbsolutePath (storedFolder))
        found = findFileInFolders (juce::StringArray (storedFolder), fileName);
    if (found.isEmpty())
        found = findFileInFolders (splitFolderList (remembered), fileName);
    if (found.isEmpty())
    {
        const auto title = "Locate Sample Folder for " + fileName;
        const auto startFolder = splitFolderList (remembered)[0];
        juce::String chosen;
        if (chooseFolder)
            chosen = chooseFolder (title, startFolder);
        else if (screenAvailable()) // with no screen the search ends as a cancelled chooser does
        {
            juce::FileChooser chooser (title, juce::File (startFolder));
            if (chooser.browseForDirectory())
                chosen = chooser.getResult().getFullPathName();
        }
        if (chosen.isNotEmpty())
        {
            if (settings != nullptr)
                settings->setValue ("missing folder", chosen);
            found = findFileInFolders (juce::StringArray (chosen), fileName);
        }
    }
    missingSamplePath = found;
}

// ------------------------------------------------------------------------------------
juce::String CKSH::instrumentInfoText() const
{
    juce::String current;
    {
        const juce::ScopedLock lock (loadStateLock);
        current = currentInstrumentPath;
    }
    return "Vendor: " + (current.isNotEmpty() ? vendorName : juce::String ("No instrument loaded"))
         + "\nEngine Version: " + juce::String (KInstrument::engineVersion()) + "\n"
         + "Player Version: " + "2.10.6";
}

void CKSH::showInstrumentInfo (juce::Component* associatedComponent)
{
    const auto background = juce::Colour ((juce::uint32) instrument.record.themeColour).withAlpha (1.0f);
    auto* box = new juce::AlertWindow (productName, instrumentInfoText(), juce::MessageBoxIconType::NoIcon, associatedComponent);
    box->setColour (juce::AlertWindow::backgroundColourId, background);
    box->setColour (juce::AlertWindow::textColourId, background.contrasting (1.0f));
    box->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    box->addButton ("Cancel", 0);
    box->enterModalState (true, nullptr, true);
}

juce::Image CKSH::builtInPanelPicture()
{
    return getBuiltInPicture (BuiltInPicture::panel);
}
