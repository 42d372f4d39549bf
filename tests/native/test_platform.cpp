// The platform layer's promises to the store lock and the failure report, for whichever
// implementation the build picked (VELMORA_NATIVE_PLATFORM): a wait on a word that has changed
// returns at once, a timed wait returns once its time is up with nobody to wake it, a wake-up
// ends an untimed wait, and the thread facts (first thread, id) tell threads apart. A broken
// wait hangs rather than fails, so each wait runs on a thread of its own, watched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "platform/os.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using platform::wait_on_word;

// Far beyond any wait here, so that only a wait that never returns misses it.
constexpr auto kHang = 10s;

// Runs `body` on a thread of its own and says whether it ended within kHang. A body that hangs
// is left behind, detached: the test fails and the process goes on.
template <class Body>
bool ends_in_time(Body body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([done, body] {
        body();
        done->set_value();
    }).detach();
    return ended.wait_for(kHang) == std::future_status::ready;
}

TEST(PlatformWait, ReturnsAtOnceWhenTheWordHasChanged) {
    static std::atomic<std::uint32_t> word{1};
    for (auto timeout : {0ns, std::chrono::nanoseconds(1h)}) {
        EXPECT_TRUE(ends_in_time([timeout] { wait_on_word(word, 2, timeout); }));
    }
}

TEST(PlatformWait, TimedWaitReturnsWithNobodyToWakeIt) {
    static std::atomic<std::uint32_t> word{2};
    for (auto timeout : {std::chrono::nanoseconds(1), std::chrono::nanoseconds(20ms)}) {
        EXPECT_TRUE(ends_in_time([timeout] { wait_on_word(word, 2, timeout); }));
    }
}

TEST(PlatformWait, WakeEndsAnUntimedWait) {
    static std::atomic<std::uint32_t> word{2};
    std::atomic<bool> waiting{false};
    std::thread waker([&] {
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);  // most likely asleep by now; if not, it sees the change
        word.store(0);
        platform::wake_one_on_word(word);
    });
    EXPECT_TRUE(ends_in_time([&] {
        waiting.store(true);
        while (word.load() == 2) wait_on_word(word, 2, 0ns);
    }));
    waker.join();
}

TEST(PlatformThread, TheTestsMainThreadIsTheFirst) {
    EXPECT_TRUE(platform::current_thread_is_first());
}

TEST(PlatformThread, ThreadsHaveTheirOwnIds) {
    const unsigned long long mine = platform::current_thread_id();
    EXPECT_EQ(platform::current_thread_id(), mine);
    unsigned long long other = mine;
    bool other_is_first = true;
    std::thread([&] {
        other = platform::current_thread_id();
        other_is_first = platform::current_thread_is_first();
    }).join();
    EXPECT_NE(other, mine);
#if !defined(VELMORA_PLATFORM_PORTABLE)
    // The portable layer cannot tell, and counts every thread as the first.
    EXPECT_FALSE(other_is_first);
#endif
}

}  // namespace
}  // namespace velmora::test
