// The store lock: a 32-bit word with three states, free, locked, and locked with waiters that
// may be asleep. Taking it uncontended is one compare-and-swap, releasing it one exchange, and
// a release wakes a sleeper only when the word says one may be waiting.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::store {

class StoreLock {
public:
    void lock() noexcept {
        std::uint32_t expected = kFree;
        if (word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed)) [[likely]] {
            return;
        }
        lock_contended();
    }

    void unlock() noexcept {
        if (word_.exchange(kFree, std::memory_order_release) == kLockedWithWaiters) [[unlikely]] {
            wake_one();
        }
    }

    // For tests and diagnostics only; the value may be stale at once.
    bool is_locked() const noexcept { return word_.load(std::memory_order_relaxed) != kFree; }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kLocked = 1;
    static constexpr std::uint32_t kLockedWithWaiters = 2;

    void lock_contended() noexcept;
    void wait_while_contended() noexcept;
    void wake_one() noexcept;

    std::atomic<std::uint32_t> word_{kFree};
};

static_assert(sizeof(StoreLock) == 4, "the lock word is 32 bits wide");

}  // namespace velmora::store
