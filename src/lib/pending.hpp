// After an interpreter call: taking what it left pending as a Failure, with the one-line forms
// that every call site uses. A NativePanic that Python code raised is resumed here.
#pragma once

#include "lib/failure.hpp"
#include "lib/owned_ref.hpp"

namespace velmora::lib {

// Takes the pending exception out of the interpreter, normalised, or returns nothing when none
// is pending. A NativePanic raised by Python code is resumed instead: this throws an
// InternalFailure with its message.
Failure take_pending();

// After an interpreter call that reported failure: its exception, or SystemError when it set
// none.
Failure fetch_after_failed_call();

// Returns `result` as an owned reference, or throws what the failed call left pending.
inline OwnedRef checked(PyObject* result) {
    if (result == nullptr) [[unlikely]]
        throw fetch_after_failed_call();
    return OwnedRef::steal(result);
}
inline void checked_status(int status) {
    if (status < 0) [[unlikely]]
        throw fetch_after_failed_call();
}

}  // namespace velmora::lib
