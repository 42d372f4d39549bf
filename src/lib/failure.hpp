// Failures on their way from where they arise to the entry guard, the NativePanic class, and
// the entry guard itself: the one place where a failure passes from the module to the
// interpreter. A Failure is thrown as a C++ exception and set exactly once, by the guard.
#pragma once

#include <cxxabi.h>

#include <new>
#include <optional>
#include <source_location>
#include <string>

#include "entry_store/internal_failure.hpp"
#include "lib/owned_ref.hpp"

namespace velmora::lib {

using store::InternalFailure;

class Failure {
public:
    // A failure worded by the module: `type` is a built-in exception class (PyExc_TypeError and
    // the like), borrowed. No interpreter object is made until it is set.
    static Failure described(PyObject* type, std::string message) {
        return Failure(type, std::move(message));
    }
    static Failure native_panic(std::string message) { return Failure(nullptr, std::move(message)); }
    // An exception taken out of the interpreter: a normalised instance with its type and
    // traceback (which may be null).
    static Failure fetched(OwnedRef type, OwnedRef value, OwnedRef traceback) noexcept;

    Failure(Failure&&) noexcept = default;
    Failure& operator=(Failure&&) noexcept = default;

    // Makes this failure the interpreter's pending exception, always as an instance. Consumes
    // it. Throws InternalFailure when the interpreter cannot make the exception's argument.
    void set() &&;
    // Returns the fetched form, with no exception pending afterwards. Consumes it.
    Failure normalized() &&;

    // Fetched form only: the exception instance and its class, borrowed.
    PyObject* value() const noexcept { return value_.get(); }
    PyObject* type() const noexcept { return type_.get(); }
    PyObject* traceback() const noexcept { return traceback_.get(); }

private:
    Failure(PyObject* described_type, std::string message)
        : described_type_(described_type), message_(std::move(message)), described_(true) {}
    Failure() noexcept = default;

    PyObject* described_type_ = nullptr;  // borrowed; null for NativePanic
    std::string message_;
    bool described_ = false;
    OwnedRef type_, value_, traceback_;
};

// The NativePanic class, made on first need and kept while the interpreter that owns the module
// does (for the main interpreter, the life of the process). Returns a borrowed reference.
// Throws InternalFailure when the class cannot be made.
PyObject* panic_type();

// Drops the holder's reference to the NativePanic class, so that the next owner of the module
// makes its own. Called with the GIL held, in the interpreter that made the class, when its
// module has died.
void release_panic_type();

// Takes the pending exception out of the interpreter, normalised, or returns nothing when none
// is pending. A NativePanic raised by Python code is resumed instead: this throws an
// InternalFailure with its message.
std::optional<Failure> take_pending();

// After an interpreter call that reported failure: its exception, or SystemError when it set
// none.
Failure fetch_after_failed_call();

// Returns `result` as an owned reference, or throws what the failed call left pending.
inline OwnedRef checked(PyObject* result) {
    if (result == nullptr) [[unlikely]] throw fetch_after_failed_call();
    return OwnedRef::steal(result);
}
inline void checked_status(int status) {
    if (status < 0) [[unlikely]] throw fetch_after_failed_call();
}

// For an object that the module cannot do without (a text, a tuple): returns `result`, or
// prints the interpreter's exception and raises the internal failure "Python API call failed".
OwnedRef made(PyObject* result, std::source_location where = std::source_location::current());

// A one-line account of a fetched failure, its type, value and traceback, for messages that
// wrap it.
std::string describe(const Failure& fetched);

// The guard's own work, called only from inside a catch block: sets the failure being handled
// as the pending exception (MemoryError for std::bad_alloc), or ends the process when even
// that fails. Not noexcept, for the same reason as the guard: printing an exception runs
// Python code, during which a thread may be ended by a forced unwind.
void set_handled_failure();

// The entry guard, object form: the body returns an OwnedRef or throws. Returns a new
// reference with no exception pending, or null with exactly one pending. Not noexcept: a
// thread ended by the interpreter unwinds through it.
template <class Body>
PyObject* guard_object(Body&& body) {
    try {
        return body().release();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_handled_failure();
    }
    return nullptr;
}

// The entry guard, deallocation form: the body returns nothing. A failure is reported through
// sys.unraisablehook, and an exception pending on entry is pending again on exit.
template <class Body>
void guard_dealloc(Body&& body) {
    SavedError saved;
    try {
        body();
        return;
    } catch (abi::__forced_unwind&) {
        // An item's finaliser could not take the interpreter lock back: the exception saved on
        // entry must not be restored without it.
        mark_thread_being_ended();
        throw;
    } catch (...) {
        set_handled_failure();
    }
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace velmora::lib
