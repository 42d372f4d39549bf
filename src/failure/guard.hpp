// The entry guard: where a call's failure becomes what its caller sees. Every function that the
// interpreter calls runs its body inside it, and it sets the body's failure as the pending
// exception, or reports it through sys.unraisablehook from deallocation, or ends the process
// when not even that can be done. (Failures that the caller never sees are set elsewhere, to be
// reported at once: a str() that raised while a message was worded, a NativePanic resumed.)
//
// The guard's handlers only take the failure out of the exception; it is set, which makes
// interpreter objects and may run Python code, after the handler has ended (see docs/design.md,
// "Threads ended at exit": no Python code may run while an exception is being handled).
#pragma once

#include <new>
#include <source_location>
#include <stdexcept>
#include <type_traits>

#include "failure/failure.hpp"
#include "failure/internal_failure.hpp"
#include "host/owned_ref.hpp"
#include "host/thread_end.hpp"
#include "store/store_exceptions.hpp"

namespace velmora::failure {

// The internal failure for a C++ exception that the module does not know, reported as such.
Failure unexpected_exception_failure();

// The NativePanic for an internal failure of the store, reported where it arose; MemoryError
// when its message cannot be copied.
Failure store_failure(const store::StoreFailure& failure) noexcept;

// Room for the Failure that a guarded body may throw, made only when it does: an empty Failure
// would cost every call its construction and its destruction. Destroying the room does nothing;
// once a failure is caught, it leaves by one of two ways: take_and_set() in the guard, or
// take_out_of_memory() in set_failure(), where setting a failure failed in turn. A Failure is
// not an std::optional<Failure> here because that one's destructor is noexcept: a forced unwind
// through it would end the process.
class CaughtFailure {
public:
    CaughtFailure() noexcept {}
    ~CaughtFailure() {}
    CaughtFailure(const CaughtFailure&) = delete;
    CaughtFailure& operator=(const CaughtFailure&) = delete;

    void catch_failure(Failure&& failure) noexcept { new (&failure_) Failure(std::move(failure)); }
    // After catch_failure(): sets the failure (set_failure()) and destroys what is left of it. If
    // the thread is ended meanwhile, what is left stays: nothing may be released then anyway.
    void take_and_set();
    // After catch_failure(), for set_failure() itself: whether it was the module running out of
    // memory. Destroys it.
    bool take_out_of_memory();

private:
    union {
        Failure failure_;
    };
};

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
    } catch (const store::StoreFailure& internal) {
        caught.catch_failure(store_failure(internal));
    } catch (const std::bad_alloc&) {
        caught.catch_failure(Failure::out_of_memory());
    } catch (const store::WaitInterrupted&) {
        caught.catch_failure(Failure::already_pending());
    } catch (const std::exception&) {
        caught.catch_failure(unexpected_exception_failure());
    }
#if VELMORA_CATCH_ALL_IS_SAFE
    catch (host::ForcedUnwind&) {
        host::mark_thread_being_ended();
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
    if (run_guarded([&] { result = body().release(); }, caught)) [[likely]]
        return result;
    caught.take_and_set();
    return nullptr;
}

// The entry guard, deallocation form: the body returns nothing. A failure is reported through
// sys.unraisablehook, and an exception pending on entry is pending again on exit.
template <class Body>
void guard_dealloc(Body&& body) {
    SavedError saved;
    CaughtFailure caught;
    if (run_guarded(body, caught)) return;
    caught.take_and_set();
    host::run_python(PyErr_WriteUnraisable, nullptr);
}

// For a failure raised while another is still unfinished (setting a failure failed): the two
// closing reports, the final line, then abort(). Never returns.
[[noreturn]] void abort_after_unfinished_failure(
    std::source_location where = std::source_location::current()) noexcept;

}  // namespace velmora::failure
