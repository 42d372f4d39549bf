// Setting a failure as the interpreter's pending exception, taking the pending exception out as
// a failure, and the NativePanic class.
#include "failure/failure.hpp"

#include <atomic>

#include "failure/internal_failure.hpp"
#include "failure/text.hpp"
#include "host/interpreter_owner.hpp"
#include "platform/os.hpp"

namespace velmora::failure {

using host::OwnedRef;
using host::release_reference;
using host::run_python;
using host::this_interpreter_owns_module;

namespace {

constexpr const char* kPanicName = "native_runtime.NativePanic";
constexpr const char* kPanicDoc =
    "\n"
    "Raised when native code called from Python fails irrecoverably.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "normally propagates all the way up the stack and makes the interpreter exit.\n";

std::atomic<PyObject*> g_panic_type{nullptr};

// The one wording of an exception that a failed call should have set and did not: sets it as a
// SystemError, unless an exception is pending.
void set_missing_exception() {
    if (PyErr_Occurred() == nullptr) {
        run_python(PyErr_SetString, PyExc_SystemError,
                   "attempted to fetch exception but none was set");
    }
}

// After the interpreter failed to make an object of a failure's exception (its text, NativePanic's
// argument tuple or class): when it ran out of memory, throws the module's memory running out, its
// MemoryError cleared, so that the guard raises MemoryError in that exception's place. A refusal
// then never ends the process for lack of memory. Returns when something else failed.
void give_way_to_memory_error() {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    run_python(PyErr_Clear);
    throw Failure::out_of_memory();
}

// The pending exception as it is, normalised. When none is pending: nothing, or, after a call
// that reported failure (`call_failed`), the SystemError that stands for none. A NativePanic is
// not resumed here.
Failure fetch_pending(bool call_failed) {
    if (call_failed) set_missing_exception();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Failure();
    run_python(PyErr_NormalizeException, &type, &value, &traceback);
    return Failure::fetched(OwnedRef::steal(type), OwnedRef::steal(value),
                            OwnedRef::steal(traceback));
}

// `raised` is a NativePanic that Python code raised, taken out of the interpreter: see
// take_pending().
[[noreturn]] void resume_panic(Failure&& raised) {
    std::string message = "Unwrapped panic from Python code";
    if (OwnedRef text = OwnedRef::steal(run_python(PyObject_Str, raised.value()))) {
        if (!utf8_text_or_pending(text.get(), message)) throw fetch_pending(true);
    } else {
        run_python(PyErr_Clear);
    }
    platform::write_stderr(
        "--- velmora_native is resuming a native failure after fetching a NativePanic "
        "from Python ---\n"
        "Python stack trace below:\n");
    std::move(raised).set();
    run_python(PyErr_PrintEx, 0);
    throw InternalFailure::already_reported(std::move(message));
}

}  // namespace

Failure Failure::fetched(OwnedRef type, OwnedRef value, OwnedRef traceback) {
    Failure failure(Kind::fetched, nullptr, {});
    failure.type_.swap(type);
    failure.value_.swap(value);
    failure.traceback_.swap(traceback);
    return failure;
}

void Failure::set() && {
    if (kind_ == Kind::fetched) {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
        return;
    }
    if (kind_ == Kind::out_of_memory) {
        run_python(PyErr_NoMemory);
        return;
    }
    if (kind_ == Kind::already_pending) {
        set_missing_exception();
        return;
    }
    const bool is_panic = kind_ == Kind::native_panic;
    OwnedRef type = OwnedRef::share(is_panic ? panic_type() : described_type_);
    PyObject* text =
        PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size()));
    if (text == nullptr) [[unlikely]]
        give_way_to_memory_error();
    OwnedRef argument = made(text);
    if (is_panic) {
        // NativePanic is made from an argument tuple, so that its args hold exactly the message.
        PyObject* made_tuple = run_python(PyTuple_New, 1);
        if (made_tuple == nullptr) [[unlikely]]
            give_way_to_memory_error();
        OwnedRef tuple = made(made_tuple);
        PyTuple_SetItem(tuple.get(), 0, argument.release());
        argument = std::move(tuple);
    }
    if (PyExceptionClass_Check(type.get())) {
        run_python(PyErr_SetObject, type.get(), argument.get());
    } else {
        run_python(PyErr_SetString, PyExc_TypeError, "exceptions must derive from BaseException");
    }
    type = OwnedRef();
    argument = OwnedRef();
    // Older interpreters keep a lazily made exception as type and arguments: make it an instance
    // now, so that every version sees the same pending object.
    PyObject* pending_type = nullptr;
    PyObject* pending_value = nullptr;
    PyObject* pending_traceback = nullptr;
    PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
    run_python(PyErr_NormalizeException, &pending_type, &pending_value, &pending_traceback);
    PyErr_Restore(pending_type, pending_value, pending_traceback);
}

Failure Failure::normalized() && {
    if (kind_ == Kind::fetched) return std::move(*this);
    const bool wording_memory_error = described_type_ == PyExc_MemoryError;
    std::move(*this).set();
    Failure made_failure = fetch_pending(true);
    // The interpreter ran out of memory making the exception. Its MemoryError is no instance for
    // the caller to give a cause (it may be one the interpreter shares), and it stands for this
    // failure as the guard sets it.
    if (!wording_memory_error &&
        PyErr_GivenExceptionMatches(made_failure.type(), PyExc_MemoryError)) [[unlikely]]
        throw Failure::out_of_memory();
    return made_failure;
}

std::string Failure::describe() const {
    return "type=" + repr_text(type()) + ", value=" + repr_text(value()) +
           ", traceback=" + repr_text(traceback());
}

Failure take_pending() {
    Failure failure = fetch_pending(false);
    if (!failure) return failure;
    // Only NativePanic itself: a subclass is Python code's own exception. A kept class is the
    // owner's, and only the owner's code can raise an instance of it, so the comparison needs no
    // owner check; with none kept, the class is made (and kept, by the owner) here.
    PyObject* instance = failure.value();
    if (instance == nullptr) return failure;
    PyObject* kept = g_panic_type.load(std::memory_order_acquire);
    if (reinterpret_cast<PyObject*>(Py_TYPE(instance)) == (kept ? kept : panic_type()))
        resume_panic(std::move(failure));
    return failure;
}

Failure take_call_failure() {
    set_missing_exception();
    return take_pending();
}

Failure take_failed_lookup() {
    Failure failure = take_pending();
    if (failure && PyErr_GivenExceptionMatches(failure.type(), PyExc_MemoryError)) [[unlikely]]
        throw std::move(failure);
    return failure;
}

OwnedRef made(PyObject* result, std::source_location where) {
    if (result == nullptr) [[unlikely]] {
        run_python(PyErr_Print);
        throw InternalFailure("Python API call failed", where);
    }
    return OwnedRef::steal(result);
}

PyObject* panic_type() {
    // The owner's class, to the owner only: an interpreter whose ownership has ended may still
    // run finalisers that fail here while another one owns the module.
    PyObject* existing = g_panic_type.load(std::memory_order_acquire);
    if (existing != nullptr && this_interpreter_owns_module()) [[likely]]
        return existing;
    PyObject* made_class =
        run_python(PyErr_NewExceptionWithDoc, kPanicName, kPanicDoc, PyExc_BaseException, nullptr);
    if (made_class == nullptr) {
        give_way_to_memory_error();
        throw InternalFailure("Failed to initialize new exception type.: " +
                              fetch_pending(true).describe());
    }
    // Only the module's owner keeps its class; an interpreter whose ownership has ended
    // (finalisers run while it ends), or a program that never made the module, leaves its class
    // to itself.
    if (!this_interpreter_owns_module()) return made_class;
    PyObject* expected = nullptr;
    if (!g_panic_type.compare_exchange_strong(expected, made_class, std::memory_order_acq_rel)) {
        release_reference(made_class);
        return expected;
    }
    return made_class;
}

void release_panic_type() {
    if (PyObject* made_class = g_panic_type.exchange(nullptr, std::memory_order_acq_rel)) {
        release_reference(made_class);
    }
}

}  // namespace velmora::failure
