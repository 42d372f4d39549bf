// The operating-system calls from the C++ standard library alone, for a system without a file
// of its own (and, in CI, to test the paths that the others do not take on Linux). What it
// cannot do as the others do:
//
// - A timed sleep on the lock word. std::atomic::wait has no time-out, and the store lock's wait
//   must come back every 10 ms so that a signal handler can end it. An untimed wait is
//   std::atomic::wait, woken by notify_one(); a timed one polls the word, yielding at first and
//   then sleeping for doubling spans of up to kLongestNap, and returns when the word changes or
//   the time is up. A release wakes it only through that poll, so a handover to a timed waiter
//   takes up to kLongestNap longer than a wake-up; the lock stays correct, since the caller looks
//   at the word again whichever way the wait returns.
// - Which thread is the process's first. The library cannot tell, so every thread counts as the
//   first: a long wait then comes back to ask the interpreter for signals on any thread, where
//   the interpreter runs no handler and says so, and goes on waiting. That costs a hand-off of
//   the interpreter lock every 10 ms of a long wait; knowing less would leave the first thread's
//   wait unable to end.
// - The thread's own name and id: it has no name, and its id is a hash of std::thread::id, which
//   tells the process's threads apart but is not the system's.
// - A backtrace: one line says there is none.
// - Writing past stdio: the report goes to stderr, which the C library leaves unbuffered, and is
//   flushed at once.
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/os.hpp"

namespace velmora::platform {
namespace {

constexpr int kYields = 16;
constexpr std::chrono::microseconds kFirstNap{20};
constexpr std::chrono::microseconds kLongestNap{1000};

using Clock = std::chrono::steady_clock;

}  // namespace

void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  std::chrono::nanoseconds timeout) noexcept {
    if (timeout <= std::chrono::nanoseconds::zero()) {
        word.wait(expected, std::memory_order_relaxed);
        return;
    }
    const Clock::time_point until = Clock::now() + timeout;
    std::chrono::nanoseconds nap = kFirstNap;
    for (int round = 0; word.load(std::memory_order_relaxed) == expected; ++round) {
        const Clock::time_point now = Clock::now();
        if (now >= until) return;
        if (round < kYields) {
            std::this_thread::yield();
            continue;
        }
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(nap, until - now));
        if (nap < kLongestNap) nap *= 2;
    }
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept { word.notify_one(); }

bool current_thread_name(char* out, std::size_t size) noexcept {
    if (size != 0) out[0] = '\0';
    return false;
}

unsigned long long current_thread_id() noexcept {
    return std::hash<std::thread::id>{}(std::this_thread::get_id());
}

bool current_thread_is_first() noexcept { return true; }

void write_backtrace() noexcept { write_stderr("  (no backtrace on this system)\n"); }

void write_stderr(std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velmora::platform
