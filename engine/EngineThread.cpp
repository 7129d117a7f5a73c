#include "EngineThread.h"
#include "Config.h"
#include "Conversions.h"
#include "Platform.h"
#include "ThreadRole.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kse::engine
{
namespace
{
    struct EngineState
    {
        // Guards lifecycle changes (start, stop, user count); never taken by the engine thread.
        std::mutex lifecycleMutex;
        // Guards the client list, the walk position and the client being served. The
        // engine thread does not hold it during a client's threadProc: a pass may wait
        // for an instrument that is loading, and the message thread must not wait for
        // that load when it adds or removes another instrument (the load itself may be
        // waiting for the message thread).
        std::mutex clientsMutex;
        std::condition_variable servingFinished;
        KSEThreadClient* servingClient = nullptr;
        std::vector<KSEThreadClient*> clients;
        // Position of the engine thread's walk in `clients` (guarded by clientsMutex).
        // A removal before this position moves it back, so that the clients behind
        // the removed one are not skipped in the pass under way.
        size_t walkIndex = 0;
        int users = 0;
        std::unique_ptr<KSemaphore> wakeSemaphore;
        std::atomic<KSemaphore*> wakeTarget { nullptr }; // what wake() releases, read without a lock
        std::thread thread;
        std::atomic<bool> stopRequested { false };
        std::atomic<bool> running { false };
        std::atomic<int> starts { 0 };
        std::atomic<long long> passes { 0 };
        std::atomic<bool> streamingPriority { false };
    };

    EngineState& state()
    {
        // Never destroyed: instruments may outlive static destruction order.
        static EngineState* instance = new EngineState();
        return *instance;
    }

    void engineLoop (KSemaphore* wakeSemaphore)
    {
        setThreadRole (ThreadRole::engine);
        auto& s = state();
        // A refill has one stream half's playing time (about 0.1 s with a 4096-frame
        // preload) to be written; at an ordinary priority a loaded machine can keep
        // this thread waiting longer than that, and the voices then meet stale halves.
        s.streamingPriority.store (takeStreamingPriority());
        while (! s.stopRequested.load())
        {
            wakeSemaphore->acquire();
            if (s.stopRequested.load())
                break;
            // Re-read the list's length before every call: clients may come and go
            // between two calls, never during one.
            for (;;)
            {
                KSEThreadClient* client = nullptr;
                {
                    std::lock_guard<std::mutex> lock (s.clientsMutex);
                    if (s.walkIndex >= s.clients.size())
                    {
                        s.walkIndex = 0;
                        break;
                    }
                    client = s.clients[s.walkIndex++];
                    s.servingClient = client;
                }
                client->threadProc();
                {
                    std::lock_guard<std::mutex> lock (s.clientsMutex);
                    s.servingClient = nullptr;
                }
                s.servingFinished.notify_all();
            }
            s.passes.fetch_add (1);
        }
    }
} // namespace

void addClient (KSEThreadClient* client)
{
    auto& s = state();
    std::lock_guard<std::mutex> lifecycle (s.lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock (s.clientsMutex);
        s.clients.push_back (client);
    }
    if (++s.users == 1)
    {
        s.stopRequested.store (false);
        s.wakeSemaphore = std::make_unique<KSemaphore> (0, config::engineWakeMaximum);
        buildConversionTables();
        s.wakeTarget.store (s.wakeSemaphore.get());
        s.thread = std::thread (engineLoop, s.wakeSemaphore.get());
        s.running.store (true);
        s.starts.fetch_add (1);
    }
}

void removeClient (KSEThreadClient* client)
{
    auto& s = state();
    std::lock_guard<std::mutex> lifecycle (s.lifecycleMutex);
    {
        std::unique_lock<std::mutex> lock (s.clientsMutex);
        auto it = std::find (s.clients.begin(), s.clients.end(), client);
        if (it == s.clients.end())
            return;
        if ((size_t) (it - s.clients.begin()) < s.walkIndex)
            --s.walkIndex;
        s.clients.erase (it);
        // Out of the list, the client cannot be picked again; wait for a call that
        // is already running to return.
        s.servingFinished.wait (lock, [&] { return s.servingClient != client; });
    }
    if (--s.users == 0)
    {
        s.stopRequested.store (true);
        s.wakeSemaphore->release();
        if (s.thread.joinable())
            s.thread.join();
        s.running.store (false);
        s.wakeTarget.store (nullptr);
        s.wakeSemaphore.reset();
    }
}

void wake()
{
    auto& s = state();
    // The semaphore lives as long as any client does; callers are clients' voices.
    if (auto* semaphore = s.wakeTarget.load())
        semaphore->release();
}

int userCount()
{
    auto& s = state();
    std::lock_guard<std::mutex> lifecycle (s.lifecycleMutex);
    return s.users;
}

bool isRunning() { return state().running.load(); }
int threadStarts() { return state().starts.load(); }
long long passCount() { return state().passes.load(); }
bool hasStreamingPriority() { return state().streamingPriority.load(); }
} // namespace kse::engine
