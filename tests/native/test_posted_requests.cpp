// On a host that stays attached, a push or pop that finds the store lock held posts itself for
// the holder, which carries it out as it releases the lock; work that may last it hands back to
// the waiting thread, whose interpreter lock is already given up.
//
// Whether the holder or the waiting thread did the work is told as the holder's release returns:
// the holder's own work is done by then, the waiting thread's may not be. A waiting thread stops
// watching its slot after a spin of tens of microseconds and then waits for the lock itself, so a
// holder descheduled that long before its release finds its request gone; each case is therefore
// tried a few times, and a fault shows in every try. The store is looked at under its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "fake_host.hpp"

namespace velmora::test {
namespace {

using store::EntryStoreTestAccess;
using store::StoreLock;

constexpr int kTries = 20;

class PostedRequestTest : public ::testing::Test {
protected:
    void TearDown() override {
        FakeHost::InterpreterLock interpreter_lock;
        store.destroy<AttachedFakeHost>();
        FakeHost::dropped.clear();
    }
    // Runs `call` on a thread of its own, as a Python thread that holds its interpreter lock
    // around the call, while this thread holds the store lock; once the call's request is
    // posted, releases the store lock as a locked section ends, with the interpreter lock kept
    // or not, and returns what `look` saw as that release returned.
    template <class Call, class Look>
    auto while_posted(Call call, bool attached, Look look) {
        StoreLock& lock = EntryStoreTestAccess::lock(store);
        lock.lock();
        std::thread caller([&] {
            FakeHost::InterpreterLock interpreter_lock;
            call();
        });
        // Posted; or, after its spin, withdrawn and asleep on the lock word. Watched without a
        // break, so that the release follows the post closely.
        for (unsigned k = 1;
             (lock.word() & StoreLock::kPosted) == 0 && lock.word() < StoreLock::kSleeper; ++k) {
            if (k % 1024 == 0) std::this_thread::yield();
        }
        EntryStoreTestAccess::release_serving(store, attached);
        const auto seen = look();
        caller.join();
        return seen;
    }

    // `read` of the store, with its lock taken for it.
    template <class Read>
    auto locked(Read read) {
        StoreLock& lock = EntryStoreTestAccess::lock(store);
        lock.lock();
        const auto value = read();
        lock.unlock();
        return value;
    }

    EntryStore store;
};

TEST_F(PostedRequestTest, AQueueNoTwoThreadsMeetOnHasNoSlots) {
    FakeHost::InterpreterLock interpreter_lock;
    for (std::uint64_t id = 0; id < 100; ++id) store.push<AttachedFakeHost>(0, item_of(id));
    while (store.pop<AttachedFakeHost>() != nullptr) {}
    EXPECT_FALSE(EntryStoreTestAccess::has_request_slots(store));
}

// A store whose last push moved an entry, as in a queue whose pushes land among the entries:
// then a thread that finds the lock held posts its operation. Entries 1001 (priority 10) and
// 1000 (priority 9), in storage for 4.
void fill_moving(EntryStore& store) {
    FakeHost::InterpreterLock interpreter_lock;
    store.destroy<AttachedFakeHost>();
    store.push<AttachedFakeHost>(9, item_of(1000));
    store.push<AttachedFakeHost>(10, item_of(1001));
}

// The holder carries a posted push or pop out before its release returns, and the waiting
// thread gets the outcome: the pushed item queued once, the popped one returned once.
TEST_F(PostedRequestTest, TheHolderCarriesPostedRequestsOutAtItsRelease) {
    bool pushed_by_holder = false;
    for (int k = 0; k < kTries && !pushed_by_holder; ++k) {
        fill_moving(store);
        const std::uint64_t id = static_cast<std::uint64_t>(k);
        pushed_by_holder =
            while_posted([&] { store.push<AttachedFakeHost>(11, item_of(id)); }, true,
                         [&] { return locked([&] { return store.size() == 3; }); });
        ASSERT_EQ(store.size(), 3u);
        EXPECT_EQ(store.entries()[0].item, item_of(id));
    }
    EXPECT_TRUE(pushed_by_holder) << "no posted push was carried out by the lock's holder";

    bool popped_by_holder = false;
    for (int k = 0; k < kTries && !popped_by_holder; ++k) {
        fill_moving(store);
        Item popped = nullptr;
        popped_by_holder = while_posted([&] { popped = store.pop<AttachedFakeHost>(); }, true,
                                        [&] { return locked([&] { return store.size() == 1; }); });
        EXPECT_EQ(popped, item_of(1000));
        ASSERT_EQ(store.size(), 1u);
        EXPECT_EQ(store.entries()[0].item, item_of(1001));
    }
    EXPECT_TRUE(popped_by_holder) << "no posted pop was carried out by the lock's holder";
}

// Where pushes go last, each section is a few nanoseconds: a thread that finds the lock held
// waits to take it, and posts nothing.
TEST_F(PostedRequestTest, WhilePushesGoLastAWaitingThreadTakesTheLockItself) {
    {
        FakeHost::InterpreterLock interpreter_lock;
        store.push<AttachedFakeHost>(9, item_of(1));
        store.push<AttachedFakeHost>(5, item_of(2));
    }
    StoreLock& lock = EntryStoreTestAccess::lock(store);
    lock.lock();
    std::thread caller([&] {
        FakeHost::InterpreterLock interpreter_lock;
        store.push<AttachedFakeHost>(3, item_of(3));
    });
    // Spinning for the lock, then asleep on its word.
    bool posted = false;
    while (!posted && lock.word() < StoreLock::kSleeper) {
        posted = (lock.word() & StoreLock::kPosted) != 0;
        std::this_thread::yield();
    }
    lock.unlock();
    caller.join();
    EXPECT_FALSE(posted) << "a push that goes last was posted";
    ASSERT_EQ(store.size(), 3u);
    EXPECT_EQ(store.entries()[2].item, item_of(3));
}

// A push that grows the storage is not done by a holder that kept its interpreter lock, where
// a pause of every thread would wait for it: it hands the lock on to the push's own thread, which
// may still hold it as the holder's release returns. A holder that gave the interpreter lock up
// grows the storage itself.
TEST_F(PostedRequestTest, GrowthIsHandedOnByAnAttachedHolderAndDoneByADetachedOne) {
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "attached holder" : "detached holder");
        bool left_to_its_thread = false;
        bool grown_by_holder = false;  // seen done by the holder as its release returned
        for (int k = 0; k < kTries; ++k) {
            // A full store of 4 entries, each pushed in front of the others.
            fill_moving(store);
            {
                FakeHost::InterpreterLock interpreter_lock;
                store.push<AttachedFakeHost>(11, item_of(1002));
                store.push<AttachedFakeHost>(12, item_of(1003));
            }
            const std::uint64_t capacity = store.capacity();
            ASSERT_EQ(store.size(), capacity);
            const bool by_holder =
                while_posted([&] { store.push<AttachedFakeHost>(13, item_of(1004)); }, attached,
                             [&] {
                                 if (attached) return !EntryStoreTestAccess::store_locked(store);
                                 return locked([&] { return store.capacity() > capacity; });
                             });
            (by_holder ? grown_by_holder : left_to_its_thread) = true;
            ASSERT_EQ(store.size(), capacity + 1);
            EXPECT_EQ(store.entries()[0].item, item_of(1004));
        }
        if (attached) {
            EXPECT_TRUE(left_to_its_thread)
                << "a holder that kept the interpreter lock grew the store";
        } else {
            EXPECT_TRUE(grown_by_holder) << "no posted growth was done by a detached holder";
        }
    }
}

}  // namespace
}  // namespace velmora::test
