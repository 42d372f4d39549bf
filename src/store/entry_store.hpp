// EntryStore: the state of one queue. A growable array of QueueEntry kept in non-increasing
// priority order, so that the entry to pop is always the last one, guarded by a StoreLock.
//
// The store never looks at an item: items are opaque pointers that it moves. Everything it
// needs from the interpreter comes through a Host type parameter:
//   Host::Unlocked  an RAII scope that gives up the interpreter lock at construction and takes
//                   it back at destruction;
//   unlocked.poll_wait()  called, without that lock, by an operation that has waited for the
//                   store lock for a while, and again every StoreLock::kPollPeriod while the
//                   wait lasts; returns a WaitPoll::Verdict (give_up ends the operation with
//                   WaitInterrupted, the host having recorded its reason);
//   Host::drop(it)  releases the store's reference on an item; called with the interpreter
//                   lock held and never with the store lock held, since releasing may run a
//                   finaliser, and the finaliser may use this same queue.
//   Host::kStaysAttached  false where holding the interpreter lock stops every other thread
//                   (a GIL): push and pop give it up for the whole operation. True where it
//                   stops none (a free-threaded interpreter, where "holding" it means being
//                   attached, which only a stop-the-world pause waits for): push and pop take a
//                   free store lock without giving it up, and give it up only to wait for a held
//                   store lock or for work that may last (growth, a long memmove), so that no
//                   pause waits on them. There, too, an operation that finds the store lock held
//                   leaves itself for the holder to carry out (entry_store_waiting.hpp).
// So the store builds, and is tested, without Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <source_location>
#include <type_traits>
#include <utility>

#include "platform/failure_report.hpp"
#include "store/request_slots.hpp"
#include "store/store_exceptions.hpp"
#include "store/store_lock.hpp"

namespace velmora::store {

using Item = void*;

struct QueueEntry {
    std::int32_t priority;  // lower values leave the queue first
    Item item;              // owned: the store holds one reference on it; never null
};

class EntryStore {
public:
    EntryStore() noexcept = default;
    EntryStore(const EntryStore&) = delete;
    EntryStore& operator=(const EntryStore&) = delete;

    // Queues `item` under `priority`. Takes over `item` on every path: on failure it is dropped
    // with the interpreter lock held. Called with that lock held, and returns or throws with it
    // held: a host that does not stay attached gives it up for the whole operation; one that
    // does gives it up only to wait for a held store lock or for work that may last (growth, a
    // long memmove), and otherwise keeps it throughout. Throws StoreFailure (poisoned store,
    // capacity overflow), std::bad_alloc (the storage could not grow; the store is left as it
    // was) or WaitInterrupted, in every case with the interpreter lock held and the store lock
    // released: nothing is thrown while the interpreter lock is given up. Always inlined: as a
    // call of its own it saved and restored six registers around every push, 2-3% of a
    // push+pop pair.
    template <class Host>
    [[gnu::always_inline]] inline void push(std::int32_t priority, Item item);

    // Removes the entry of lowest priority and hands its reference to the caller, or returns
    // nullptr when the store is empty. Called with the interpreter lock held, which it gives up
    // as push does (on a host that stays attached, only to wait for a held store lock). Throws
    // StoreFailure when the store is poisoned, WaitInterrupted when the wait for the store lock
    // was given up, with the interpreter lock held. Always inlined, as push is.
    template <class Host>
    [[nodiscard, gnu::always_inline]] inline Item pop();

    // Drops every remaining item, from the highest priority to the lowest, then frees the
    // storage. Called with the interpreter lock held, once, when nothing else can reach the
    // store; takes no lock and ignores the poisoned flag. Not noexcept: a finaliser run by a
    // drop may end the thread, and that unwind must pass through.
    template <class Host>
    void destroy();

    std::uint64_t size() const noexcept { return length_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    bool poisoned() const noexcept { return poisoned_ != 0; }
    const QueueEntry* entries() const noexcept { return entries_; }

private:
    friend struct EntryStoreTestAccess;
    class Refusal;
    class LockedSection;
    template <class Host>
    class HeldItem;
    struct Request;
    using Slot = RequestSlot<Request>;
    // What a locked section's release does with the requests that waiting threads posted
    // meanwhile: nothing, on a host whose threads never post (one with a GIL, where threads
    // seldom meet on the store lock, since every call hands the interpreter lock off around its
    // short section); otherwise it carries them out, with the interpreter lock still held
    // (attached: then it hands work that may last on to its own thread) or not.
    enum class Serving : std::uint8_t { none, attached, detached };
    // How a wait that posted a request ended (post_and_wait()).
    enum class Waited : std::uint8_t { holding, done, interrupted };
    template <class Unlocked>
    static WaitPoll::Verdict poll_wait(void* unlocked) {
        return static_cast<Unlocked*>(unlocked)->poll_wait();
    }
    // Takes the store lock for an operation running in `unlocked`. Returns false, without the
    // lock, when the host gave the wait up. The poll is set up only once the lock is found held.
    // Not noexcept: the poll takes the interpreter lock back, where the thread may be ended.
    template <class Unlocked>
    [[gnu::always_inline]] bool lock_in(Unlocked& unlocked) {
        return lock_.try_lock() || lock_waiting(unlocked);
    }
    template <class Unlocked>
    [[gnu::noinline]] bool lock_waiting(Unlocked& unlocked) {
        const WaitPoll poll{&poll_wait<Unlocked>, &unlocked};
        return lock_.lock_contended(&poll);
    }

    // The wait of push or pop on a host that stays attached, once the store lock was found held,
    // running in `unlocked` (entry_store_waiting.hpp): while pushes move entries, posts `request`
    // for the holder, or carries it out itself if the lock comes to it instead; otherwise waits
    // for the lock. `request` then holds the outcome, and the refusal is returned: a push's item
    // is the store's unless it was refused.
    template <class Unlocked>
    Refusal wait_and_run(Unlocked& unlocked, Request& request);
    // Posts `request` and waits for its outcome (done, `request` then holding it), for the lock
    // (holding: the holder handed it on, or it came free first, or no slot was free), or until
    // the host gives the wait up (interrupted). Not noexcept, as lock_waiting().
    template <class Unlocked>
    [[gnu::noinline]] Waited post_and_wait(Unlocked& unlocked, Request& request);
    // The rest of a release that found requests posted, with the lock `still_held`, or after
    // letting it go (requests posted as it went, or a thread asleep): carries them out, taking
    // the lock back for those posted as it went, until none is, then lets go. At most
    // kServeLimit in all, so that the holder's own caller is not kept long by others'; past
    // that, or at a request that would last while the holder is `attached`, it hands the lock
    // on to that request's thread.
    void serve_posted(bool attached, bool still_held) noexcept;
    static constexpr unsigned kServeLimit = 64;
    // One request, as push_locked() or pop_locked() does it, with the store lock held.
    Refusal perform(Request& request) noexcept;

    // Releases the store lock at the end of a locked section. A holder that finds requests
    // posted carries them out before it lets go: letting go first and taking the lock back for
    // them cost two more atomic operations on the word, a fifth of the rate of two threads on
    // one queue when each push goes at or below the lowest.
    [[gnu::always_inline]] void release(Serving serving) noexcept {
        if (serving == Serving::none) {
            lock_.unlock();
        } else if (lock_.requests_posted()) [[unlikely]] {
            serve_posted(serving == Serving::attached, true);
        } else if (lock_.unlock_posted()) [[unlikely]] {
            serve_posted(serving == Serving::attached, false);
        }
    }
    // Refuses every operation on a poisoned store; the report names the caller's position. With
    // the store lock held, as are the three below.
    Refusal refusal_if_poisoned(
        std::source_location where = std::source_location::current()) const noexcept;
    Refusal poisoned_refusal(std::source_location where) const noexcept;
    // Grows the storage when it is full, before an insertion; an internal failure poisons the
    // store before the lock is released.
    Refusal make_room() noexcept;
    // Takes the entry of lowest priority out: its item, or null when the store is empty.
    Item take_lowest() noexcept;

    // For a host that stays attached: runs `work`, a locked section's work that releases the
    // store lock, with the store lock. When the lock is free, it is taken with the interpreter
    // lock kept, and the interpreter lock is given up only if `lasts()` says the work may take
    // long; when the lock is held, the interpreter lock is given up for the wait and the work.
    // Either way the store lock is released before the interpreter lock is taken back. Not
    // noexcept: taking the interpreter lock back may end the thread.
    // `work` takes what its release serves (Serving); `waiting` is the wait, run in the scope that
    // gives the interpreter lock up.
    template <class Host, class Lasts, class Work, class Waiting>
    [[gnu::always_inline]] inline Refusal run_attached(Lasts lasts, Work work, Waiting waiting);
    // Whether inserting under `priority` grows the storage, or may move more than
    // kAttachedMoveLimit entries: the store holds more than that, and the entry does not go
    // last. Deciding by the length spares a binary search on the fast path. Called with the
    // store lock held.
    bool insert_lasts(std::int32_t priority) const noexcept {
        return length_ == capacity_ ||
               (length_ > kAttachedMoveLimit && entries_[length_ - 1].priority < priority);
    }
    // At most 64 KiB moved by one memmove, a few microseconds, while a pause may wait.
    static constexpr std::uint64_t kAttachedMoveLimit = 4096;

    // The work of push and pop once the store lock is taken (by lock_in(), or by run_attached()
    // for a host that stays attached, where the interpreter lock may still be held). Each
    // releases the store lock before it returns. noexcept, so that nothing can be thrown across
    // a scope that takes the interpreter lock back.
    template <class Host>
    [[gnu::always_inline]] inline Refusal push_locked(std::int32_t priority, HeldItem<Host>& held,
                                                      Serving serving) noexcept;
    [[gnu::always_inline]] inline Refusal pop_locked(Item& item, Serving serving) noexcept;

    // Growth: the new capacity is twice the old, and 4 for the first storage, so 4, 8, 16,
    // 32, ... Storage is never given back while the store lives. Refuses with
    // out-of-memory when the allocator has no memory, leaving the store unchanged, and with the
    // internal failure "capacity overflow" when the storage would exceed kMaxStorageBytes.
    Refusal grow() noexcept;

    // Ordering: the entries before the append are in order, so the new entry alone may be out
    // of place. If its priority is not above that of the last entry it stays last, behind its
    // equals; otherwise a binary search finds the first entry of lower priority and one
    // memmove opens the gap there. Every entry of equal priority thus lies in push order, and
    // pop (from the end) returns the most recently pushed of them first, at any size. Returns
    // whether entries moved.
    bool insert(std::int32_t priority, Item item) noexcept;

    static constexpr std::uint64_t kMaxStorageBytes = (std::uint64_t{1} << 63) - 8;

    StoreLock lock_;
    std::uint8_t poisoned_ = 0;  // set when an internal failure leaves a locked section; final
    // Whether the last push moved entries (it went before the last one). Written by holders on a
    // host that stays attached, read without the lock by threads that find it held (wait_and_run).
    std::atomic<std::uint8_t> pushes_move_{0};
    QueueEntry* entries_ = nullptr;
    std::uint64_t capacity_ = 0;  // 0: no storage allocated
    std::uint64_t length_ = 0;    // length_ <= capacity_
    RequestSlots<Request> requests_;
};

static_assert(sizeof(QueueEntry) == 16);
static_assert(sizeof(EntryStore) == 40,
              "lock word, flag, three 64-bit words of the sequence, and the request slots");

// Why the store refused an operation: noted under the store lock (with the interpreter lock
// given up, or on the attached path perhaps kept), raised by raise() once the store lock is
// released and the interpreter lock is held. An internal failure's report is written when it is
// noted, where it arises; noting allocates nothing, so it cannot fail.
class EntryStore::Refusal {
public:
    Refusal() noexcept = default;  // no refusal
    static Refusal out_of_memory() noexcept { return Refusal(kOutOfMemory); }
    // The host gave up the wait for the store lock; the store was never touched.
    static Refusal interrupted() noexcept { return Refusal(kInterrupted); }
    static Refusal internal_failure(
        const char* message,
        std::source_location where = std::source_location::current()) noexcept {
        platform::write_failure_report(message, where);
        return Refusal(message);
    }

    explicit operator bool() const noexcept { return message_ != nullptr; }
    // Internal failures poison the store; running out of memory or a given-up wait does not.
    bool poisons() const noexcept {
        return message_ != nullptr && message_ != kOutOfMemory && message_ != kInterrupted;
    }
    // Throws StoreFailure (without a second report), std::bad_alloc or WaitInterrupted.
    [[noreturn]] void raise() const {
        if (message_ == kOutOfMemory) throw std::bad_alloc();
        if (message_ == kInterrupted) throw WaitInterrupted();
        throw StoreFailure(message_);
    }

private:
    // One word, so that it stays in a register across the interpreter-lock hand-off.
    static constexpr char kOutOfMemory[] = "out of memory";  // texts differ: never merged
    static constexpr char kInterrupted[] = "wait given up";
    explicit Refusal(const char* message) noexcept : message_(message) {}
    // A static text; kOutOfMemory for running out of memory, kInterrupted for a given-up wait.
    const char* message_ = nullptr;
};

// One operation as a waiting thread posts it for the store lock's holder, with its outcome.
struct EntryStore::Request {
    enum Kind : std::uint8_t { push, pop };
    Kind kind;
    std::int32_t priority;  // push: the priority
    Item item;              // push: the item, the store's once done; pop: the item popped, or null
    Refusal refusal;        // once done: why it was refused, if it was
};

// Holds the store lock, taken by lock_in(), run_attached() or a wait, for the rest of one
// operation, and releases it as `serving` says.
class EntryStore::LockedSection {
public:
    LockedSection(EntryStore& store, Serving serving) noexcept : store_(store), serving_(serving) {}
    ~LockedSection() { store_.release(serving_); }
    LockedSection(const LockedSection&) = delete;
    LockedSection& operator=(const LockedSection&) = delete;

private:
    EntryStore& store_;
    Serving serving_;
};

inline EntryStore::Refusal EntryStore::poisoned_refusal(std::source_location where) const noexcept {
    return Refusal::internal_failure(
        "the priority queue's lock is poisoned: an earlier operation failed while holding it",
        where);
}

inline EntryStore::Refusal EntryStore::refusal_if_poisoned(
    std::source_location where) const noexcept {
    if (poisoned_) [[unlikely]]
        return poisoned_refusal(where);
    return Refusal();
}

inline EntryStore::Refusal EntryStore::make_room() noexcept {
    if (length_ != capacity_) [[likely]]
        return Refusal();
    const Refusal refusal = grow();
    if (refusal.poisons()) poisoned_ = 1;
    return refusal;
}

inline Item EntryStore::take_lowest() noexcept {
    if (length_ == 0) return nullptr;
    --length_;
    return entries_[length_].item;
}

// The item of a push until the store has taken it. If the push is refused, it is dropped before
// the refusal is raised, with the interpreter lock held; if the thread is ended while it takes
// that lock back, the guard goes in that unwind (and Host::drop leaves the item alone).
// Not noexcept: dropping may run a finaliser, where the thread may be ended.
template <class Host>
class EntryStore::HeldItem {
public:
    explicit HeldItem(Item item) noexcept : item_(item) {}
    ~HeldItem() noexcept(false) { drop(); }
    HeldItem(const HeldItem&) = delete;
    HeldItem& operator=(const HeldItem&) = delete;

    Item hand_over() noexcept { return std::exchange(item_, nullptr); }
    Item item() const noexcept { return item_; }
    void drop() {
        if (item_ != nullptr) [[unlikely]]
            Host::drop(std::exchange(item_, nullptr));
    }

private:
    Item item_;
};

template <class Host>
EntryStore::Refusal EntryStore::push_locked(std::int32_t priority, HeldItem<Host>& held,
                                            Serving serving) noexcept {
    LockedSection section(*this, serving);
    if (Refusal refusal = refusal_if_poisoned()) [[unlikely]]
        return refusal;
    if (Refusal refusal = make_room()) [[unlikely]]
        return refusal;
    const bool moved = insert(priority, held.hand_over());
    if (serving != Serving::none) pushes_move_.store(moved, std::memory_order_relaxed);
    return Refusal();
}

template <class Host>
void EntryStore::push(std::int32_t priority, Item item) {
    static_assert(!std::is_nothrow_destructible_v<HeldItem<Host>>);
    HeldItem<Host> held(item);
    Refusal refusal;
    if constexpr (Host::kStaysAttached) {
        refusal = run_attached<Host>(
            [&] { return insert_lasts(priority); },
            [&](Serving serving) { return push_locked<Host>(priority, held, serving); },
            [&](auto& unlocked) {
                Request request{Request::push, priority, held.item(), Refusal()};
                const Refusal refusal = wait_and_run(unlocked, request);
                if (!refusal) held.hand_over();
                return refusal;
            });
    } else {
        typename Host::Unlocked unlocked;
        refusal = lock_in(unlocked) ? push_locked<Host>(priority, held, Serving::none)
                                    : Refusal::interrupted();
    }
    if (refusal) [[unlikely]] {
        held.drop();
        refusal.raise();
    }
}

inline EntryStore::Refusal EntryStore::pop_locked(Item& item, Serving serving) noexcept {
    LockedSection section(*this, serving);
    if (Refusal refusal = refusal_if_poisoned()) [[unlikely]]
        return refusal;
    item = take_lowest();
    return Refusal();
}

template <class Host>
Item EntryStore::pop() {
    Item item = nullptr;
    Refusal refusal;
    if constexpr (Host::kStaysAttached) {
        refusal = run_attached<Host>([] { return false; },
                                     [&](Serving serving) { return pop_locked(item, serving); },
                                     [&](auto& unlocked) {
                                         Request request{Request::pop, 0, nullptr, Refusal()};
                                         const Refusal refusal = wait_and_run(unlocked, request);
                                         item = request.item;
                                         return refusal;
                                     });
    } else {
        typename Host::Unlocked unlocked;
        refusal = lock_in(unlocked) ? pop_locked(item, Serving::none) : Refusal::interrupted();
    }
    if (refusal) [[unlikely]]
        refusal.raise();
    return item;
}

template <class Host, class Lasts, class Work, class Waiting>
EntryStore::Refusal EntryStore::run_attached(Lasts lasts, Work work, Waiting waiting) {
    if (lock_.try_lock_if_free()) [[likely]] {
        if (!lasts()) [[likely]]
            return work(Serving::attached);
        typename Host::Unlocked unlocked;
        return work(Serving::detached);
    }
    typename Host::Unlocked unlocked;
    return waiting(unlocked);
}

template <class Host>
void EntryStore::destroy() {
    // Each drop may run a finaliser, which sees the store as it is: empty it before the first
    // drop, so that a finaliser finds nothing in it and nothing is ever dropped twice.
    QueueEntry* entries = std::exchange(entries_, nullptr);
    std::uint64_t length = std::exchange(length_, 0);
    capacity_ = 0;
    requests_.release();
    for (std::uint64_t k = 0; k < length; ++k) Host::drop(entries[k].item);
    std::free(entries);
}

inline bool EntryStore::insert(std::int32_t priority, Item item) noexcept {
    QueueEntry* const end = entries_ + length_;
    QueueEntry* place = end;
    const bool moves = length_ != 0 && end[-1].priority < priority;
    if (moves) {
        place = std::partition_point(entries_, end, [priority](const QueueEntry& entry) {
            return entry.priority >= priority;
        });
        std::memmove(place + 1, place, static_cast<std::size_t>(end - place) * sizeof(QueueEntry));
    }
    *place = QueueEntry{priority, item};
    ++length_;
    return moves;
}

inline EntryStore::Refusal EntryStore::grow() noexcept {
    constexpr std::uint64_t kMaxEntries = kMaxStorageBytes / sizeof(QueueEntry);
    // Checked before doubling, so that nothing below can overflow.
    if (capacity_ >= kMaxEntries / 2 + 1) return Refusal::internal_failure("capacity overflow");
    const std::uint64_t wanted = std::max(capacity_ * 2, std::uint64_t{4});
    void* grown = std::realloc(entries_, static_cast<std::size_t>(wanted * sizeof(QueueEntry)));
    if (grown == nullptr) return Refusal::out_of_memory();
    entries_ = static_cast<QueueEntry*>(grown);
    capacity_ = wanted;
    return Refusal();
}

}  // namespace velmora::store

#include "store/entry_store_waiting.hpp"
