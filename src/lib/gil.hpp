// The interpreter-lock hand-off, and the marker that tells owned references when this thread
// can no longer take the lock back.
#pragma once

#include "entry_store/store_lock.hpp"
#include "lib/python.hpp"

namespace velmora::lib {

// Set while this thread takes the interpreter lock back. If the interpreter is finalising, that
// call ends the thread with a forced unwind and never returns, so the marker stays set, and the
// destructors that run during that unwind must not touch a reference count.
constinit inline thread_local bool tl_retaking_interpreter_lock
    __attribute__((tls_model("initial-exec"))) = false;

inline bool thread_is_being_ended() noexcept { return tl_retaking_interpreter_lock; }

// For a forced unwind met elsewhere (a finaliser that gave the lock up and could not take it
// back): nothing on this thread may touch the interpreter any more.
inline void mark_thread_being_ended() noexcept { tl_retaking_interpreter_lock = true; }

// Gives up the interpreter lock for its lifetime. Not noexcept on the way out: taking the lock
// back can end the thread by a forced unwind, which must pass through.
class GilReleased {
public:
    GilReleased() noexcept : saved_(PyEval_SaveThread()) {}
    ~GilReleased() noexcept(false) {
        // No thread state: the thread was ended while poll_wait() took the lock back.
        if (saved_ == nullptr) [[unlikely]] return;
        tl_retaking_interpreter_lock = true;
        PyEval_RestoreThread(saved_);
        tl_retaking_interpreter_lock = false;
    }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

    // For a wait for a store lock that lasts: on the thread that runs signal handlers, takes the
    // interpreter lock back just long enough to run the pending ones. Returns give_up when a
    // handler raised (its exception is then pending), keep_polling when none did, and
    // stop_polling on any other thread. Not noexcept: taking the lock back, or a handler, may
    // end the thread.
    store::WaitPoll::Verdict poll_wait();

private:
    PyThreadState* saved_;  // null only while poll_wait() has the lock back
};

// What the store needs of the interpreter: the lock hand-off, and releasing an item.
struct PythonHost {
    using Unlocked = GilReleased;
    // Not noexcept: the item's finaliser may run, and may end the thread.
    static void drop(void* item) {
        if (!thread_is_being_ended()) Py_DECREF(static_cast<PyObject*>(item));
    }
};

}  // namespace velmora::lib
