#pragma once
// The process-wide engine thread: it serves disk streaming for every instrument of
// the process. The first live instrument starts it, the last one stops it.
//
// Clients are added and removed on the message thread while the engine thread walks
// the list. One process-wide mutex guards the list and the client being served, so a
// walk never sees a half-made change; removeClient takes the client out of the list
// and then waits until a threadProc call of that client that is already running has
// returned, so once it returns the client's threadProc is neither running nor going
// to be called again. The mutex is not held during threadProc, so adding or removing
// a client never waits for another client's pass (which may wait for a load).

#include "KSEDelegate.h"

namespace kse::engine
{
// Message thread. Appends the client; starts the thread (and builds the conversion
// tables) if it is the first user of the engine.
void addClient (KSEThreadClient* client);
// Message thread. Removes the client's first entry; stops and joins the thread if it
// was the last user. Blocks while the client's own threadProc runs.
void removeClient (KSEThreadClient* client);
// Any thread. One pass over all clients is requested (one semaphore release; releases
// beyond the maximum of 999 pending are dropped).
void wake();

// Observers for tests and tools.
int userCount();
bool isRunning();
// Number of engine threads started since the process began.
int threadStarts();
// Number of passes the engine thread has completed over the client list.
long long passCount();
// Whether the running engine thread got the streaming priority (see Platform.h).
bool hasStreamingPriority();
} // namespace kse::engine
