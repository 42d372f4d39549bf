// The NativePanic class, made once per owning interpreter: the main interpreter's is never
// released, and it outlives every exception made from it; a sub-interpreter's goes when its
// ownership ends.
#include "lib/native_panic.hpp"

#include <atomic>

#include "entry_store/internal_failure.hpp"
#include "lib/exception.hpp"
#include "lib/interpreter_owner.hpp"

namespace velmora::lib {
namespace {

constexpr const char* kPanicName = "native_runtime.NativePanic";
constexpr const char* kPanicDoc =
    "\n"
    "Raised when native code called from Python fails irrecoverably.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "normally propagates all the way up the stack and makes the interpreter exit.\n";

std::atomic<PyObject*> g_panic_type{nullptr};

}  // namespace

PyObject* panic_type() {
    // The owner's class, to the owner only: an interpreter whose ownership has ended may still
    // run finalisers that fail here while another one owns the module.
    PyObject* existing = g_panic_type.load(std::memory_order_acquire);
    if (existing != nullptr && this_interpreter_owns_module()) [[likely]]
        return existing;
    PyObject* made_class =
        run_python(PyErr_NewExceptionWithDoc, kPanicName, kPanicDoc, PyExc_BaseException, nullptr);
    if (made_class == nullptr) {
        throw store::InternalFailure("Failed to initialize new exception type.: " +
                                     describe(take_exception()));
    }
    // Only the module's owner keeps its class; an interpreter whose module has already died
    // (finalisers run while it ends) leaves its class to itself.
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

}  // namespace velmora::lib
