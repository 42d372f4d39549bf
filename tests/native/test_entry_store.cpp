// The entry store on its own: ordering, growth, capacity overflow, the poisoned state and
// destruction, against a fake interpreter that records every drop.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fake_host.hpp"

// Growth is probed right at the allocator's limit; let the sanitizer allocators say no by
// returning null, as the system allocator does, instead of ending the process.
#define VELMORA_SANITIZER_HOOK extern "C" __attribute__((visibility("default"))) const char*
VELMORA_SANITIZER_HOOK __asan_default_options() { return "allocator_may_return_null=1"; }
VELMORA_SANITIZER_HOOK __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace velmora::test {
namespace {

using store::EntryStoreTestAccess;
using store::StoreFailure;

// A plain model of the queue: lowest priority first, the last pushed first among equals.
class ModelQueue {
public:
    void push(std::int32_t priority, std::uint64_t id) { entries_.emplace_back(priority, id); }
    bool empty() const { return entries_.empty(); }
    std::uint64_t pop() {
        std::size_t best = 0;
        for (std::size_t k = 1; k < entries_.size(); ++k) {
            if (entries_[k].first <= entries_[best].first) best = k;
        }
        const std::uint64_t id = entries_[best].second;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(best));
        return id;
    }

private:
    std::vector<std::pair<std::int32_t, std::uint64_t>> entries_;
};

// A store that is always destroyed, with drops checked against the store's lock, used by a
// thread that holds the interpreter lock throughout.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::dropped.clear();
        FakeHost::watched = &store;
    }
    void TearDown() override {
        store.destroy<FakeHost>();
        FakeHost::watched = nullptr;
        FakeHost::dropped.clear();
    }

    void push(std::int32_t priority, std::uint64_t id) {
        store.push<FakeHost>(priority, item_of(id));
    }
    // The id popped, or -1 for an empty store.
    std::int64_t pop() {
        Item item = store.pop<FakeHost>();
        return item == nullptr ? -1 : static_cast<std::int64_t>(id_of(item));
    }
    void expect_in_order() const {
        for (std::uint64_t k = 1; k < store.size(); ++k) {
            ASSERT_GE(store.entries()[k - 1].priority, store.entries()[k].priority)
                << "at position " << k;
        }
    }

    FakeHost::InterpreterLock interpreter_lock;
    EntryStore store;
};

// The stand-in's own check: a store call on a thread that does not hold the interpreter lock
// fails the test that makes it.
TEST(FakeHostCheck, StoreCallWithoutTheInterpreterLockFails) {
    static EntryStore store;  // empty: the pop takes nothing and drops nothing
    EXPECT_NONFATAL_FAILURE((void)store.pop<FakeHost>(), "without the interpreter lock");
    EXPECT_FALSE(FakeHost::interpreter_lock_held) << "the hand-off took back a lock never held";
}

TEST_F(StoreTest, NewStoreIsEmptyAndAllocatesNothing) {
    EXPECT_EQ(pop(), -1);
    EXPECT_EQ(store.capacity(), 0u);
    EXPECT_EQ(store.entries(), nullptr);
    EXPECT_FALSE(store.poisoned());
}

// Each case: a sequence of pushes (priority; ids count up from 0) and the ids pop must return.
struct OrderingCase {
    std::string name;
    std::vector<std::int32_t> priorities;
    std::vector<std::uint64_t> popped;
};

class OrderingTable : public StoreTest, public ::testing::WithParamInterface<OrderingCase> {};

TEST_P(OrderingTable, PopsLowestFirstAndLastPushedAmongEquals) {
    const OrderingCase& c = GetParam();
    for (std::size_t k = 0; k < c.priorities.size(); ++k) push(c.priorities[k], k);
    expect_in_order();
    for (std::uint64_t expected : c.popped) EXPECT_EQ(pop(), static_cast<std::int64_t>(expected));
    EXPECT_EQ(pop(), -1);
    EXPECT_TRUE(FakeHost::dropped.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderingTable,
    ::testing::Values(
        OrderingCase{"three_equal", {1, 1, 1}, {2, 1, 0}},
        OrderingCase{"mixed_signs", {0, -5, 7}, {1, 0, 2}},
        OrderingCase{"signed_extremes", {INT32_MAX, INT32_MIN}, {1, 0}},
        OrderingCase{
            "extremes_and_neighbours",
            {INT32_MAX, INT32_MIN, -1, 0, INT32_MIN + 1, INT32_MAX - 1, INT32_MIN, INT32_MAX},
            {6, 1, 4, 2, 3, 5, 7, 0}},
        OrderingCase{"ascending_pushes_insert_at_front", {1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}},
        OrderingCase{"equal_group_split_by_higher", {3, 5, 3, 5, 3}, {4, 2, 0, 3, 1}}),
    [](const ::testing::TestParamInfo<OrderingCase>& info) { return info.param.name; });

// LIFO among equals holds at every size, including past the sizes where a push above the
// lowest priority could be tempted to re-sort: the store must agree with the model exactly.
TEST_F(StoreTest, AgreesWithModelAtEverySize) {
    std::mt19937 random(20261220);
    for (std::uint64_t size = 1; size <= 96; ++size) {
        for (const std::int32_t spread : {1, 4, 1 << 30}) {
            ModelQueue model;
            std::uniform_int_distribution<std::int32_t> priority(-spread, spread - 1);
            std::uint64_t next = 0;
            for (; next < size; ++next) {
                const std::int32_t p = spread == 1 << 30 && next % 7 == 0
                                           ? (next % 2 ? INT32_MIN : INT32_MAX)
                                           : priority(random);
                push(p, next);
                model.push(p, next);
            }
            expect_in_order();
            // Pop half, push a few more above the lowest present, then drain.
            for (std::uint64_t k = 0; k < size / 2; ++k)
                ASSERT_EQ(pop(), static_cast<std::int64_t>(model.pop()));
            for (std::uint64_t k = 0; k < 5; ++k, ++next) {
                push(spread, next);
                model.push(spread, next);
            }
            while (!model.empty())
                ASSERT_EQ(pop(), static_cast<std::int64_t>(model.pop())) << "size " << size;
            ASSERT_EQ(pop(), -1);
        }
    }
}

TEST_F(StoreTest, ManyEqualPrioritiesComeBackReversed) {
    for (std::uint64_t k = 0; k < 40; ++k) push(9, k);
    for (std::uint64_t k = 40; k-- > 0;) ASSERT_EQ(pop(), static_cast<std::int64_t>(k));
}

TEST_F(StoreTest, GrowsByDoublingFromFourAndReusesStorage) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}};
    std::uint64_t pushed = 0;
    for (auto [length, capacity] : expected) {
        for (; pushed < length; ++pushed) push(static_cast<std::int32_t>(pushed % 3), pushed);
        EXPECT_EQ(store.capacity(), capacity) << "after " << length << " pushes";
    }
    const store::QueueEntry* storage = store.entries();
    while (pop() != -1) {}
    EXPECT_EQ(store.capacity(), 64u) << "storage is kept after draining";
    for (std::uint64_t k = 0; k < 64; ++k) push(1, k);
    EXPECT_EQ(store.capacity(), 64u);
    EXPECT_EQ(store.entries(), storage) << "refilling reuses the same storage";
}

// Fills a real store, then pretends its storage is full at `capacity`.
class EdgeOfCapacity : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        for (std::uint64_t k = 0; k < 3; ++k) push(static_cast<std::int32_t>(k), k);
        real_capacity = store.capacity();
        storage = store.entries();
    }
    void TearDown() override {
        // Give the store its real sizes back so that destroy walks only the real entries.
        EntryStoreTestAccess::set_sizes(store, real_capacity, 3);
        FakeHost::dropped.clear();
        store.destroy<FakeHost>();
        EXPECT_EQ((FakeHost::dropped), (std::vector<std::uint64_t>{2, 1, 0}));
        StoreTest::TearDown();
    }
    void expect_entries_untouched(std::uint64_t capacity) {
        EXPECT_EQ(store.capacity(), capacity);
        EXPECT_EQ(store.size(), capacity);
        EXPECT_EQ(store.entries(), storage);
        for (std::uint64_t k = 0; k < 3; ++k) {
            EXPECT_EQ(store.entries()[k].priority, static_cast<std::int32_t>(2 - k));
            EXPECT_EQ(id_of(store.entries()[k].item), 2 - k);
        }
        EXPECT_FALSE(EntryStoreTestAccess::store_locked(store));
    }

    std::uint64_t real_capacity = 0;
    const store::QueueEntry* storage = nullptr;
};

TEST_F(EdgeOfCapacity, OverflowPoisonsTheStoreAndChangesNothingElse) {
    // Doubling this capacity would need more than 2^63 - 8 bytes.
    const std::uint64_t capacity = ((std::uint64_t{1} << 63) - 8) / sizeof(store::QueueEntry);
    EntryStoreTestAccess::set_sizes(store, capacity, capacity);

    ::testing::internal::CaptureStderr();
    try {
        push(-1, 100);
        ADD_FAILURE() << "push past the capacity limit succeeded";
    } catch (const StoreFailure& failure) {
        EXPECT_STREQ(failure.message(), "capacity overflow");
    }
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("panicked at"), std::string::npos) << report;
    EXPECT_NE(report.find("capacity overflow"), std::string::npos) << report;

    EXPECT_TRUE(store.poisoned());
    EXPECT_EQ(FakeHost::dropped, (std::vector<std::uint64_t>{100}))
        << "the refused item is dropped once";
    expect_entries_untouched(capacity);

    // Poisoned for good: every later operation is refused, and a refused push drops its item.
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(push(5, 101), StoreFailure);
    EXPECT_THROW(pop(), StoreFailure);
    EXPECT_THROW(push(5, 102), StoreFailure);
    const std::string later = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(later.find("poisoned"), std::string::npos) << later;
    EXPECT_EQ(FakeHost::dropped, (std::vector<std::uint64_t>{100, 101, 102}));
    EXPECT_TRUE(store.poisoned());
    expect_entries_untouched(capacity);
}

TEST_F(EdgeOfCapacity, AllocatorRefusalLeavesTheStoreAsItWas) {
    // The largest capacity whose doubling still fits the limit: the allocator must say no.
    const std::uint64_t capacity = (std::uint64_t{1} << 58) - 1;
    EntryStoreTestAccess::set_sizes(store, capacity, capacity);
    EXPECT_THROW(push(-1, 100), std::bad_alloc);
    EXPECT_FALSE(store.poisoned()) << "running out of memory is not an internal failure";
    EXPECT_EQ(FakeHost::dropped, (std::vector<std::uint64_t>{100}));
    expect_entries_untouched(capacity);
}

TEST_F(StoreTest, PoisonedStoreRefusesEverythingButDestroy) {
    for (std::uint64_t k = 0; k < 5; ++k) push(static_cast<std::int32_t>(k % 2), k);
    EntryStoreTestAccess::poison(store);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(push(0, 50), StoreFailure);
    EXPECT_THROW(pop(), StoreFailure);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.size(), 5u);
    EXPECT_EQ(FakeHost::dropped, (std::vector<std::uint64_t>{50}));
    EXPECT_FALSE(EntryStoreTestAccess::store_locked(store));
    FakeHost::dropped.clear();
    store.destroy<FakeHost>();
    EXPECT_EQ(FakeHost::dropped, (std::vector<std::uint64_t>{1, 3, 0, 2, 4}))
        << "highest priority first, once each";
}

// A host whose drop looks at the store while destroy runs, as a finaliser might.
struct PeekingHost : FakeHost {
    static inline EntryStore* target = nullptr;
    static inline std::vector<std::uint64_t> sizes_seen;
    static void drop(void* item) {
        sizes_seen.push_back(target->size());
        EXPECT_EQ(target->entries(), nullptr);
        FakeHost::drop(item);
    }
};

TEST_F(StoreTest, DestroyDropsEachEntryOnceInSequenceOrder) {
    const std::vector<std::int32_t> priorities = {4, -2, 4, INT32_MIN, 9, 0, 9};
    for (std::uint64_t k = 0; k < priorities.size(); ++k) push(priorities[k], k);
    PeekingHost::target = &store;
    PeekingHost::sizes_seen.clear();
    store.destroy<PeekingHost>();
    EXPECT_EQ(FakeHost::dropped, (std::vector<std::uint64_t>{4, 6, 0, 2, 5, 1, 3}));
    EXPECT_EQ(PeekingHost::sizes_seen, std::vector<std::uint64_t>(priorities.size(), 0))
        << "a finaliser never sees entries that are being dropped";
    EXPECT_EQ(store.capacity(), 0u);
    EXPECT_EQ(pop(), -1) << "a destroyed store holds nothing";
}

}  // namespace
}  // namespace velmora::test
