// A host that stays attached, as on a free-threaded interpreter: a free store lock is taken with
// the interpreter lock kept, and the interpreter lock is given up only to wait for a held store
// lock or for work that may last (growth, a long memmove), never held across such a wait, and
// always taken back after the store lock is released (FakeHost checks that on the way back).
#include <gtest/gtest.h>

#include <cstdint>

#include "fake_host.hpp"

namespace velmora::test {
namespace {

using store::EntryStoreTestAccess;

class AttachedTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHost::watched = &store;
        FakeHost::unlocked_scopes = 0;
        FakeHost::polls = 0;
        FakeHost::on_poll = nullptr;
    }
    void TearDown() override {
        FakeHost::on_poll = nullptr;
        FakeHost::watched = nullptr;
        store.destroy<AttachedFakeHost>();
        FakeHost::dropped.clear();
    }
    // Hand-offs made by `call`.
    template <class Call>
    unsigned handoffs(Call call) {
        const unsigned before = FakeHost::unlocked_scopes;
        call();
        return FakeHost::unlocked_scopes - before;
    }

    FakeHost::InterpreterLock interpreter_lock;
    EntryStore store;
};

TEST_F(AttachedTest, CallsThatNeitherWaitNorGrowKeepTheInterpreterLock) {
    EXPECT_EQ(handoffs([&] { store.push<AttachedFakeHost>(7, item_of(0)); }), 1u)
        << "the first push allocates the storage, which may last";
    for (std::uint64_t id = 1; id < 4; ++id) {
        EXPECT_EQ(
            handoffs([&] { store.push<AttachedFakeHost>(static_cast<int>(id), item_of(id)); }), 0u);
    }
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(handoffs([&] { (void)store.pop<AttachedFakeHost>(); }), 0u);
    }
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(AttachedTest, GrowthAndLongMovesGiveTheInterpreterLockUp) {
    // 5,000 pushes at one priority append at the end and never move an entry: only the 12
    // growths (to 4, 8, ..., 8,192 entries) hand the lock over.
    unsigned growth = 0;
    for (std::uint64_t id = 0; id < 5000; ++id)
        growth += handoffs([&] { store.push<AttachedFakeHost>(0, item_of(id)); });
    EXPECT_EQ(growth, 12u);
    // A higher priority goes in front of all 5,000: a memmove of 80,000 bytes, done without it.
    EXPECT_EQ(handoffs([&] { store.push<AttachedFakeHost>(1, item_of(5000)); }), 1u);
    // Down to 4,096 entries, the same insertion moves at most 4,096 and keeps it.
    while (store.size() > 4096) (void)store.pop<AttachedFakeHost>();
    EXPECT_EQ(handoffs([&] { store.push<AttachedFakeHost>(2, item_of(5001)); }), 0u);
    EXPECT_EQ(store.entries()[0].priority, 2);
}

TEST_F(AttachedTest, AHeldStoreLockIsWaitedForWithTheInterpreterLockGivenUp) {
    store.push<AttachedFakeHost>(3, item_of(1));
    EntryStoreTestAccess::lock(store).lock();
    FakeHost::on_poll = [this](unsigned) { EntryStoreTestAccess::lock(store).unlock(); };
    FakeHost::watched = nullptr;  // the lock is held on purpose until the first poll
    EXPECT_EQ(handoffs([&] { EXPECT_EQ(id_of(store.pop<AttachedFakeHost>()), 1u); }), 1u);
    EXPECT_EQ(FakeHost::polls, 1u) << "the wait was polled, so it ran without the interpreter lock";
    EXPECT_TRUE(FakeHost::interpreter_lock_held);
}

}  // namespace
}  // namespace velmora::test
