// PyInit_velmora_native: the module made once per owning interpreter, the module body that
// exports PriorityQueue, and what happens when a sub-interpreter's module dies.
#include <atomic>
#include <cstdint>

#include "lib/failure/failure.hpp"
#include "lib/failure/guard.hpp"
#include "lib/interpreter_owner.hpp"
#include "lib/queue_type.hpp"

namespace velmora::lib {
namespace {

// The owner's module. For the main interpreter the holder keeps a reference for the life of the
// process. For a sub-interpreter it only points at the module, which that interpreter keeps
// alive itself (sys.modules, and CPython's per-interpreter index of single-phase modules), so
// that the module can die with the interpreter and module_free() can end the ownership.
std::atomic<PyObject*> g_module_object{nullptr};

char kModuleDoc[] = "";

void module_free(void* module);

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "velmora_native",
    kModuleDoc,
    0,        // no per-module state: single-phase, one module per owning interpreter
    nullptr,  // no functions of its own
    nullptr,
    nullptr,
    nullptr,
    module_free,
};

// Returns the module's __all__, made and set. A module just made has none, so the lookup fails
// with AttributeError; taking that failure out of the interpreter is what makes the NativePanic
// class, at the first import.
OwnedRef export_list(PyObject* module) {
    if (!OwnedRef::steal(run_python(PyObject_GetAttrString, module, "__all__"))) {
        Failure lookup = take_call_failure();
        if (!PyErr_GivenExceptionMatches(lookup.type(), PyExc_AttributeError))
            throw std::move(lookup);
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
                              take_call_failure().normalized().describe());
    }
    checked_status(run_python(PyObject_SetAttr, module, name.get(), type));
}

OwnedRef initialise_module() {
    const std::int64_t owner = claim_module_for_this_interpreter();
    keep_panic_type();
    if (PyObject* existing = g_module_object.load(std::memory_order_acquire))
        return OwnedRef::share(existing);
    OwnedRef module = checked(run_python(PyModule_Create2, &kModuleDef, PYTHON_ABI_VERSION));
    run_module_body(module.get());
    PyObject* expected = nullptr;
    if (!g_module_object.compare_exchange_strong(expected, module.get(),
                                                 std::memory_order_acq_rel)) {
        return OwnedRef::share(
            expected);  // the new module dies here, unheld: module_free ignores it
    }
    // The main interpreter's holder keeps this reference for the life of the process.
    if (owner == kMainInterpreterId) return OwnedRef::share(module.release());
    return module;
}

// What a sub-interpreter made for the module is released, in that interpreter and while it still
// lives, when the module it holds dies. The main interpreter's module never dies (its holder
// keeps it), and a module that lost the race to the holder dies while another one is held.
void release_owner_objects(PyObject* dying) {
    if (g_module_object.load(std::memory_order_acquire) != dying || !this_interpreter_owns_module())
        return;
    release_queue_type();
    release_panic_type();
    g_module_object.store(nullptr, std::memory_order_release);
    give_up_ownership();
}

// The module definition's m_free: called by CPython when a module made from kModuleDef dies,
// with the GIL held, in the interpreter the module belongs to.
void module_free(void* module) {
    guard_dealloc([&] { release_owner_objects(static_cast<PyObject*>(module)); });
}

}  // namespace
}  // namespace velmora::lib

PyMODINIT_FUNC PyInit_velmora_native() {
    return velmora::lib::guard_object(velmora::lib::initialise_module);
}
