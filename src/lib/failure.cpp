// Setting a failure as the interpreter's pending exception.
#include "lib/failure.hpp"

#include "entry_store/internal_failure.hpp"
#include "lib/native_panic.hpp"

namespace velmora::lib {

Failure Failure::fetched(TakenException taken) {
    Failure failure(Kind::fetched, nullptr, {});
    failure.taken_.type.swap(taken.type);
    failure.taken_.value.swap(taken.value);
    failure.taken_.traceback.swap(taken.traceback);
    return failure;
}

void Failure::set() && {
    if (kind_ == Kind::fetched) {
        PyErr_Restore(taken_.type.release(), taken_.value.release(), taken_.traceback.release());
        return;
    }
    if (kind_ == Kind::out_of_memory) {
        run_python(PyErr_NoMemory);
        return;
    }
    if (kind_ == Kind::already_pending) {
        if (PyErr_Occurred() == nullptr) {
            run_python(PyErr_SetString, PyExc_SystemError,
                       "attempted to fetch exception but none was set");
        }
        return;
    }
    const bool is_panic = kind_ == Kind::native_panic;
    OwnedRef type = OwnedRef::share(is_panic ? panic_type() : described_type_);
    OwnedRef argument = made(
        PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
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
    return fetched(take_exception());
}

OwnedRef made(PyObject* result, std::source_location where) {
    if (result == nullptr) [[unlikely]] {
        run_python(PyErr_Print);
        throw store::InternalFailure("Python API call failed", where);
    }
    return OwnedRef::steal(result);
}

}  // namespace velmora::lib
