// The interpreter-lock hand-off.
#pragma once

#include <type_traits>

#include "lib/python.hpp"
#include "lib/thread_end.hpp"

namespace velmora::lib {

// Gives up the interpreter lock for its lifetime. Not noexcept on the way out: taking the lock
// back can end the thread by a forced unwind, which must pass through. For the same reason no
// C++ exception may propagate across it (a forced unwind that starts in a destructor run for
// another exception ends the process): the store's work in such a scope is noexcept, and a
// failure there is carried out as a value and thrown once the lock is back.
class GilReleased {
public:
    GilReleased() noexcept : saved_(PyEval_SaveThread()) {}
    ~GilReleased() noexcept(false) { run_python(PyEval_RestoreThread, saved_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* saved_;
};

static_assert(!std::is_nothrow_destructible_v<GilReleased>);

}  // namespace velmora::lib
