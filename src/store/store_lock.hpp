// The store lock: one 32-bit word that holds a locked bit, a wake-in-flight bit and the number
// of threads asleep on the word. Taking it uncontended is one compare-and-swap, releasing it one
// atomic subtraction, and a release makes a system call only when a thread sleeps and no wake-up
// is already on its way to one.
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

// The sleep and the wake-up on the word: the platform's, in every build of the module. The
// native tests put a stand-in of their own in its place to widen the windows around the sleep.
struct PlatformWait {
    static void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::chrono::nanoseconds timeout) noexcept {
        platform::wait_on_word(word, expected, timeout);
    }
    static void wake_one(std::atomic<std::uint32_t>& word) noexcept {
        platform::wake_one_on_word(word);
    }
};

// The word:
//   bit 0        kLocked: a thread holds the lock
//   bit 1        kWaking: a wake-up was sent and no woken thread has counted itself out yet
//   bits 8..31   the number of threads inside Wait::wait() on the word, or about to enter it
// A thread counts itself in only around its sleep, never while it spins, so a release sees
// sleepers only when there are some; and while a wake-up is in flight no other release sends
// one, since the woken thread will take the lock or count itself in again, and its own release
// then wakes the next. A thread that counts itself in while a wake-up is in flight sleeps at most
// kStoreLockInFlightSleep at a time (store_lock_wait.hpp says why). The
// bits that tests set by hand (held, free, a wake-up sent) are all in the word's lowest byte, apart
// from the count.
template <class Wait>
class BasicStoreLock {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{10};
    static constexpr std::uint32_t kLocked = 1;
    static constexpr std::uint32_t kWaking = 2;
    static constexpr std::uint32_t kSleeper = 1u << 8;

    // Takes the lock, waiting as long as another thread holds it.
    void lock() noexcept {
        if (try_lock()) [[likely]]
            return;
        (void)lock_contended(nullptr);  // with no poll, it returns only with the lock
    }

    void unlock() noexcept {
        if (word_.fetch_sub(kLocked, std::memory_order_release) != kLocked) [[unlikely]]
            wake_sleeper();
    }

    // For tests and diagnostics only; the value may be stale at once.
    bool is_locked() const noexcept {
        return (word_.load(std::memory_order_relaxed) & kLocked) != 0;
    }
    std::uint32_t word() const noexcept { return word_.load(std::memory_order_relaxed); }

    // Takes the lock if it is free: the whole of an uncontended lock(). A word with sleepers
    // counted and the lock free fails here, and lock_contended() takes it.
    bool try_lock() noexcept {
        std::uint32_t expected = 0;
        return word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }

    // The rest of a lock() once try_lock() has failed: takes the lock, waiting while another
    // thread holds it, with `poll` (unless null) asked every kPollPeriod of the wait. Returns
    // false, without the lock, when `poll` gave the wait up. Not noexcept: `poll` may end the
    // thread by a forced unwind.
    [[nodiscard]] bool lock_contended(const WaitPoll* poll);

private:
    // Takes the lock when the word says it is free; false when it is held.
    bool take_if_free(std::uint32_t& state) noexcept;
    // Counts the calling thread in, sleeps while the word is as it left it, and counts it out
    // again, ending any wake-up in flight (its own, or one that another sleeper will find
    // ended: at worst a release then sends one more). Only while the lock is held.
    void sleep(std::uint32_t state, std::chrono::nanoseconds timeout) noexcept;
    // Sends a wake-up when the lock is free, a thread sleeps and none is in flight: the release's
    // slow path.
    [[gnu::noinline]] void wake_sleeper() noexcept;

    std::atomic<std::uint32_t> word_{0};
};

using StoreLock = BasicStoreLock<PlatformWait>;
extern template class BasicStoreLock<PlatformWait>;

static_assert(sizeof(StoreLock) == 4, "the lock word is 32 bits wide");

}  // namespace velmora::store
