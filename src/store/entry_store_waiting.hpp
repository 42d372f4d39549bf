// The waits of EntryStore's push and pop on a host that stays attached (a free-threaded
// interpreter), once the store lock was found held: the waiting thread posts its operation in a
// request slot (request_slots.hpp), and the holder carries it out as it releases the lock. With
// several threads on one queue, handing the lock and the store's entries from core to core once
// per call, and the time the lock stood free while it passed, took most of each call; a holder
// that serves the requests keeps both on its own core for a whole batch.
//
// Only that host posts: on one with a GIL, threads seldom meet on the store lock (each call hands
// the interpreter lock off around its short section), and a call that finds it held waits for it
// (lock_waiting()).
#pragma once

#include <thread>

#include "store/entry_store.hpp"

namespace velmora::store {

// Leaving an operation for the holder pays where the holder's work moves entries, which then
// stay on its core; where pushes go at the end and each section is a few nanoseconds, threads
// that took the lock in turn did a fifth more pairs than threads that posted (two and seven
// threads on one queue, each push at or below the lowest), so there a thread waits for the lock.
template <class Unlocked>
EntryStore::Refusal EntryStore::wait_and_run(Unlocked& unlocked, Request& request) {
    const Waited waited = pushes_move_.load(std::memory_order_relaxed)
                              ? post_and_wait(unlocked, request)
                          : lock_waiting(unlocked) ? Waited::holding
                                                   : Waited::interrupted;
    switch (waited) {
        case Waited::holding: {
            LockedSection section(*this, Serving::detached);
            request.refusal = perform(request);
            return request.refusal;
        }
        case Waited::done:
            return request.refusal;
        case Waited::interrupted:
            break;
    }
    return Refusal::interrupted();
}

template <class Unlocked>
EntryStore::Waited EntryStore::post_and_wait(Unlocked& unlocked, Request& request) {
    SlotClaim<Request> claim(requests_.get());
    if (claim) {
        Slot& slot = claim.slot();
        slot.request = request;
        slot.state.store(Slot::kPosted, std::memory_order_relaxed);
        if (!lock_.post(claim.index())) return Waited::holding;
        for (unsigned k = 0;; ++k) {
            const std::uint32_t state = slot.state.load(std::memory_order_acquire);
            if (state == Slot::kDone) {
                request = slot.request;
                return Waited::done;
            }
            if (state == Slot::kHandedOn) return Waited::holding;
            if (k == kRequestSpinPauses) {
                // Not taken yet: wait as a thread without a slot does, asleep and polled. Taken:
                // its holder finishes it in a moment.
                if (lock_.withdraw(claim.index())) break;
                k = 0;
            }
            if (k % kRequestYieldPauses == kRequestYieldPauses - 1) std::this_thread::yield();
            platform::cpu_relax();
        }
    }
    return lock_waiting(unlocked) ? Waited::holding : Waited::interrupted;
}

}  // namespace velmora::store
