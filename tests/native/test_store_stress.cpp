// Many threads on one store at once. Every thread mixes pushes and pops of items unique to it;
// afterwards every pushed item must have been popped exactly once, and the quiet store must pop
// in non-decreasing priority order. Run it under ThreadSanitizer to check the lock itself.
//
// VELMORA_STRESS_OPS sets the operations per thread (default 10^6).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "fake_host.hpp"

namespace velmora::test {
namespace {

constexpr unsigned kThreads = 16;

std::uint64_t operations_per_thread() {
    const char* text = std::getenv("VELMORA_STRESS_OPS");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 1'000'000;
}

// The priority of an item follows from its id, so a popped item can be checked without any
// record shared between threads. Mostly a narrow range, so equal priorities meet often, with
// the signed extremes mixed in.
std::int32_t priority_of(std::uint64_t id) {
    std::uint64_t h = id * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    switch (h % 16) {
        case 0:
            return INT32_MIN;
        case 1:
            return INT32_MAX;
        default:
            return static_cast<std::int32_t>(h % 33) - 16;
    }
}

std::uint64_t make_id(unsigned thread, std::uint64_t sequence) {
    return (std::uint64_t{thread} << 40) | sequence;
}

struct ThreadRecord {
    std::uint64_t pushed = 0;
    std::vector<std::uint64_t> popped;
};

template <class Host>
void concurrent_push_and_pop_conserve_every_entry() {
    const std::uint64_t operations = operations_per_thread();
    EntryStore store;
    std::vector<ThreadRecord> records(kThreads);
    std::atomic<unsigned> ready{0};

    auto work = [&](unsigned thread) {
        FakeHost::InterpreterLock interpreter_lock;  // given up inside every store call
        ThreadRecord& record = records[thread];
        record.popped.reserve(operations / 2 + 1024);
        std::mt19937_64 random(thread * 7919u + 1);
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();  // start together
        for (std::uint64_t k = 0; k < operations; ++k) {
            // Even odds: the length wanders, so the store grows and drains while contended.
            if (random() % 2 == 0) {
                const std::uint64_t id = make_id(thread, record.pushed++);
                store.push<Host>(priority_of(id), item_of(id));
            } else if (Item item = store.pop<Host>()) {
                record.popped.push_back(id_of(item));
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& thread : threads) thread.join();
    FakeHost::InterpreterLock interpreter_lock;

    // Quiet now: the store is in order, and draining it pops lowest priorities first.
    for (std::uint64_t k = 1; k < store.size(); ++k) {
        ASSERT_GE(store.entries()[k - 1].priority, store.entries()[k].priority)
            << "at position " << k;
    }
    std::vector<std::uint64_t> all;
    std::int64_t last = INT64_MIN;
    std::uint64_t drained = 0;
    while (Item item = store.pop<Host>()) {
        const std::int32_t priority = priority_of(id_of(item));
        ASSERT_LE(last, priority) << "drain out of order after " << drained << " pops";
        last = priority;
        all.push_back(id_of(item));
        ++drained;
    }
    EXPECT_EQ(store.size(), 0u);

    std::uint64_t pushed = 0;
    for (ThreadRecord& record : records) {
        pushed += record.pushed;
        all.insert(all.end(), record.popped.begin(), record.popped.end());
    }
    EXPECT_EQ(all.size(), pushed) << "entries lost or doubled";
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an entry was popped twice";
    // With no duplicates and the right count, each thread's ids must be exactly 0..pushed-1.
    for (unsigned t = 0; t < kThreads; ++t) {
        auto first = std::lower_bound(all.begin(), all.end(), make_id(t, 0));
        auto end = std::lower_bound(all.begin(), all.end(), make_id(t + 1, 0));
        ASSERT_EQ(static_cast<std::uint64_t>(end - first), records[t].pushed) << "thread " << t;
        if (first != end) {
            EXPECT_EQ(*first, make_id(t, 0));
            EXPECT_EQ(*(end - 1), make_id(t, records[t].pushed - 1));
        }
    }
    ::testing::Test::RecordProperty(
        "operations", static_cast<int>(std::min<std::uint64_t>(operations * kThreads, INT_MAX)));
    std::printf("stress: %u threads x %llu operations, %llu pushed, %llu left when quiet\n",
                kThreads, static_cast<unsigned long long>(operations),
                static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(drained));
    store.destroy<Host>();
}

TEST(StoreStress, ConcurrentPushAndPopConserveEveryEntry) {
    concurrent_push_and_pop_conserve_every_entry<FakeHost>();
}

// As on a free-threaded interpreter: most calls never give the interpreter lock up, and the
// contended ones wait without it.
TEST(StoreStress, ConcurrentPushAndPopConserveEveryEntryStayingAttached) {
    concurrent_push_and_pop_conserve_every_entry<AttachedFakeHost>();
}

}  // namespace
}  // namespace velmora::test
