// The slow paths of the store lock, for any Wait (store_lock.hpp): a short spin, then sleeping
// on the lock word, counted among its sleepers only for the sleep itself. A wait with a WaitPoll
// sleeps at most until the next poll is due. store_lock.cpp makes the module's one lock of these;
// the native tests make another around a stand-in Wait.
#pragma once

#include "store/store_lock.hpp"

namespace velmora::store {

// Most critical sections are short: an append at the end, or a binary search and a memmove of
// the entries behind the new one. A short spin outlasts those and costs less than a sleep and a
// wake. The memmove grows with the queue, and a push that grows the storage reallocates it
// inside the lock: a holder that takes that long is waited for asleep. A thread spins again
// after each sleep, since a woken thread often finds the lock just taken by a spinner.
//
// The spin looks at the word after 1, 2, 4, ... up to kStoreLockMostPauses pauses, for about
// kStoreLockSpinPauses pauses in all: each look takes the word's cache line from the holder,
// which then waits for it to come back before its release (and before its writes to the store's
// fields on the same line). With a look after every pause, 2 to 7 threads on one queue spent
// more time moving that line than in the queue's work.
inline constexpr unsigned kStoreLockSpinPauses = 100;
inline constexpr unsigned kStoreLockMostPauses = 32;
// The longest sleep of a thread that counted itself in while a wake-up was in flight (sleep()).
inline constexpr std::chrono::milliseconds kStoreLockInFlightSleep{1};

template <class Wait>
bool BasicStoreLock<Wait>::take_if_free(std::uint32_t& state) noexcept {
    while ((state & kLocked) == 0) {
        if (word_.compare_exchange_weak(state, state | kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            return true;
    }
    return false;
}

template <class Wait>
void BasicStoreLock<Wait>::sleep(std::uint32_t state, std::chrono::nanoseconds timeout) noexcept {
    const std::uint32_t counted = state + kSleeper;
    // Counted in only if the word is still as seen, held: a release in between is not missed.
    if (!word_.compare_exchange_strong(state, counted, std::memory_order_relaxed,
                                       std::memory_order_relaxed))
        return;
    // A thread that counts itself in while a wake-up is in flight sleeps on a word that shows
    // it. It may get there only after that wake-up has landed on no one, and after the word has
    // come back to the same value (the bit cleared and set again, the count down and up again):
    // then nothing would wake it, since no release sends a wake-up while the bit is set. Such a
    // sleep is therefore bounded. Clearing the bit as it counts in, or spinning until the bit
    // is clear, each halved the rate of 7 threads on one queue, by the wake-ups or the spinning.
    if ((counted & kWaking) != 0 &&
        (timeout == std::chrono::nanoseconds::zero() || timeout > kStoreLockInFlightSleep))
        timeout = kStoreLockInFlightSleep;
    // Returns at once if the word has moved since: a release, a wake-up sent, another sleeper.
    Wait::wait(word_, counted, timeout);
    state = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(state, (state - kSleeper) & ~kWaking,
                                        std::memory_order_relaxed, std::memory_order_relaxed)) {}
}

template <class Wait>
void BasicStoreLock<Wait>::wake_sleeper() noexcept {
    std::uint32_t state = word_.load(std::memory_order_relaxed);
    // A holder's own release wakes a sleeper, and so does a woken one's once it has counted out.
    while ((state & (kLocked | kWaking)) == 0 && state >= kSleeper) {
        if (word_.compare_exchange_weak(state, state | kWaking, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
            Wait::wake_one(word_);
            return;
        }
    }
}

template <class Wait>
bool BasicStoreLock<Wait>::lock_contended(const WaitPoll* poll) {
    using Clock = std::chrono::steady_clock;
    // The clock is read only by a thread about to sleep, and only when a poll is wanted.
    Clock::time_point next_poll{};
    for (;;) {
        for (unsigned paused = 0, pauses = 1; paused < kStoreLockSpinPauses;) {
            std::uint32_t state = word_.load(std::memory_order_relaxed);
            if (take_if_free(state)) return true;
            for (unsigned k = 0; k < pauses; ++k) platform::cpu_relax();
            paused += pauses;
            if (pauses < kStoreLockMostPauses) pauses *= 2;
        }
        std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero();
        if (poll != nullptr) {
            const Clock::time_point now = Clock::now();
            if (next_poll == Clock::time_point{}) {
                next_poll = now + kPollPeriod;
            } else if (now >= next_poll) {
                // A poll may end the wait, or the thread, and this thread may have ended the
                // wake-up that was to hand the lock on. Nothing is lost: it has spun since, so the
                // lock was either taken by it or held by a thread that released it after the
                // wake-up had ended, and that release sent the next.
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
                continue;
            }
            timeout = next_poll - now;
        }
        std::uint32_t state = word_.load(std::memory_order_relaxed);
        if (take_if_free(state)) return true;
        sleep(state, timeout);
    }
}

}  // namespace velmora::store
