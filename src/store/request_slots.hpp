// The slots where threads that find a store lock held leave their operation for the holder to
// carry out (a free-threaded host's wait, entry_store_waiting.hpp). A holder that finds requests
// posted as it releases the lock carries them out on its own core, where the store's entries
// already are, instead of letting the lock and the entries pass from core to core once per call.
//
// A slot's life: a waiting thread claims a free slot, writes its request into it and posts it in
// the lock word (BasicStoreLock::post). A holder takes the posted requests as it releases the
// lock, carries each out and marks its slot done, or hands the lock itself on to the slot's
// thread. That thread reads the outcome and frees the slot. A thread can withdraw a request that
// no holder has taken yet; one that a holder has taken, that holder always finishes, in the short
// time its work takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "store/store_lock.hpp"

namespace velmora::store {

// How long, in pauses, a thread whose request is posted watches its slot before it withdraws the
// request and waits for the lock itself, as a thread without a slot does (spinning, then asleep,
// with the host's poll). It never sleeps on its slot, so a holder never makes a system call to
// wake one; a holder carries a batch out in a few microseconds. Every kRequestYieldPauses it
// lets another thread of its core run: the holder, or whatever the holder waits for, may be one.
inline constexpr unsigned kRequestSpinPauses = 2000;
inline constexpr unsigned kRequestYieldPauses = 256;

// One slot, on cache lines of its own: its thread writes the request and spins on `state`, and
// the holder reads the request and writes the outcome and `state` once.
template <class Request>
struct alignas(64) RequestSlot {
    enum State : std::uint32_t {
        kFree,      // no thread has it
        kClaimed,   // its thread writes its request, or has withdrawn it
        kPosted,    // posted (or taken by a holder, who finishes it)
        kDone,      // carried out: the outcome is in `request`
        kHandedOn,  // not carried out: its thread now holds the lock
    };
    std::atomic<std::uint32_t> state{kFree};
    Request request;

    // The holder's end: `outcome` is kDone or kHandedOn. A plain store, so that the holder goes on
    // to the next request while the line travels back. Nothing of the slot is touched after it:
    // its thread may free it at once.
    void finish(State outcome) noexcept { state.store(outcome, std::memory_order_release); }
};

// The slots of one store, one per request bit of the lock word: allocated on the first wait that
// wants one, so a queue that no two threads ever meet on has none, and freed with the store.
template <class Request>
class RequestSlots {
public:
    using Slot = RequestSlot<Request>;
    static constexpr unsigned kCount = StoreLock::kRequestSlots;

    RequestSlots() noexcept = default;
    RequestSlots(const RequestSlots&) = delete;
    RequestSlots& operator=(const RequestSlots&) = delete;
    ~RequestSlots() { release(); }

    // Frees the slots, once no thread can use them.
    void release() noexcept {
        if (Slot* slots = slots_.exchange(nullptr, std::memory_order_relaxed)) {
            for (unsigned k = 0; k < kCount; ++k) slots[k].~Slot();
            std::free(allocation_of(slots));
        }
    }
    // The slots, allocated on first use; null when they could not be (the thread then waits for
    // the lock as it would without them).
    Slot* get() noexcept {
        Slot* slots = slots_.load(std::memory_order_acquire);
        return slots != nullptr ? slots : make();
    }
    // Whether the slots were made; for tests.
    bool made() const noexcept { return slots_.load(std::memory_order_relaxed) != nullptr; }
    // The holder's look at slot k: the slots exist whenever a request is posted.
    Slot& operator[](unsigned k) const noexcept {
        return slots_.load(std::memory_order_relaxed)[k];
    }

private:
    // The slots start on a line of their own, the allocation's address kept just before them:
    // malloc, aligned by hand, since the aligned operator new is missing from the C++ runtime of
    // the oldest macOS the wheels serve.
    static constexpr std::size_t kBytes = sizeof(Slot) * kCount + alignof(Slot) + sizeof(void*);
    static void* allocation_of(Slot* slots) noexcept {
        void* allocation;
        std::memcpy(&allocation, reinterpret_cast<char*>(slots) - sizeof(void*), sizeof(void*));
        return allocation;
    }

    [[gnu::noinline]] Slot* make() noexcept {
        void* allocation = std::malloc(kBytes);
        if (allocation == nullptr) return nullptr;
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(allocation) + sizeof(void*);
        Slot* made = reinterpret_cast<Slot*>((first + alignof(Slot) - 1) & ~(alignof(Slot) - 1));
        std::memcpy(reinterpret_cast<char*>(made) - sizeof(void*), &allocation, sizeof(void*));
        for (unsigned k = 0; k < kCount; ++k) new (&made[k]) Slot();
        Slot* expected = nullptr;
        if (slots_.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return made;
        for (unsigned k = 0; k < kCount; ++k) made[k].~Slot();  // another thread's came first
        std::free(allocation);
        return expected;
    }

    std::atomic<Slot*> slots_{nullptr};
};

// One thread's claim on a slot for one wait; frees the slot when the wait ends, on every path.
template <class Request>
class SlotClaim {
public:
    using Slot = RequestSlot<Request>;

    // Claims a free slot, trying first the one that the calling thread's stack address picks, so
    // that threads which wait often keep to slots of their own. None when every slot is taken.
    explicit SlotClaim(Slot* slots) noexcept {
        if (slots == nullptr) return;
        constexpr unsigned kCount = RequestSlots<Request>::kCount;
        int here;
        const unsigned first =
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&here) >> 20) % kCount;
        for (unsigned k = 0; k < kCount; ++k) {
            const unsigned index = (first + k) % kCount;
            std::uint32_t expected = Slot::kFree;
            if (slots[index].state.load(std::memory_order_relaxed) == Slot::kFree &&
                slots[index].state.compare_exchange_strong(expected, Slot::kClaimed,
                                                           std::memory_order_acquire,
                                                           std::memory_order_relaxed)) {
                slot_ = &slots[index];
                index_ = index;
                return;
            }
        }
    }
    ~SlotClaim() {
        if (slot_ != nullptr) slot_->state.store(Slot::kFree, std::memory_order_release);
    }
    SlotClaim(const SlotClaim&) = delete;
    SlotClaim& operator=(const SlotClaim&) = delete;

    explicit operator bool() const noexcept { return slot_ != nullptr; }
    Slot& slot() const noexcept { return *slot_; }
    unsigned index() const noexcept { return index_; }

private:
    Slot* slot_ = nullptr;
    unsigned index_ = 0;
};

}  // namespace velmora::store
