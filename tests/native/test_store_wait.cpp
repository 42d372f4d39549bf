// A push or pop that waits for a store lock held elsewhere: the host is polled while the wait
// lasts, and can give the wait up, which leaves the store untouched, the lock word as its holder
// left it, and a push's item dropped once the interpreter lock is back. On either host: one that
// stays attached posts its request for the holder first, and withdraws it before a poll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_host.hpp"

namespace velmora::test {
namespace {

using store::EntryStoreTestAccess;
using store::WaitInterrupted;
using store::WaitPoll;

// A store holding entries 1 and 2, whose lock is held as if by a thread that never lets go.
template <class Host>
class HeldLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The second push goes in front of the first, so that on a host that stays attached a
        // thread that finds the lock held posts its operation (entry_store_waiting.hpp).
        store.push<Host>(3, item_of(2));
        store.push<Host>(5, item_of(1));
        EntryStoreTestAccess::lock(store).lock();
        FakeHost::dropped.clear();
        FakeHost::polls = 0;
        FakeHost::give_up_at = 0;
        FakeHost::poll_verdict = WaitPoll::keep_polling;
        FakeHost::on_poll = nullptr;
    }
    void TearDown() override {
        FakeHost::on_poll = nullptr;
        if (EntryStoreTestAccess::store_locked(store)) EntryStoreTestAccess::lock(store).unlock();
        store.destroy<Host>();
        FakeHost::dropped.clear();
    }
    void expect_store_unchanged() {
        EXPECT_TRUE(FakeHost::interpreter_lock_held);
        ASSERT_EQ(store.size(), 2u);
        EXPECT_EQ(store.entries()[0].item, item_of(1));
        EXPECT_EQ(store.entries()[1].item, item_of(2));
        EXPECT_FALSE(store.poisoned());
        EXPECT_EQ(EntryStoreTestAccess::lock(store).word(), store::StoreLock::kLocked)
            << "the holder's lock was released, or a request or sleeper left counted in its word";
    }

    FakeHost::InterpreterLock interpreter_lock;
    EntryStore store;
};

using Hosts = ::testing::Types<FakeHost, AttachedFakeHost>;
TYPED_TEST_SUITE(HeldLockTest, Hosts);

TYPED_TEST(HeldLockTest, GivenUpPushDropsItsItemAndChangesNothing) {
    FakeHost::give_up_at = 3;
    EXPECT_THROW(this->store.template push<TypeParam>(4, item_of(7)), WaitInterrupted);
    EXPECT_EQ(FakeHost::polls, 3u);
    EXPECT_EQ(FakeHost::dropped, std::vector<std::uint64_t>{7});
    this->expect_store_unchanged();
}

TYPED_TEST(HeldLockTest, GivenUpPopTakesNothing) {
    FakeHost::give_up_at = 1;
    EXPECT_THROW((void)this->store.template pop<TypeParam>(), WaitInterrupted);
    EXPECT_TRUE(FakeHost::dropped.empty());
    this->expect_store_unchanged();
}

// Polls that keep waiting: the operation completes once the holder lets go.
TYPED_TEST(HeldLockTest, KeptWaitCompletesWhenTheLockIsFreed) {
    FakeHost::on_poll = [this](unsigned poll) {
        if (poll == 3) EntryStoreTestAccess::lock(this->store).unlock();
    };
    this->store.template push<TypeParam>(4, item_of(7));
    EXPECT_EQ(FakeHost::polls, 3u);
    EXPECT_TRUE(FakeHost::dropped.empty());
    ASSERT_EQ(this->store.size(), 3u);
    EXPECT_EQ(this->store.entries()[1].item, item_of(7));
    EXPECT_FALSE(EntryStoreTestAccess::store_locked(this->store));
}

// stop_polling: the host is never asked again, and the wait still ends when the lock is freed,
// here by another thread well after further polls would have been due.
TYPED_TEST(HeldLockTest, StoppedPollingWaitsUntilFreed) {
    FakeHost::poll_verdict = WaitPoll::stop_polling;
    std::atomic<bool> polled{false};
    FakeHost::on_poll = [&polled](unsigned) { polled.store(true); };
    std::thread holder([this, &polled] {
        while (!polled.load()) std::this_thread::yield();
        std::this_thread::sleep_for(5 * store::StoreLock::kPollPeriod);
        EntryStoreTestAccess::lock(this->store).unlock();
    });
    EXPECT_EQ(this->store.template pop<TypeParam>(), item_of(2));
    holder.join();
    EXPECT_EQ(FakeHost::polls, 1u);
}

}  // namespace
}  // namespace velmora::test
