// The slow paths of the store lock: a short spin, then sleeping on the lock word. On Linux the
// sleep is a private futex on the word itself; elsewhere C++20 atomic wait does the same job.
// A wait with a WaitPoll sleeps at most until the next poll is due.
#include "entry_store/store_lock.hpp"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace velmora::store {
namespace {

// Critical sections are short (an append, a binary search, one memmove), so a holder usually
// lets go within a few hundred cycles; spinning that long is cheaper than a sleep and a wake.
constexpr int kSpinLimit = 100;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

using Clock = std::chrono::steady_clock;

}  // namespace

bool StoreLock::lock_contended(const WaitPoll* poll) {
    for (int spin = 0; spin < kSpinLimit; ++spin) {
        std::uint32_t state = word_.load(std::memory_order_relaxed);
        if (state == kFree) {
            if (word_.compare_exchange_weak(state, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return true;
            }
        } else if (state == kLockedWithWaiters) {
            break;  // others already sleep; queue up behind them
        }
        cpu_relax();
    }
    // From here on this thread may sleep, so it marks the word as having waiters; whoever takes
    // the lock this way keeps that mark, since other sleepers may remain. The clock is read only
    // here, by a thread about to sleep, and only when a poll is wanted.
    Clock::time_point next_poll{};
    if (poll != nullptr) next_poll = Clock::now() + kPollPeriod;
    while (word_.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree) {
        if (poll == nullptr) {
            wait_while_contended(std::chrono::nanoseconds::zero());
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now < next_poll) {
            wait_while_contended(next_poll - now);
            continue;
        }
        switch (poll->poll(poll->context)) {
            case WaitPoll::give_up:
                return false;
            case WaitPoll::stop_polling:
                poll = nullptr;
                break;
            case WaitPoll::keep_polling:
                next_poll = Clock::now() + kPollPeriod;
                break;
        }
    }
    return true;
}

void StoreLock::wait_while_contended(std::chrono::nanoseconds timeout) noexcept {
#if defined(__linux__)
    // Returns at once if the word has changed; EINTR, time-outs and spurious wake-ups simply
    // loop again.
    timespec relative{};
    timespec* limit = nullptr;
    if (timeout > std::chrono::nanoseconds::zero()) {
        relative.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
        relative.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
        limit = &relative;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE,
              kLockedWithWaiters, limit, nullptr, 0);
#else
    if (timeout > std::chrono::nanoseconds::zero()) {
        // No timed atomic wait in C++20: nap for a slice of the period instead.
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(1)));
    } else {
        word_.wait(kLockedWithWaiters, std::memory_order_relaxed);
    }
#endif
}

void StoreLock::wake_one() noexcept {
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
#else
    word_.notify_one();
#endif
}

}  // namespace velmora::store
