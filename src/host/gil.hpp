// The interpreter-lock hand-off, and what the store needs of the interpreter (its Host, see
// store/entry_store.hpp): the hand-off, its poll during a long wait, and releasing an item.
#pragma once

#include <type_traits>

#include "host/owned_ref.hpp"
#include "host/python.hpp"
#include "host/thread_end.hpp"
#include "store/store_lock.hpp"

namespace velmora::host {

// Gives up the interpreter lock for its lifetime. Not noexcept on the way out: taking the lock
// back can end the thread by a forced unwind, which must pass through. For the same reason no
// C++ exception may propagate across it (see docs/design.md, "Threads ended at exit"): the
// store's work in such a scope is noexcept, and a failure there is carried out as a value and
// thrown once the lock is back.
class GilReleased {
public:
    GilReleased() noexcept : saved_(PyEval_SaveThread()) {}
    ~GilReleased() noexcept(false) {
        // No thread state: the thread was ended while poll_wait() took the lock back.
        if (saved_ == nullptr) [[unlikely]]
            return;
        run_python(PyEval_RestoreThread, saved_);
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

    // For a wait for a store lock that lasts: on the thread that runs signal handlers, takes the
    // interpreter lock back just long enough to run the pending ones, so that Ctrl-C (or any
    // handler that raises) can end a call that waits for a lock that is never released. Returns
    // give_up when a handler raised (its exception is then pending), keep_polling when none did,
    // and stop_polling on any other thread. Not noexcept: taking the lock back, or a handler, may
    // end the thread.
    store::WaitPoll::Verdict poll_wait();

private:
    PyThreadState* saved_;  // null only while poll_wait() has the lock back
};

static_assert(!std::is_nothrow_destructible_v<GilReleased>);

struct PythonHost {
    using Unlocked = GilReleased;
    static constexpr bool kStaysAttached = kFreeThreaded;
    // Not noexcept: the item's finaliser may run, and may end the thread.
    static void drop(void* item) { release_reference(static_cast<PyObject*>(item)); }
};

}  // namespace velmora::host
