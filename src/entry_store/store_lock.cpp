// The slow paths of the store lock: a short spin, then sleeping on the lock word. On Linux the
// sleep is a private futex on the word itself; elsewhere C++20 atomic wait does the same job.
#include "entry_store/store_lock.hpp"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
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

}  // namespace

void StoreLock::lock_contended() noexcept {
    for (int spin = 0; spin < kSpinLimit; ++spin) {
        std::uint32_t state = word_.load(std::memory_order_relaxed);
        if (state == kFree) {
            if (word_.compare_exchange_weak(state, kLocked, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
        } else if (state == kLockedWithWaiters) {
            break;  // others already sleep; queue up behind them
        }
        cpu_relax();
    }
    // From here on this thread may sleep, so it marks the word as having waiters; whoever takes
    // the lock this way keeps that mark, since other sleepers may remain.
    while (word_.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree) {
        wait_while_contended();
    }
}

void StoreLock::wait_while_contended() noexcept {
#if defined(__linux__)
    // Returns at once if the word has changed; EINTR and spurious wake-ups simply loop again.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE,
              kLockedWithWaiters, nullptr, nullptr, 0);
#else
    word_.wait(kLockedWithWaiters, std::memory_order_relaxed);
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
