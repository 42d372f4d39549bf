// Taking what an interpreter call left pending.
#include "lib/pending.hpp"

#include "lib/native_panic.hpp"
#include "lib/resume.hpp"

namespace velmora::lib {

Failure take_pending() {
    Failure failure = Failure::fetched(fetch_exception());
    if (!failure.type()) return Failure();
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

}  // namespace velmora::lib
