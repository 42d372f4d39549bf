// The failure as a value: how a failure travels from where it arises to the entry guard
// (guard.hpp), which sets it as the interpreter's pending exception. A failure is worded by the
// module, or is an exception instance, mostly one taken out of the interpreter; it is thrown as
// a C++ exception and set exactly once. Here too: taking the interpreter's pending exception out as
// a Failure, and parking it for a scope; and the NativePanic class that the module's own failures
// become. docs/design.md ("The failure as a value") says why it is built this way.
#pragma once

#include <source_location>
#include <string>
#include <type_traits>

#include "host/owned_ref.hpp"

namespace velmora::failure {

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
    // The interpreter's exception is already pending: a signal handler raised while the call
    // waited for a queue's lock. Setting it leaves that exception as it is.
    static Failure already_pending() noexcept {
        return Failure(Kind::already_pending, nullptr, {});
    }
    // An exception as an instance: its class, instance and traceback (which may be null). Set
    // as it is, with no further chaining. take_pending() and take_call_failure() below make
    // these from the interpreter's pending exception; binding.cpp makes the TypeError that names
    // a parameter so.
    static Failure fetched(host::OwnedRef type, host::OwnedRef value, host::OwnedRef traceback);

    Failure(Failure&&) noexcept = default;
    Failure& operator=(Failure&&) = default;

    explicit operator bool() const noexcept { return kind_ != Kind::none; }
    bool is_out_of_memory() const noexcept { return kind_ == Kind::out_of_memory; }

    // Makes this failure the interpreter's pending exception, always as an instance. Consumes
    // it. When the interpreter runs out of memory making the exception's class, text or argument,
    // throws Failure::out_of_memory() (nothing pending), which the guard sets as MemoryError;
    // throws InternalFailure when it cannot make them for another reason.
    void set() &&;
    // Returns the fetched form, with no exception pending afterwards. Consumes it. Throws
    // Failure::out_of_memory() as set() does, and also when the interpreter ran out of memory
    // making the exception's instance: the caller never gets a MemoryError in its place.
    Failure normalized() &&;

    // Fetched form only: the exception instance, its class and its traceback, borrowed.
    PyObject* value() const noexcept { return value_.get(); }
    PyObject* type() const noexcept { return type_.get(); }
    PyObject* traceback() const noexcept { return traceback_.get(); }
    // Fetched form only: "type=..., value=..., traceback=...", each part by its repr(), for a
    // message that wraps this failure. Never raises.
    std::string describe() const;

private:
    enum class Kind : unsigned char {
        none,
        fetched,
        described,
        native_panic,
        out_of_memory,
        already_pending
    };
    Failure(Kind kind, PyObject* described_type, std::string message) noexcept
        : kind_(kind), described_type_(described_type), message_(std::move(message)) {}

    Kind kind_ = Kind::none;
    PyObject* described_type_ = nullptr;  // borrowed; described form only
    std::string message_;
    host::OwnedRef type_, value_, traceback_;  // fetched form only
};

static_assert(!std::is_nothrow_destructible_v<Failure>);
static_assert(!std::is_nothrow_move_assignable_v<Failure>);

// Taking the interpreter's pending exception out, two ways. Both normalise it, and both resume
// a NativePanic that Python code raised instead of returning it: they show where it came from
// (a banner on standard error, then its Python traceback) and throw the InternalFailure it
// stands for, with the same message and no new failure report.

// Whatever is pending, or nothing (an empty Failure) when nothing is.
Failure take_pending();

// After an interpreter call that reported failure: its exception, or SystemError "attempted to
// fetch exception but none was set" when the call set none.
Failure take_call_failure();

// After a lookup failed whose result a message would show (a str(), a type's name): whatever is
// pending, or nothing, as take_pending(); the message then shows a stand-in. A MemoryError is
// thrown instead: with no memory for the text there is no message either, and the call raises
// that MemoryError.
Failure take_failed_lookup();

// Returns `result` as an owned reference, or throws what the failed call left pending.
inline host::OwnedRef checked(PyObject* result) {
    if (result == nullptr) [[unlikely]]
        throw take_call_failure();
    return host::OwnedRef::steal(result);
}
inline void checked_status(int status) {
    if (status < 0) [[unlikely]]
        throw take_call_failure();
}

// For an object that the module cannot do without (a text, a tuple): returns `result`, or
// prints the interpreter's exception and raises the internal failure "Python API call failed".
host::OwnedRef made(PyObject* result, std::source_location where = std::source_location::current());

// Parks the pending exception, if any, at construction and restores it at destruction, so that
// work done in between neither sees nor loses it.
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    // Restoring releases whatever is pending by then, which may run a finaliser.
    ~SavedError() noexcept(false) {
        if (!host::thread_is_being_ended())
            host::run_python(PyErr_Restore, type_, value_, traceback_);
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

static_assert(!std::is_nothrow_destructible_v<SavedError>);

// The NativePanic class, made on first need and kept while the interpreter that owns the module
// does (for the main interpreter, the life of the process); the kept class is given to the
// owner only. Returns a borrowed reference. Throws Failure::out_of_memory() when the
// interpreter runs out of memory making the class, and InternalFailure when it cannot be made
// for another reason.
PyObject* panic_type();

// Drops the holder's reference to the NativePanic class, so that the next owner of the module
// makes its own. Called with the GIL held, in the interpreter that made the class, when its
// ownership ends.
void release_panic_type();

}  // namespace velmora::failure
