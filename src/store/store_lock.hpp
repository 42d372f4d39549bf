// The store lock: one 32-bit word that holds a locked bit, a wake-in-flight bit, the requests
// that waiting threads have posted for the holder to carry out (store/request_slots.hpp), and the
// number of threads asleep on the word. Taking it uncontended is one compare-and-swap, releasing
// it one atomic subtraction, and a release makes a system call only when a thread sleeps and no
// wake-up is already on its way to one.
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
//   bits 2..7    kPosted: the request in slot k is posted (post()). Only a holder takes them
//                (take_posted()), so a request is posted while the lock is held, or, for the
//                moment after a release, until its poster or the releasing thread takes the lock
//                back for it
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
    static constexpr unsigned kRequestSlots = 6;
    static constexpr unsigned kPostedShift = 2;
    static constexpr std::uint32_t kPosted = ((1u << kRequestSlots) - 1) << kPostedShift;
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

    // try_lock() that looks at the word first: a thread that finds the lock held then leaves the
    // word's cache line with the holder, where a compare-and-swap that fails would take it.
    bool try_lock_if_free() noexcept {
        return word_.load(std::memory_order_relaxed) == 0 && try_lock();
    }

    // The lock of a holder that serves posted requests (EntryStore's, on a host that stays
    // attached). Before it lets go the holder looks for requests (requests_posted()) and takes
    // them (take_posted()); it lets go with unlock_posted(), and takes the lock back
    // (take_back()) for any posted as it went.
    //
    // Whether requests are posted; a relaxed look by the holder before it lets go.
    bool requests_posted() const noexcept {
        return (word_.load(std::memory_order_relaxed) & kPosted) != 0;
    }
    // Releases the lock; false when the word held nothing else, true when requests are posted or
    // threads sleep (then wake_sleepers() once no request is).
    bool unlock_posted() noexcept {
        return word_.fetch_sub(kLocked, std::memory_order_release) != kLocked;
    }
    // Takes the lock back after unlock_posted(), if it is still free and requests are posted;
    // false when none is, or another thread has taken the lock (its release takes them), with
    // the word as last seen in `state`.
    bool take_back(std::uint32_t& state) noexcept {
        state = word_.load(std::memory_order_relaxed);
        while ((state & kPosted) != 0 && (state & kLocked) == 0) {
            if (word_.compare_exchange_weak(state, state | kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    // The requests posted, a bit per slot, taken from the word. With the lock held.
    std::uint32_t take_posted() noexcept {
        return (word_.fetch_and(~kPosted, std::memory_order_acquire) & kPosted) >> kPostedShift;
    }
    // Posts the requests in `slots` (a bit per slot) again, before the holder hands the lock on
    // without carrying them out: the next holder takes them.
    void repost(std::uint32_t slots) noexcept {
        word_.fetch_or(slots << kPostedShift, std::memory_order_relaxed);
    }
    // After a release that left no request posted: wakes a sleeper if the word, as last seen,
    // counts one and the lock is free.
    void wake_sleepers(std::uint32_t state) noexcept {
        if (state >= kSleeper && (state & kLocked) == 0) wake_sleeper();
    }

    // Posts the request in `slot` for the holder: true once posted; false when the lock was free
    // and the caller has taken it instead, its request not posted.
    bool post(unsigned slot) noexcept {
        const std::uint32_t bit = 1u << (kPostedShift + slot);
        std::uint32_t state = word_.fetch_or(bit, std::memory_order_release) | bit;
        // Posted on a free lock: take it, withdrawing the request, unless another thread takes the
        // lock first (its release finds the request) or takes the request.
        while ((state & kLocked) == 0) {
            if (word_.compare_exchange_weak(state, (state | kLocked) & ~bit,
                                            std::memory_order_acquire, std::memory_order_relaxed))
                return false;
            if ((state & bit) == 0) break;
        }
        return true;
    }
    // Takes the request in `slot` back: true when it was still posted, so that no holder will
    // read it; false when a holder has taken it, and finishes it.
    bool withdraw(unsigned slot) noexcept {
        const std::uint32_t bit = 1u << (kPostedShift + slot);
        return (word_.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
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
