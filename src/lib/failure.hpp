// Failures on their way from where they arise to the entry guard, the NativePanic class, and
// the entry guard itself: the one place where a failure passes from the module to the
// interpreter. A Failure is thrown as a C++ exception and set exactly once, by the guard.
//
// The guard's handlers only take the failure out of the exception; it is set, which makes
// interpreter objects and may run Python code, after the handler has ended. A forced unwind
// that started inside a handler would meet handlers further in (a guard entered again from
// that Python code) while an exception is still being handled, which ends the process.
#pragma once

#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "entry_store/internal_failure.hpp"
#include "lib/forced_unwind.hpp"
#include "lib/owned_ref.hpp"

namespace velmora::lib {

using store::InternalFailure;

// A failure, or nothing (default-constructed, or moved from). Not noexcept to destroy or to
// assign: it may own the references of an exception taken from the interpreter. When thrown, it
// is caught only by the entry guard, which moves it out of the exception object: that object is
// destroyed by the C++ runtime in a frame that no forced unwind may pass.
class Failure {
public:
    Failure() noexcept = default;
    // A failure worded by the module: `type` is a built-in exception class (PyExc_TypeError and
    // the like), borrowed. No interpreter object is made until it is set.
    static Failure described(PyObject* type, std::string message) {
        return Failure(Kind::described, type, std::move(message));
    }
    static Failure native_panic(std::string message) {
        return Failure(Kind::native_panic, nullptr, std::move(message));
    }
    // The module's own memory ran out: MemoryError, with no message.
    static Failure out_of_memory() noexcept { return Failure(Kind::out_of_memory, nullptr, {}); }
    // An exception taken out of the interpreter: a normalised instance with its type and
    // traceback (which may be null).
    static Failure fetched(OwnedRef type, OwnedRef value, OwnedRef traceback);

    Failure(Failure&&) noexcept = default;
    Failure& operator=(Failure&&) = default;

    explicit operator bool() const noexcept { return kind_ != Kind::none; }
    bool is_out_of_memory() const noexcept { return kind_ == Kind::out_of_memory; }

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
    enum class Kind : unsigned char { none, fetched, described, native_panic, out_of_memory };
    Failure(Kind kind, PyObject* described_type, std::string message) noexcept
        : kind_(kind), described_type_(described_type), message_(std::move(message)) {}

    Kind kind_ = Kind::none;
    PyObject* described_type_ = nullptr;  // borrowed; described form only
    std::string message_;
    OwnedRef type_, value_, traceback_;
};

static_assert(!std::is_nothrow_destructible_v<Failure>);
static_assert(!std::is_nothrow_move_assignable_v<Failure>);

// The NativePanic class, made on first need and kept for the life of the process. Returns a
// borrowed reference. Throws InternalFailure when the class cannot be made.
PyObject* panic_type();

// Takes the pending exception out of the interpreter, normalised, or returns nothing when none
// is pending. A NativePanic raised by Python code is resumed instead: this throws an
// InternalFailure with its message.
Failure take_pending();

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

// The internal failure for a C++ exception that the module does not know, reported as such.
Failure unexpected_exception_failure();

// Room for the Failure that a guarded body may throw, made only when it does: an empty Failure
// would cost every call its construction and its destruction.
class CaughtFailure {
public:
    CaughtFailure() noexcept {}
    ~CaughtFailure() noexcept(false) {
        if (caught_) failure_.~Failure();
    }
    CaughtFailure(const CaughtFailure&) = delete;
    CaughtFailure& operator=(const CaughtFailure&) = delete;

    void catch_failure(Failure&& failure) noexcept {
        new (&failure_) Failure(std::move(failure));
        caught_ = true;
    }
    // Called once, after catch_failure().
    Failure&& take() noexcept { return std::move(failure_); }

private:
    union {
        Failure failure_;
    };
    bool caught_ = false;
};

static_assert(!std::is_nothrow_destructible_v<CaughtFailure>);

// The entry guard's handlers, for both of its forms: runs `body()` and returns true, or returns
// false with what it threw taken over by `caught`, the exception finished with. A forced unwind
// passes through.
template <class Body>
[[gnu::always_inline]] inline bool run_guarded(Body&& body, CaughtFailure& caught) {
    try {
        body();
        return true;
    } catch (Failure& raised) {
        caught.catch_failure(std::move(raised));
    } catch (InternalFailure& internal) {
        // Taken over, not copied, so that passing it on cannot run out of memory.
        caught.catch_failure(Failure::native_panic(internal.take_message()));
    } catch (const std::bad_alloc&) {
        caught.catch_failure(Failure::out_of_memory());
    } catch (const std::exception&) {
        caught.catch_failure(unexpected_exception_failure());
    }
#if VELMORA_CATCH_ALL_IS_SAFE
    catch (ForcedUnwind&) {
        mark_thread_being_ended();
        throw;
    } catch (...) {
        caught.catch_failure(unexpected_exception_failure());
    }
#endif
    return false;
}

// The guard's work after its handler: releases what was put off while the failure propagated,
// then sets the failure as the pending exception (MemoryError when the module's memory ran
// out), or ends the process when even that fails. Not noexcept, for the same reason as the
// guard: this runs Python code, during which a thread may be ended by a forced unwind.
void set_failure(Failure&& failure);

// The entry guard, object form: the body returns an OwnedRef or throws. Returns a new
// reference with no exception pending, or null with exactly one pending. Not noexcept: a
// thread ended by the interpreter unwinds through it. Always inlined into the entry function.
template <class Body>
[[gnu::always_inline]] inline PyObject* guard_object(Body&& body) {
    PyObject* result = nullptr;
    CaughtFailure caught;
    if (run_guarded([&] { result = body().release(); }, caught)) [[likely]] return result;
    set_failure(caught.take());
    return nullptr;
}

// The entry guard, deallocation form: the body returns nothing. A failure is reported through
// sys.unraisablehook, and an exception pending on entry is pending again on exit.
template <class Body>
void guard_dealloc(Body&& body) {
    SavedError saved;
    CaughtFailure caught;
    if (run_guarded(body, caught)) return;
    set_failure(caught.take());
    run_python(PyErr_WriteUnraisable, nullptr);
}

}  // namespace velmora::lib
