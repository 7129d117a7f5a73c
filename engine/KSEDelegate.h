#pragma once
// The two interfaces between the engine and the world around it.

#include <string>

// Work that the process-wide engine thread performs for a client each time it wakes.
class KSEThreadClient
{
public:
    // Engine thread only.
    virtual void threadProc() = 0;
    virtual ~KSEThreadClient() = default;
};

// Callbacks from the engine to its owner (the plug-in processor). The engine calls
// them on the thread noted with each.
class KSEDelegate
{
public:
    // Loading thread, once per zone read from a file. Returning false asks the loader
    // to stop.
    virtual bool loadProgress (float progress, const std::string& groupName, const std::string& samplePath) = 0;
    // Never called by the engine.
    virtual bool reservedQuery() = 0;
    // Whenever a group enters or leaves the active set, on the thread that changed it.
    virtual void groupsChanged() = 0;
    // Loading thread, at most three times per load: `buffer` (bufferSize bytes,
    // zero-filled) receives a replacement path as a NUL-terminated UTF-8 string, or
    // stays empty when nothing was found.
    virtual void locateMissingSample (const std::string& path, char* buffer, int bufferSize) = 0;
    // At the end of every settings update, on the thread that made it.
    virtual void settingsChanged() = 0;
    // Never called by the engine.
    virtual void reservedNotify() = 0;

    virtual ~KSEDelegate() = default;
};
