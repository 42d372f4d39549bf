// The rare case of releasing a reference: the last one, which runs the object's finaliser, and
// the references put off while a C++ exception propagated.
#include "lib/owned_ref.hpp"

#include <cstddef>
#include <exception>

namespace velmora::lib {
namespace {

// Far more than the module's frames can give up between a throw and the entry guard that
// catches it; beyond it, a reference would be kept for good rather than released inside an
// unwind.
constexpr std::size_t kDeferredLimit = 32;

// Plain pointers, not OwnedRef: nothing here may be released when the thread ends.
thread_local PyObject* tl_deferred[kDeferredLimit];
thread_local std::size_t tl_deferred_count = 0;

}  // namespace

void release_last_reference(PyObject* object) {
    if (std::uncaught_exceptions() != 0) {
        // A destructor run for a C++ exception on its way out: the finaliser waits for the guard.
        if (tl_deferred_count < kDeferredLimit) tl_deferred[tl_deferred_count++] = object;
        return;
    }
    run_python([object] { Py_DECREF(object); });
}

void release_deferred() {
    // One at a time from the end: a finaliser may fail inside the module again and add its own.
    while (tl_deferred_count != 0) {
        release_reference(tl_deferred[--tl_deferred_count]);
    }
}

}  // namespace velmora::lib
