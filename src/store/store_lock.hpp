// The store lock: a 32-bit word with three states, free, locked, and locked with waiters that
// may be asleep. Taking it uncontended is one compare-and-swap, releasing it one exchange, and
// a release wakes a sleeper only when the word says one may be waiting.
//
// A wait that lasts asks its caller, every kPollPeriod, whether to go on (WaitPoll), so that a
// caller can give the wait up, for instance to let a signal handler end it. Short waits never
// ask.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/os.hpp"

namespace velmora::store {

// The caller's say in a wait that has lasted kPollPeriod since it began, or since it last asked.
// `poll` runs on the waiting thread; it may throw (a forced unwind of the thread passes
// through), and the lock is not taken then.
struct WaitPoll {
    enum Verdict : std::uint8_t {
        keep_polling,  // go on waiting, and ask again after another period
        stop_polling,  // go on waiting until the lock is free, and never ask again
        give_up,       // stop waiting: lock() returns false without the lock
    };
    Verdict (*poll)(void* context);
    void* context;
};

class StoreLock {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{10};

    // Takes the lock, waiting as long as another thread holds it.
    void lock() noexcept {
        if (try_lock()) [[likely]]
            return;
        (void)lock_contended(nullptr);  // with no poll, it returns only with the lock
    }

    void unlock() noexcept {
        if (word_.exchange(kFree, std::memory_order_release) == kLockedWithWaiters) [[unlikely]] {
            platform::wake_one_on_word(word_);
        }
    }

    // For tests and diagnostics only; the value may be stale at once.
    bool is_locked() const noexcept { return word_.load(std::memory_order_relaxed) != kFree; }

    // Takes the lock if it is free: the whole of an uncontended lock().
    bool try_lock() noexcept {
        std::uint32_t expected = kFree;
        return word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }

    // The rest of a lock() once try_lock() has failed: takes the lock, waiting while another
    // thread holds it, with `poll` (unless null) asked every kPollPeriod of the wait. Returns
    // false, without the lock, when `poll` gave the wait up. Not noexcept: `poll` may end the
    // thread by a forced unwind.
    [[nodiscard]] bool lock_contended(const WaitPoll* poll);

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kLocked = 1;
    static constexpr std::uint32_t kLockedWithWaiters = 2;

    std::atomic<std::uint32_t> word_{kFree};
};

static_assert(sizeof(StoreLock) == 4, "the lock word is 32 bits wide");

}  // namespace velmora::store
