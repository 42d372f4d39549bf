// The slow paths of the store lock: a short spin, then sleeping on the lock word (the sleep and
// the wake-up are the platform's, see platform/os.hpp). A wait with a WaitPoll sleeps at most
// until the next poll is due.
#include "store/store_lock.hpp"

namespace velmora::store {
namespace {

// Most critical sections are short: an append at the end, or a binary search and a memmove of
// the entries behind the new one. A short spin outlasts those and costs less than a sleep and a
// wake. The memmove grows with the queue, and a push that grows the storage reallocates it
// inside the lock: a holder that takes that long is waited for asleep.
constexpr int kSpinLimit = 100;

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
        platform::cpu_relax();
    }
    // From here on this thread may sleep, so it marks the word as having waiters; whoever takes
    // the lock this way keeps that mark, since other sleepers may remain. The clock is read only
    // here, by a thread about to sleep, and only when a poll is wanted.
    Clock::time_point next_poll{};
    if (poll != nullptr) next_poll = Clock::now() + kPollPeriod;
    while (word_.exchange(kLockedWithWaiters, std::memory_order_acquire) != kFree) {
        if (poll == nullptr) {
            platform::wait_on_word(word_, kLockedWithWaiters, std::chrono::nanoseconds::zero());
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now < next_poll) {
            platform::wait_on_word(word_, kLockedWithWaiters, next_poll - now);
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

}  // namespace velmora::store
