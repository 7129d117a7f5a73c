#pragma once
// How settings records cross between threads without a lock.
//
// KFieldMailbox: fields of a fixed-layout record (every field one aligned 32-bit
// value) posted by any number of threads for the one thread that owns the record. A
// post never waits; the owner takes everything posted at a time of its choosing (the
// start of a block). A field posted again before the owner took it keeps its last
// value only, so a flood of changes is coalesced, never dropped.
//
// KPublishedRecord: the owner's copy of a record for readers on other threads, as a
// sequence lock over atomic words: the owner publishes (one writer at a time), readers
// retry while a publication is under way and so always get one whole record.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

template <size_t Words>
class KFieldMailbox
{
public:
    // [any] The field at byte `offset` (a multiple of 4 inside the record) takes
    // `bits` when the owner next takes what was posted. `flagged`: the owner is asked
    // to do what the poster says such a change needs (recompute derived values); the
    // request reaches it with the field, or at the latest with the next take.
    void post (size_t offset, uint32_t bits, bool flagged = false)
    {
        const size_t word = offset / 4;
        if (offset % 4 != 0 || word >= Words)
            return;
        values[word].store (bits, std::memory_order_relaxed);
        masks[word / 64].fetch_or (uint64_t (1) << (word % 64), std::memory_order_release);
        if (flagged)
            flag.store (true, std::memory_order_release);
        pending.store (true, std::memory_order_release);
    }

    // [any] The value posted for the field at `offset` that the owner has not taken
    // yet; false when there is none.
    bool peek (size_t offset, uint32_t& bits) const
    {
        const size_t word = offset / 4;
        if (offset % 4 != 0 || word >= Words)
            return false;
        if ((masks[word / 64].load (std::memory_order_acquire) & (uint64_t (1) << (word % 64))) == 0)
            return false;
        bits = values[word].load (std::memory_order_relaxed);
        return true;
    }

    // [any] Lays every posted field that the owner has not taken yet over `record`.
    void overlay (void* record) const
    {
        for (size_t m = 0; m < masks.size(); ++m)
        {
            uint64_t bits = masks[m].load (std::memory_order_acquire);
            while (bits != 0)
            {
                const size_t word = m * 64 + (size_t) __builtin_ctzll (bits);
                bits &= bits - 1;
                const uint32_t value = values[word].load (std::memory_order_relaxed);
                std::memcpy (static_cast<char*> (record) + word * 4, &value, 4);
            }
        }
    }

    // [owner] Writes every field posted since the last call into `record`, which must be
    // Words × 4 bytes; true when there was any. `flagged` tells whether a flagged post
    // came in since the last take.
    bool takeInto (void* record, bool& flagged)
    {
        flagged = false;
        if (! pending.exchange (false, std::memory_order_acq_rel))
            return false;
        bool any = false;
        for (size_t m = 0; m < masks.size(); ++m)
        {
            uint64_t bits = masks[m].exchange (0, std::memory_order_acquire);
            while (bits != 0)
            {
                const size_t word = m * 64 + (size_t) __builtin_ctzll (bits);
                bits &= bits - 1;
                const uint32_t value = values[word].load (std::memory_order_relaxed);
                std::memcpy (static_cast<char*> (record) + word * 4, &value, 4);
                any = true;
            }
        }
        flagged = flag.exchange (false, std::memory_order_acq_rel);
        return any || flagged;
    }

private:
    std::array<std::atomic<uint32_t>, Words> values {};
    std::atomic<bool> flag { false };
    std::array<std::atomic<uint64_t>, (Words + 63) / 64> masks {};
    std::atomic<bool> pending { false };
    static_assert (std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);
};

template <typename Record>
class KPublishedRecord
{
public:
    static_assert (sizeof (Record) % 4 == 0);
    static constexpr size_t words = sizeof (Record) / 4;

    // [owner] Makes `record` what readers get.
    void publish (const Record& record)
    {
        std::array<uint32_t, words> copy;
        std::memcpy (copy.data(), &record, sizeof (Record));
        const uint32_t start = sequence.load (std::memory_order_relaxed);
        sequence.store (start + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        for (size_t i = 0; i < words; ++i)
            data[i].store (copy[i], std::memory_order_relaxed);
        sequence.store (start + 2, std::memory_order_release);
    }

    // [any] The last record published, whole.
    Record read() const
    {
        std::array<uint32_t, words> copy;
        for (;;)
        {
            const uint32_t before = sequence.load (std::memory_order_acquire);
            if ((before & 1) != 0)
            {
                std::this_thread::yield();
                continue;
            }
            for (size_t i = 0; i < words; ++i)
                copy[i] = data[i].load (std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_acquire);
            if (sequence.load (std::memory_order_relaxed) == before)
                break;
        }
        Record record;
        std::memcpy (&record, copy.data(), sizeof (Record));
        return record;
    }

    // [any] One field of the last record published (byte offset, a multiple of 4).
    uint32_t field (size_t offset) const
    {
        return offset / 4 < words ? data[offset / 4].load (std::memory_order_acquire) : 0u;
    }

private:
    std::atomic<uint32_t> sequence { 0 };
    std::array<std::atomic<uint32_t>, words> data {};
};
