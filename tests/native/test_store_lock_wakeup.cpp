// The store lock's one way to fail is a lost wake-up: a thread asleep on the word while the lock
// is free, with no wake-up on its way, sleeps for good. These tests run the lock's own slow paths
// around a stand-in for the platform's sleep and wake-up that adds random delays where a lost
// wake-up would bite: between a thread counting itself in and its sleep, between its wake-up and
// counting itself out, and between a release marking a wake-up in flight and sending it. A
// watchdog fails the run when a thread stays asleep while the lock is free and the word does not
// move. The stand-in's sleep is bounded, so a broken lock fails the test rather than hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "store/store_lock_wait.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// How long a thread may stay asleep with the lock free and the word still, before the watchdog
// calls it lost; far beyond a wake-up's latency even on a loaded machine or under a sanitizer.
// The watchdog must have seen it so in kStrandedLooks looks in a row, about one a millisecond,
// so that a watchdog the machine kept from running meanwhile does not take two looks a second
// apart that happen to find the same word for a word that stood still.
constexpr auto kStranded = 1s;
constexpr unsigned kStrandedLooks = 500;
// The stand-in's longest sleep: a lost wake-up ends with this time-out, after the watchdog has
// seen it.
constexpr auto kSleepBound = 4 * kStranded;

thread_local std::minstd_rand tl_random{std::random_device{}()};

// Mostly nothing, often a short spin, now and then a yield or a sleep long enough for the other
// threads to pile up behind.
void random_delay() {
    const unsigned roll = tl_random() % 1000;
    if (roll < 600) return;
    if (roll < 950) {
        for (unsigned k = tl_random() % 2000; k != 0; --k) platform::cpu_relax();
    } else if (roll < 995) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(50 + tl_random() % 500));
    }
}

// Before a sleep and before a wake-up is sent, a long delay a quarter of the time: long enough
// for the lock to change hands and for other threads to count themselves in or out meanwhile.
void long_delay_or_random() {
    if (tl_random() % 4 == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(20 + tl_random() % 200));
    } else {
        random_delay();
    }
}

struct DelayingWait {
    static inline std::atomic<int> asleep{0};  // threads inside the platform's sleep
    static inline std::atomic<std::uint64_t> sleeps{0};

    static void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::chrono::nanoseconds timeout) noexcept {
        long_delay_or_random();
        if (timeout == std::chrono::nanoseconds::zero() || timeout > kSleepBound)
            timeout = kSleepBound;
        asleep.fetch_add(1);
        sleeps.fetch_add(1);
        platform::wait_on_word(word, expected, timeout);
        asleep.fetch_sub(1);
        random_delay();
    }
    static void wake_one(std::atomic<std::uint32_t>& word) noexcept {
        long_delay_or_random();
        platform::wake_one_on_word(word);
    }
};

using DelayedLock = store::BasicStoreLock<DelayingWait>;

// Samples the lock every millisecond; stranded() is true once some thread has slept while the
// lock was free and the word stood still for kStranded.
class Watchdog {
public:
    explicit Watchdog(const DelayedLock& lock) : lock_(lock), thread_([this] { watch(); }) {}
    ~Watchdog() {
        done_.store(true);
        thread_.join();
    }
    bool stranded() const { return stranded_.load(); }
    std::uint32_t stranded_word() const { return stranded_word_.load(); }

private:
    void watch() {
        using Clock = std::chrono::steady_clock;
        std::uint32_t last = ~0u;
        Clock::time_point since{};
        unsigned looks = 0;
        while (!done_.load()) {
            const std::uint32_t word = lock_.word();
            const bool suspect = !lock_.is_locked() && DelayingWait::asleep.load() > 0;
            const Clock::time_point now = Clock::now();
            if (!suspect || word != last) {
                since = now;
                looks = 0;
            } else if (++looks >= kStrandedLooks && now - since > kStranded) {
                stranded_word_.store(word);
                stranded_.store(true);
            }
            last = suspect ? word : ~0u;
            std::this_thread::sleep_for(1ms);
        }
    }

    const DelayedLock& lock_;
    std::atomic<bool> done_{false};
    std::atomic<bool> stranded_{false};
    std::atomic<std::uint32_t> stranded_word_{0};
    std::thread thread_;
};

struct GiveUpNow {
    static store::WaitPoll::Verdict poll(void*) {
        switch (tl_random() % 3) {
            case 0:
                return store::WaitPoll::give_up;
            case 1:
                return store::WaitPoll::stop_polling;
            default:
                return store::WaitPoll::keep_polling;
        }
    }
};

// Threads take and release one lock with random work inside and between; a third of them wait
// with a poll that may give the wait up, as the main thread's wait does when a signal handler
// raises. Each section checks that it runs alone; at the end every section has run, the lock is
// free with nobody counted asleep, and no thread was ever left asleep with the lock free.
TEST(StoreLockWakeup, NoSleeperIsLeftAsleepWithTheLockFree) {
    constexpr unsigned kThreads = 16;
    constexpr unsigned kSections = 3000;
    DelayedLock lock;
    std::atomic<int> inside{0};
    std::uint64_t sections = 0;  // guarded by `lock`
    std::atomic<std::uint64_t> given_up{0};
    std::atomic<unsigned> ready{0};
    {
        Watchdog watchdog(lock);
        auto work = [&](unsigned thread) {
            const store::WaitPoll poll{&GiveUpNow::poll, nullptr};
            const bool polls = thread % 3 == 0;
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (unsigned done = 0; done < kSections && !watchdog.stranded();) {
                if (polls) {
                    if (!lock.try_lock() && !lock.lock_contended(&poll)) {
                        given_up.fetch_add(1);
                        continue;
                    }
                } else {
                    lock.lock();
                }
                EXPECT_EQ(inside.fetch_add(1), 0) << "two threads inside the lock";
                ++sections;
                random_delay();
                // Now and then a holder outlasts a poll period, so that polled waits poll.
                if (tl_random() % 400 == 0)
                    std::this_thread::sleep_for(store::StoreLock::kPollPeriod);
                inside.fetch_sub(1);
                lock.unlock();
                ++done;
                random_delay();
            }
        };
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
        for (std::thread& thread : threads) thread.join();
        ASSERT_FALSE(watchdog.stranded())
            << "a thread slept with the lock free and the word still, at word 0x" << std::hex
            << watchdog.stranded_word();
    }
    EXPECT_EQ(sections, std::uint64_t{kThreads} * kSections);
    EXPECT_EQ(lock.word(), 0u) << "the lock is not free, or a sleeper is still counted";
    EXPECT_EQ(DelayingWait::asleep.load(), 0);
    EXPECT_GT(given_up.load(), 0u) << "no wait was given up: the test misses that path";
    std::printf("sleeps %llu, waits given up %llu\n",
                static_cast<unsigned long long>(DelayingWait::sleeps.load()),
                static_cast<unsigned long long>(given_up.load()));
}

// A stand-in whose wake-ups are held back until the test lets them go, and which records how
// long the threads that sleep on a word showing a wake-up in flight may sleep.
struct HeldWakeWait {
    static inline std::atomic<bool> wakes_open{false};
    static inline std::atomic<int> wakes_held{0};
    static inline std::atomic<int> sleeps{0};
    static inline std::atomic<int> sleeps_in_flight{0};
    static inline std::atomic<std::int64_t> longest_in_flight_ns{0};  // 0 given: unbounded

    static void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::chrono::nanoseconds timeout) noexcept {
        if ((expected & store::StoreLock::kWaking) != 0) {
            const std::int64_t ns = timeout.count() == 0 ? INT64_MAX : timeout.count();
            if (ns > longest_in_flight_ns.load()) longest_in_flight_ns.store(ns);
            sleeps_in_flight.fetch_add(1);
        }
        sleeps.fetch_add(1);
        platform::wait_on_word(word, expected, std::chrono::seconds(2));  // bounded, as above
    }
    static void wake_one(std::atomic<std::uint32_t>& word) noexcept {
        wakes_held.fetch_add(1);
        while (!wakes_open.load()) std::this_thread::yield();
        platform::wake_one_on_word(word);
    }
};

template <class Condition>
void wait_until(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
}

// The interleaving behind the one lost wake-up the random test found: a release marks a wake-up
// for the one sleeper and is slow to send it; meanwhile the lock is taken again and a third
// thread comes to sleep, on a word that shows the wake-up in flight. Should that wake-up land
// before its sleep, on no one, and the word come back to the same value, nothing would ever
// wake it: such a sleep must be bounded.
TEST(StoreLockWakeup, ASleepBegunDuringAWakeUpIsBounded) {
#if defined(VELMORA_PLATFORM_PORTABLE)
    // The portable layer's wait also ends when the word changes, with no wake-up sent, so the
    // first sleeper takes the lock and clears the mark before the third comes: the interleaving
    // cannot arise there.
    GTEST_SKIP() << "the portable wait ends on any change of the word, not on a wake-up alone";
#endif
    using Lock = store::BasicStoreLock<HeldWakeWait>;
    Lock lock;
    lock.lock();
    std::thread first([&] {
        lock.lock();
        lock.unlock();
    });
    wait_until([] { return HeldWakeWait::sleeps.load() >= 1; });
    std::thread releaser([&] { lock.unlock(); });  // marks the wake-up, then waits to send it
    wait_until([] { return HeldWakeWait::wakes_held.load() == 1; });
    EXPECT_EQ(lock.word() & (Lock::kLocked | Lock::kWaking), Lock::kWaking);
    lock.lock();  // free, with the wake-up in flight: taken again at once
    std::thread third([&] {
        lock.lock();
        lock.unlock();
    });
    wait_until([] { return HeldWakeWait::sleeps_in_flight.load() >= 1; });
    EXPECT_LE(HeldWakeWait::longest_in_flight_ns.load(),
              std::chrono::nanoseconds(store::kStoreLockInFlightSleep).count());
    HeldWakeWait::wakes_open.store(true);
    lock.unlock();
    releaser.join();
    first.join();
    third.join();
    EXPECT_EQ(lock.word(), 0u);
}

}  // namespace
}  // namespace velmora::test
