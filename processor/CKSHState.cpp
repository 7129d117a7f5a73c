// The plug-in state block and the settings file.
//
// State block, little-endian:
//   path of the loaded instrument, UTF-8, at most 4095 bytes, then a NUL
//   KInstrumentRecord (592 bytes)
//   int32 group count G, int32 current group index (-1 = none)
//   G x KGroupRecord (580 bytes each)
// That is state version 1, which has no version field: a block ends after its group
// records. Version 2 adds a trailing section, written only when controllers are
// learned (so a block without any stays byte-identical to version 1):
//   "HWML" (uint32 0x4C4D5748), uint32 version (2), uint32 count N,
//   N x { int32 controller 0 ... 119, int32 offset of the field in KInstrumentRecord }
// and, when group settings are learned, right after it:
//   "HWMG" (uint32 0x474D5748), uint32 version (1), uint32 count M,
//   M x { int32 controller, int32 offset of the field in KGroupRecord, uint32 length L,
//         L bytes: the decimal group mask of the control (none: the current group) }
// which builds reading only "HWML" never reach (they stop after its N entries).
// Builds that know only version 1 read up to the group records and ignore what
// follows, so they restore everything but the learned controllers. This build
// refuses a section of a newer version (it keeps the assignments it has and restores
// the rest), ignores entries out of range, and takes a block without a section as
// one with no controller learned.

#include "CKSH.h"
#include "CKSHParameters.h"
#include "CStoredText.h"

#include <cstring>

namespace
{
constexpr int maxPathBytes = 4095;
constexpr size_t recordBytes = sizeof (KInstrumentRecord);
constexpr size_t groupRecordBytes = sizeof (KGroupRecord);
constexpr size_t engineHeaderBytes = recordBytes + 2 * sizeof (int32_t);

// The longest prefix of `utf8` of at most `limit` bytes that does not split a
// character: a cut never lands on a continuation byte.
size_t utf8PrefixLength (const char* utf8, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char> (utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

void appendInt32 (juce::MemoryBlock& block, int32_t value)
{
    const auto little = juce::ByteOrder::swapIfBigEndian ((uint32_t) value);
    block.append (&little, sizeof (little));
}

int32_t readInt32 (const char* bytes)
{
    return (int32_t) juce::ByteOrder::littleEndianInt (bytes);
}

// The record fields a restore applies: the playing settings, not the engine's
// loading settings, the reverb send, the colour or the clip switch.
struct FieldRange
{
    size_t first, lastInclusive; // offsets of the first and the last 4-byte field
};
constexpr FieldRange restorableFields[] = {
    { offsetof (KInstrumentRecord, interpolation), offsetof (KInstrumentRecord, lfoDepth) },
    { offsetof (KInstrumentRecord, velocityFloorDb), offsetof (KInstrumentRecord, velocityTopCutDb) },
    { offsetof (KInstrumentRecord, filterType), offsetof (KInstrumentRecord, filterCutoff) },
    { offsetof (KInstrumentRecord, distortionEnable), offsetof (KInstrumentRecord, reverbMix) },
};

void applyRestorableFields (KInstrumentRecord& target, const KInstrumentRecord& saved)
{
    for (const auto& range : restorableFields)
        std::memcpy (reinterpret_cast<char*> (&target) + range.first, reinterpret_cast<const char*> (&saved) + range.first,
                     range.lastInclusive + 4 - range.first);
}

bool isRestorableField (size_t offset)
{
    for (const auto& range : restorableFields)
        if (offset >= range.first && offset <= range.lastInclusive)
            return true;
    return false;
}
} // namespace

static_assert (offsetof (KInstrumentRecord, interpolation) == 32 && offsetof (KInstrumentRecord, lfoDepth) == 72);
static_assert (offsetof (KInstrumentRecord, distortionEnable) == 108 && offsetof (KInstrumentRecord, reverbMix) == 188);

juce::PropertiesFile::Options CKSH::settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "pluginsettings";
    options.filenameSuffix = "xml";
    options.folderName = "Kelvory Sound Host";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = true;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

// The XDG base folders: a variable that is empty or holds a relative path is ignored,
// and the folder below the home folder is used instead.
juce::File CKSH::xdgBaseFolder (const char* variable, const char* belowHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});
    if (value.isNotEmpty() && juce::File::isAbsolutePath (value))
        return juce::File (value);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (belowHome);
}

juce::File CKSH::settingsFile()
{
    const auto options = settingsOptions();
    return xdgBaseFolder ("XDG_CONFIG_HOME", ".config")
        .getChildFile (options.folderName)
        .getChildFile (options.applicationName + "." + options.filenameSuffix);
}

juce::File CKSH::legacySettingsFile()
{
    // Where the framework's rule for these options puts the file on Linux: a folder of
    // that name in the home folder.
    return settingsOptions().getDefaultFile();
}

namespace
{
// A settings file the framework can read: empty, or an XML document of its properties.
bool isReadableSettingsFile (const juce::File& file)
{
    return file.getSize() == 0 || juce::parseXMLIfTagMatches (file, "PROPERTIES") != nullptr;
}
} // namespace

juce::File CKSH::prepareSettingsFile()
{
    const auto file = settingsFile();
    const auto legacy = legacySettingsFile();
    if (file.existsAsFile())
    {
        // One that cannot be read would be overwritten by the first save: it is set
        // aside under another name, and the settings start from their defaults.
        if (! isReadableSettingsFile (file))
            file.moveFileTo (file.getSiblingFile (file.getFileName() + ".unreadable").getNonexistentSibling());
        return file;
    }
    // The file of earlier versions moves to its new place once. One that cannot be
    // read or moved stays where it is, and the settings start from their defaults.
    if (legacy != file && legacy.existsAsFile() && isReadableSettingsFile (legacy))
    {
        if (file.getParentDirectory().createDirectory().wasOk() && legacy.moveFileTo (file))
        {
            const auto oldFolder = legacy.getParentDirectory();
            if (oldFolder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*") == 0)
                oldFolder.deleteFile();
        }
    }
    return file;
}

juce::String CKSH::defaultLibraryFolders (const juce::String& modulePath)
{
    juce::StringArray folders;
    const auto beside = defaultLibraryFolderFor (modulePath);
    if (beside.isNotEmpty() && juce::File (beside).isDirectory())
        folders.add (beside);
    folders.add (xdgBaseFolder ("XDG_DATA_HOME", ".local/share").getChildFile ("Hearthwood/Instruments").getFullPathName());
    folders.add (systemLibraryFolder);
    return folders.joinIntoString (";");
}

juce::String CKSH::libraryFoldersFor (const juce::String& modulePath, const juce::String& storedLibrary)
{
    // A stored list of several folders never replaces the default.
    if (storedLibrary.isNotEmpty() && juce::File::isAbsolutePath (storedLibrary) && juce::File (storedLibrary).isDirectory())
        return storedLibrary;
    return defaultLibraryFolders (modulePath);
}

juce::String CKSH::defaultLibraryFolderFor (const juce::String& modulePath)
{
    if (modulePath.isEmpty())
        return {};
    juce::File module (modulePath);
    // A bundle (Name.vst3/Contents/x86_64-linux/Name.so, Name.lv2/libName.so) is the
    // module as the user sees it: the innermost folder named like one. The folders
    // hosts search (~/.vst3, ~/.lv2, ~/.vst) end the same way but are no bundles.
    for (auto parent = module.getParentDirectory(); parent != parent.getParentDirectory(); parent = parent.getParentDirectory())
    {
        const bool bundleName = ! parent.getFileName().startsWithChar ('.')
                                && (parent.hasFileExtension ("vst3") || parent.hasFileExtension ("lv2") || parent.hasFileExtension ("vst"));
        if (bundleName)
        {
            module = parent;
            break;
        }
    }

    const auto fileName = module.getFileName();
    const int dot = fileName.lastIndexOfChar ('.');
    const auto buildName = dot > 0 ? fileName.substring (0, dot) : fileName;
    return module.getParentDirectory().getChildFile (buildName + ".instruments").getFullPathName();
}

juce::MemoryBlock CKSH::makeStateBlock()
{
    juce::MemoryBlock block;
    juce::String path;
    {
        const juce::ScopedLock lock (loadStateLock);
        path = currentInstrumentPath;
    }
    const auto utf8 = path.toRawUTF8();
    const size_t length = utf8PrefixLength (utf8, std::strlen (utf8), maxPathBytes);
    block.append (utf8, length);
    const char nul = 0;
    block.append (&nul, 1);

    // The audio thread writes into the records as it renders (notes switch groups
    // on and off): they are copied under the callback lock, which holds it off for
    // the few microseconds of the copy.
    const juce::ScopedLock callback (getCallbackLock());
    block.append (&instrument.record, recordBytes);
    const auto& groups = instrument.groups;
    appendInt32 (block, (int32_t) groups.size());
    int32_t current = -1;
    for (size_t i = 0; i < groups.size(); ++i)
        if (groups[i].get() == instrument.currentGroup)
            current = (int32_t) i;
    appendInt32 (block, current);
    for (const auto& group : groups)
        block.append (&group->record, groupRecordBytes);
    midiLearn.appendSection (block);
    return block;
}

void CKSH::getStateInformation (juce::MemoryBlock& destData)
{
    // While a load rebuilds the instrument, its groups must not be read: the host
    // gets the state of the previous instrument as it was when the load began.
    if (loadInProgress.load())
    {
        const juce::ScopedLock lock (loadStateLock);
        if (loadInProgress.load() && stateDuringLoad.getSize() > 0)
        {
            destData.append (stateDuringLoad.getData(), stateDuringLoad.getSize());
            return;
        }
    }
    const auto block = makeStateBlock();
    destData.append (block.getData(), block.getSize());
}

void CKSH::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    const auto* bytes = static_cast<const char*> (data);
    const auto* nul = static_cast<const char*> (std::memchr (bytes, 0, (size_t) sizeInBytes));
    // A block without its terminating NUL is not one of ours: nothing is restored.
    if (nul == nullptr)
        return;
    const auto enginePartStart = (size_t) (nul - bytes) + 1;
    // The learned controllers do not depend on the instrument: restored at once.
    restoreLearnedControllers (bytes + enginePartStart, (size_t) sizeInBytes - enginePartStart);
    const auto path = textFromStoredBytes (bytes, (size_t) (nul - bytes));
    if (path.isEmpty())
        return;
    juce::MemoryBlock enginePart (bytes + enginePartStart, (size_t) sizeInBytes - enginePartStart);
    showStateInParameters (enginePart);
    loadInstrument (-1, path, enginePart, true);
}

void CKSH::showStateInParameters (const juce::MemoryBlock& enginePart)
{
    // The state is applied aside (with the load of its instrument, or by a state job),
    // but a host reads the parameters as soon as it has handed the state over: a VST3
    // host copies them into its controller then, and later writes back every value
    // that differs from its own, as the user's. Shown the settings they had before
    // the state, the parameters would undo it that way. They show the state's settings
    // at once; the follow after it is applied tells the host (or, when the load
    // fails, shows again what plays).
    if (enginePart.getSize() < engineHeaderBytes)
        return;
    const auto* bytes = static_cast<const char*> (enginePart.getData());
    for (auto* parameter : getParameters())
        if (auto* bound = dynamic_cast<CKSHRecordParameter*> (parameter))
        {
            const auto offset = bound->fieldOffset();
            if (offset + sizeof (uint32_t) > recordBytes || ! isRestorableField (offset))
                continue;
            uint32_t bits;
            std::memcpy (&bits, bytes + offset, sizeof (bits));
            bound->showPendingField (bits);
        }
}

void CKSH::applyState (const juce::MemoryBlock& enginePart)
{
    // An engine part shorter than a record and the two counts is not restored at all.
    if (enginePart.getSize() < engineHeaderBytes)
        return;

    // The records and the set of active groups belong to the audio thread as well
    // (notes switch groups on and off as it renders): they are written with
    // processing suspended, as a load writes them, and the host's own suspension is
    // kept as it was.
    struct SuspendedProcessing
    {
        CKSH& owner;
        const bool wasSuspended = owner.isSuspended();
        explicit SuspendedProcessing (CKSH& o) : owner (o) { owner.suspendProcessing (true); }
        ~SuspendedProcessing() { owner.suspendProcessing (wasSuspended); }
    } suspension { *this };
    const auto* bytes = static_cast<const char*> (enginePart.getData());
    // Changes posted before the state came are applied first: the state overrides them.
    instrument.applyPostedSettings();

    KInstrumentRecord saved;
    std::memcpy (&saved, bytes, recordBytes);
    applyRestorableFields (instrument.record, saved);
    instrument.updateSettings();

    const int32_t groupCount = readInt32 (bytes + recordBytes);
    const int32_t currentIndex = readInt32 (bytes + recordBytes + 4);
    auto& groups = instrument.groups;
    if (groupCount < 0 || (size_t) groupCount != groups.size())
        return;
    // The group part is applied only when it is all there.
    if (enginePart.getSize() < engineHeaderBytes + (size_t) groupCount * groupRecordBytes)
        return;

    instrument.clearActiveGroups();
    for (int32_t j = 0; j < groupCount; ++j)
    {
        auto& group = *groups[(size_t) j];
        std::memcpy (&group.record, bytes + engineHeaderBytes + (size_t) j * groupRecordBytes, groupRecordBytes);
        group.updateZones();
        if (group.record.active != 0)
            instrument.activateGroup (&group);
    }
    instrument.currentGroup = (currentIndex >= 0 && currentIndex < groupCount) ? groups[(size_t) currentIndex].get() : nullptr;
    instrument.publishGroupRecords();
}
