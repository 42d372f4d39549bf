// A stand-in for the interpreter: items are tagged integers, the "interpreter lock" is a
// per-thread state, and every drop is recorded. It checks the store's promises about the
// interpreter: a store call is made only by a thread that holds the lock, the lock is given up
// for the wait and the work and taken back after, items are dropped only while it is held, and
// never while the store lock is.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "store/entry_store.hpp"

namespace velmora::store {

// Reaches into a store for what no public operation can set up: a capacity at the edge of
// overflow, or the poisoned state.
struct EntryStoreTestAccess {
    static void set_sizes(EntryStore& store, std::uint64_t capacity, std::uint64_t length) {
        store.capacity_ = capacity;
        store.length_ = length;
    }
    static void poison(EntryStore& store) { store.poisoned_ = 1; }
    // The store lock, taken and released as by another thread inside an operation.
    static StoreLock& lock(EntryStore& store) { return store.lock_; }
    static bool store_locked(const EntryStore& store) { return store.lock_.is_locked(); }
    // The release at the end of a locked section on a host that stays attached, with the
    // interpreter lock kept (`attached`) or given up: it serves the requests posted meanwhile.
    static void release_serving(EntryStore& store, bool attached) {
        store.release(attached ? EntryStore::Serving::attached : EntryStore::Serving::detached);
    }
    static bool has_request_slots(const EntryStore& store) { return store.requests_.made(); }
};

}  // namespace velmora::store

namespace velmora::test {

using store::EntryStore;
using store::Item;

inline Item item_of(std::uint64_t id) {
    return reinterpret_cast<Item>(static_cast<std::uintptr_t>(id + 1));
}
inline std::uint64_t id_of(Item item) { return reinterpret_cast<std::uintptr_t>(item) - 1; }

struct FakeHost {
    // Whether the calling thread holds the "interpreter lock". No thread holds it until it takes
    // it (InterpreterLock), as no thread may call into the module before the interpreter lets it
    // in; a store call on a thread that does not hold it fails the test.
    static inline thread_local bool interpreter_lock_held = false;
    static inline thread_local std::vector<std::uint64_t> dropped;
    // The store under test, so drop can check that its lock is not held; single-threaded tests
    // only.
    static inline thread_local const EntryStore* watched = nullptr;

    static constexpr bool kStaysAttached = false;
    // Holds the calling thread's interpreter lock for its lifetime, as a Python thread holds it
    // around its call into the module. Every store call runs inside one.
    class InterpreterLock {
    public:
        InterpreterLock() {
            EXPECT_FALSE(interpreter_lock_held) << "the interpreter lock was taken twice";
            interpreter_lock_held = true;
        }
        ~InterpreterLock() { interpreter_lock_held = false; }
        InterpreterLock(const InterpreterLock&) = delete;
        InterpreterLock& operator=(const InterpreterLock&) = delete;
    };

    // The store's hand-off: gives the interpreter lock up, and takes back what it gave up.
    class Unlocked {
    public:
        Unlocked() : was_held_(interpreter_lock_held) {
            EXPECT_TRUE(was_held_)
                << "a store call was made without the interpreter lock, or with it given up";
            interpreter_lock_held = false;
            ++unlocked_scopes;
        }
        ~Unlocked() {
            if (watched != nullptr) {
                EXPECT_FALSE(store::EntryStoreTestAccess::store_locked(*watched))
                    << "the interpreter lock was taken back with the store lock held";
            }
            interpreter_lock_held = was_held_;
        }
        Unlocked(const Unlocked&) = delete;
        Unlocked& operator=(const Unlocked&) = delete;

        // Runs on_poll, then answers with poll_verdict, or give_up at poll number give_up_at.
        store::WaitPoll::Verdict poll_wait() {
            EXPECT_FALSE(interpreter_lock_held)
                << "a wait was polled with the interpreter lock held";
            ++polls;
            if (on_poll) on_poll(polls);
            return polls == give_up_at ? store::WaitPoll::give_up : poll_verdict;
        }

    private:
        bool was_held_;
    };
    // Hand-offs made on this thread, so that tests can tell which calls gave the lock up.
    static inline thread_local unsigned unlocked_scopes = 0;
    static inline thread_local std::function<void(unsigned)> on_poll;
    static inline thread_local unsigned polls = 0;
    static inline thread_local unsigned give_up_at = 0;  // 0: never
    static inline thread_local store::WaitPoll::Verdict poll_verdict =
        store::WaitPoll::keep_polling;

    static void drop(void* item) {
        EXPECT_TRUE(interpreter_lock_held)
            << "an item was dropped while the interpreter lock was given up";
        if (watched != nullptr) {
            EXPECT_FALSE(store::EntryStoreTestAccess::store_locked(*watched))
                << "an item was dropped inside the locked section";
        }
        dropped.push_back(id_of(item));
    }
};

// The host of a free-threaded interpreter: the same checks, but the store takes a free lock
// without giving the interpreter lock up, and gives it up only to wait or for long work.
struct AttachedFakeHost : FakeHost {
    static constexpr bool kStaysAttached = true;
};

}  // namespace velmora::test
