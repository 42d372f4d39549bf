// PyInit_velmora_native: the module made once per owning interpreter, the module body that
// exports PriorityQueue, and how a sub-interpreter's ownership ends: with the interpreter, with
// a failed initialisation, or with a module that CPython refused.
#include <atomic>
#include <cstdint>

#include "failure/failure.hpp"
#include "failure/guard.hpp"
#include "host/interpreter_owner.hpp"
#include "surface/queue_type.hpp"

namespace velmora::surface {

using failure::checked;
using failure::checked_status;
using failure::Failure;
using failure::guard_dealloc;
using failure::guard_object;
using failure::InternalFailure;
using failure::made;
using failure::release_panic_type;
using failure::take_call_failure;
using host::Claim;
using host::claim_module_for_this_interpreter;
using host::give_up_ownership;
using host::give_up_ownership_as_interpreter_ends;
using host::kMainInterpreterId;
using host::OwnedRef;
using host::run_python;
using host::this_interpreter_owns_module;

namespace {

// The owner's module. For the main interpreter the holder keeps a reference for the life of the
// process. For a sub-interpreter it only points at the module, which that interpreter keeps
// alive itself (sys.modules, and CPython's per-interpreter index of single-phase modules), so
// that the module can die with the interpreter, or outlive it in an uncollected cycle.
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
        // The name appended is the type's __name__, "PriorityQueue"; the message calls it so.
        throw InternalFailure("could not append __name__ to __all__: " +
                              take_call_failure().normalized().describe());
    }
    checked_status(run_python(PyObject_SetAttr, module, name.get(), type));
}

// After a failed initialisation that made the calling interpreter the owner: what it made is
// released and the next import, here or in another interpreter, starts afresh. No queue of the
// type can exist yet. Runs once the failure is set, which may need the owner's NativePanic class.
void give_up_failed_claim() {
    release_queue_type();
    release_panic_type();
    give_up_ownership();
}

// The end of a sub-interpreter that owns the module, run by its atexit hook, or else as its own
// dictionary is cleared: the module may survive the interpreter in a cycle and never reach
// module_free(). Its queues may still be used by finalisers while the interpreter ends, so
// their type is retired, not released.
void end_ownership_with_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 || id == kMainInterpreterId || !this_interpreter_owns_module()) return;
    retire_queue_type();
    release_panic_type();
    g_module_object.store(nullptr, std::memory_order_release);
    give_up_ownership_as_interpreter_ends(id);
}

PyObject* interpreter_ends(PyObject* /* module */, PyObject* /* always null */) {
    return guard_object([] {
        end_ownership_with_interpreter();
        return OwnedRef::share(Py_None);
    });
}

PyMethodDef kInterpreterEndsDef = {"_velmora_native_interpreter_ends", interpreter_ends,
                                   METH_NOARGS, nullptr};

// The capsule's destructor: the interpreter's own dictionary is being cleared, late in its end.
void interpreter_dict_cleared(PyObject* /* capsule */) {
    guard_dealloc(end_ownership_with_interpreter);
}

constexpr const char* kEndsKey = "velmora_native.interpreter_ends";

// Keeps a capsule in the calling interpreter's own dictionary, which no Python code reaches and
// which CPython clears as it clears the interpreter, late in its end: the capsule's destructor
// then ends the ownership if the atexit hook did not. The hook may never run: registered while
// atexit already runs (a first import from an atexit callback), or removed (atexit._clear()).
// An interpreter that claims the module again keeps the capsule it has: replacing it would run
// its destructor, which would end the new claim.
void keep_interpreter_end_capsule() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (dict == nullptr) throw Failure::out_of_memory();  // the dictionary could not be made
    OwnedRef key = checked(run_python(PyUnicode_FromString, kEndsKey));
    if (PyDict_GetItemWithError(dict, key.get()) != nullptr) return;
    if (PyErr_Occurred() != nullptr) throw take_call_failure();
    OwnedRef capsule =
        checked(run_python(PyCapsule_New, &kModuleDef, kEndsKey, interpreter_dict_cleared));
    checked_status(run_python(PyDict_SetItem, dict, key.get(), capsule.get()));
}

// Registers end_ownership_with_interpreter() with the calling interpreter's atexit module,
// whose callbacks a sub-interpreter runs first thing when it ends, and keeps the capsule that
// runs it as a last resort.
void register_interpreter_end() {
    keep_interpreter_end_capsule();
    OwnedRef hook = checked(run_python(PyCFunction_NewEx, &kInterpreterEndsDef, nullptr, nullptr));
    OwnedRef atexit = checked(run_python(PyImport_ImportModule, "atexit"));
    OwnedRef name = checked(run_python(PyUnicode_FromString, "register"));
    checked(run_python(PyObject_CallMethodObjArgs, atexit.get(), name.get(), hook.get(),
                       static_cast<PyObject*>(nullptr)));
}

// Claims the module for the calling interpreter, or throws ImportError when another one owns it.
Claim claim_module() {
    const Claim claim = claim_module_for_this_interpreter();
    if (claim.owner == -1) throw take_call_failure();
    if (claim.refused) {
        throw Failure::described(PyExc_ImportError,
                                 "velmora_native does not support sub-interpreters: it is already "
                                 "initialised in another interpreter of this process");
    }
    return claim;
}

// `claimed` is set once this call has made the calling interpreter the owner.
OwnedRef initialise_module(bool& claimed) {
    const Claim claim = claim_module();
    if (PyObject* existing = g_module_object.load(std::memory_order_acquire))
        return OwnedRef::share(existing);
    claimed = claim.fresh;
    OwnedRef module = checked(run_python(PyModule_Create2, &kModuleDef, PYTHON_ABI_VERSION));
#ifdef Py_GIL_DISABLED
    // Without this mark, a free-threaded interpreter turns its GIL on for the rest of the
    // process when the import returns. Every record the module keeps between calls is atomic
    // or per-thread, and each queue keeps its own lock (docs/design.md, "Without the GIL").
    checked_status(PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED));
#endif
    run_module_body(module.get());
    if (claim.owner != kMainInterpreterId && claim.fresh) register_interpreter_end();
    PyObject* expected = nullptr;
    if (!g_module_object.compare_exchange_strong(expected, module.get(),
                                                 std::memory_order_acq_rel)) {
        return OwnedRef::share(
            expected);  // the new module dies here, unheld: module_free ignores it
    }
    // The main interpreter's holder keeps this reference for the life of the process.
    if (claim.owner == kMainInterpreterId) return OwnedRef::share(module.release());
    return module;
}

// A module that dies while its interpreter still owns the module: CPython refused it after the
// initialisation function ran (an isolated sub-interpreter on 3.12), or the interpreter ends
// without having run its atexit hook. What it made is released there and then (its queue type
// retired instead, once a queue of it was made: that queue may outlive the module). The main
// interpreter's module never dies (its holder keeps it), and a module that lost the race to the
// holder, or whose ownership has ended, dies while another one or none is held.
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
}  // namespace velmora::surface

PyMODINIT_FUNC PyInit_velmora_native() {
    using namespace velmora::surface;
    bool claimed = false;
    PyObject* module = guard_object([&] { return initialise_module(claimed); });
    // A failed initialisation gives up the ownership it claimed before its failure returns.
    if (module == nullptr && claimed) guard_dealloc(give_up_failed_claim);
    return module;
}
