// A failure on its way from where it arises to the entry guard (guard.hpp): worded by the module,
// or an exception taken out of the interpreter. A Failure is thrown as a C++ exception and set
// exactly once, by the guard.
#pragma once

#include <source_location>
#include <string>
#include <type_traits>

#include "lib/exception.hpp"
#include "lib/owned_ref.hpp"

namespace velmora::lib {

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
    // An exception taken out of the interpreter (see exception.hpp).
    static Failure fetched(TakenException taken);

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
    PyObject* value() const noexcept { return taken_.value.get(); }
    PyObject* type() const noexcept { return taken_.type.get(); }
    PyObject* traceback() const noexcept { return taken_.traceback.get(); }
    const TakenException& taken() const noexcept { return taken_; }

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
    TakenException taken_;  // fetched form only
};

static_assert(!std::is_nothrow_destructible_v<Failure>);
static_assert(!std::is_nothrow_move_assignable_v<Failure>);

// For an object that the module cannot do without (a text, a tuple): returns `result`, or
// prints the interpreter's exception and raises the internal failure "Python API call failed".
OwnedRef made(PyObject* result, std::source_location where = std::source_location::current());

}  // namespace velmora::lib
