// Setting and taking exceptions, the NativePanic class, and the guard's last resorts.
#include "lib/failure.hpp"

#include <atomic>

#include "lib/text.hpp"

namespace velmora::lib {
namespace {

constexpr const char* kPanicName = "native_runtime.NativePanic";
constexpr const char* kPanicDoc =
    "\n"
    "Raised when native code called from Python fails irrecoverably.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "normally propagates all the way up the stack and makes the interpreter exit.\n";

// Filled once, never released: the class outlives every exception made from it.
std::atomic<PyObject*> g_panic_type{nullptr};

// Fetches and normalises whatever is pending; SystemError if nothing is.
Failure fetch_normalized() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        run_python(PyErr_SetString, PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&type, &value, &traceback);
    }
    run_python(PyErr_NormalizeException, &type, &value, &traceback);
    return Failure::fetched(OwnedRef::steal(type), OwnedRef::steal(value), OwnedRef::steal(traceback));
}

// Used while another failure is being worded: never raises one of its own.
std::string repr_or_placeholder(PyObject* object) {
    if (object == nullptr) return "None";
    OwnedRef repr = OwnedRef::steal(run_python(PyObject_Repr, object));
    std::string text;
    if (repr && utf8_text_or_pending(repr.get(), text)) return text;
    PyErr_Clear();
    return "<unprintable>";
}

// A NativePanic raised by Python code came back into native code: show where it came from,
// then resume the native failure it stands for, with the same message and no new report.
[[noreturn]] void resume_panic(Failure&& raised) {
    std::string message = "Unwrapped panic from Python code";
    if (OwnedRef text = OwnedRef::steal(run_python(PyObject_Str, raised.value()))) {
        message = utf8_text(text.get());
    } else {
        PyErr_Clear();
    }
    store::write_stderr("--- velmora_native is resuming a native failure after fetching a NativePanic "
                        "from Python ---\n"
                        "Python stack trace below:\n");
    std::move(raised).set();
    run_python(PyErr_PrintEx, 0);
    throw InternalFailure::resumed(std::move(message));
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
    const bool is_panic = kind_ == Kind::native_panic;
    OwnedRef type = OwnedRef::share(is_panic ? panic_type() : described_type_);
    OwnedRef argument = made(PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    if (is_panic) {
        // NativePanic is made from an argument tuple, so that its args hold exactly the message.
        OwnedRef tuple = made(run_python(PyTuple_New, 1));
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
    std::move(*this).set();
    return fetch_normalized();
}

PyObject* panic_type() {
    if (PyObject* existing = g_panic_type.load(std::memory_order_acquire)) [[likely]] return existing;
    PyObject* made_class =
        run_python(PyErr_NewExceptionWithDoc, kPanicName, kPanicDoc, PyExc_BaseException, nullptr);
    if (made_class == nullptr) {
        throw InternalFailure("Failed to initialize new exception type.: " + describe(fetch_normalized()));
    }
    PyObject* expected = nullptr;
    if (!g_panic_type.compare_exchange_strong(expected, made_class, std::memory_order_acq_rel)) {
        release_reference(made_class);
        return expected;
    }
    return made_class;
}

Failure take_pending() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Failure();
    run_python(PyErr_NormalizeException, &type, &value, &traceback);
    Failure failure = Failure::fetched(OwnedRef::steal(type), OwnedRef::steal(value), OwnedRef::steal(traceback));
    // Only NativePanic itself: a subclass is Python code's own exception.
    PyObject* instance = failure.value();
    if (instance != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(instance)) == panic_type()) {
        resume_panic(std::move(failure));
    }
    return failure;
}

Failure fetch_after_failed_call() {
    if (Failure pending = take_pending()) return pending;
    return Failure::described(PyExc_SystemError, "attempted to fetch exception but none was set");
}

OwnedRef made(PyObject* result, std::source_location where) {
    if (result == nullptr) [[unlikely]] {
        run_python(PyErr_Print);
        throw InternalFailure("Python API call failed", where);
    }
    return OwnedRef::steal(result);
}

std::string describe(const Failure& fetched) {
    return "type=" + repr_or_placeholder(fetched.type()) + ", value=" + repr_or_placeholder(fetched.value()) +
           ", traceback=" + repr_or_placeholder(fetched.traceback());
}

Failure unexpected_exception_failure() {
    try {
        InternalFailure unexpected("native code failed with an unexpected C++ exception");
        return Failure::native_panic(unexpected.take_message());
    } catch (const std::bad_alloc&) {
        return Failure::out_of_memory();
    }
}

void set_failure(Failure&& failure) {
    release_deferred();
    CaughtFailure unfinished;
    if (run_guarded([&] { std::move(failure).set(); }, unfinished)) return;
    if (unfinished.take().is_out_of_memory()) {
        run_python(PyErr_NoMemory);
        return;
    }
    // Setting the failure raised an internal failure of its own (its report is written): there
    // is no way left to tell Python.
    store::abort_after_unfinished_failure();
}

}  // namespace velmora::lib
