// PyInit_velmora_native: the interpreter check, the module made once per process, and the
// module body that exports PriorityQueue.
#include <atomic>
#include <cstdint>

#include "lib/exception.hpp"
#include "lib/failure.hpp"
#include "lib/guard.hpp"
#include "lib/pending.hpp"
#include "lib/queue_type.hpp"

namespace velmora::lib {
namespace {

// The module keeps process-wide state (the type, the NativePanic class) that belongs to one
// interpreter, so it refuses every interpreter but the first.
std::atomic<std::int64_t> g_owner_interpreter{-1};
std::atomic<PyObject*> g_module_object{nullptr};

char kModuleDoc[] = "";

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "velmora_native",
    kModuleDoc,
    0,        // no per-module state: single-phase, one module per process
    nullptr,  // no functions of its own
    nullptr, nullptr, nullptr, nullptr,
};

void check_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw fetch_after_failed_call();
    std::int64_t owner = -1;
    if (g_owner_interpreter.compare_exchange_strong(owner, id) || owner == id) return;
    throw Failure::described(PyExc_ImportError,
                             "velmora_native does not support sub-interpreters: it is already "
                             "initialised in another interpreter of this process");
}

// Returns the module's __all__, made and set. A module just made has none, so the lookup fails
// with AttributeError; taking that failure out of the interpreter is what makes the NativePanic
// class, at the first import.
OwnedRef export_list(PyObject* module) {
    if (!OwnedRef::steal(run_python(PyObject_GetAttrString, module, "__all__"))) {
        Failure lookup = fetch_after_failed_call();
        if (!PyErr_GivenExceptionMatches(lookup.type(), PyExc_AttributeError)) throw std::move(lookup);
    }
    OwnedRef created = made(run_python(PyList_New, 0));
    checked_status(run_python(PyObject_SetAttrString, module, "__all__", created.get()));
    return created;
}

void run_module_body(PyObject* module) {
    PyObject* type = reinterpret_cast<PyObject*>(queue_type());
    OwnedRef name = made(PyUnicode_FromString("PriorityQueue"));
    OwnedRef all = export_list(module);
    if (PyList_Append(all.get(), name.get()) < 0) {
        throw InternalFailure("could not append __name__ to __all__: " +
                              describe(fetch_after_failed_call().normalized().taken()));
    }
    checked_status(run_python(PyObject_SetAttr, module, name.get(), type));
}

OwnedRef initialise_module() {
    check_interpreter();
    if (PyObject* existing = g_module_object.load(std::memory_order_acquire)) return OwnedRef::share(existing);
    OwnedRef module = checked(run_python(PyModule_Create2, &kModuleDef, PYTHON_ABI_VERSION));
    run_module_body(module.get());
    PyObject* expected = nullptr;
    if (g_module_object.compare_exchange_strong(expected, module.get(), std::memory_order_acq_rel)) {
        // The holder keeps this reference for the life of the process.
        return OwnedRef::share(module.release());
    }
    return OwnedRef::share(expected);
}

}  // namespace
}  // namespace velmora::lib

PyMODINIT_FUNC PyInit_velmora_native() {
    return velmora::lib::guard_object(velmora::lib::initialise_module);
}
