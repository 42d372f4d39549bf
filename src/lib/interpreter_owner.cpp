// The owner record: the identifier of the interpreter that owns the module, or -1 for none.
#include "lib/interpreter_owner.hpp"

#include <atomic>

#include "lib/failure/failure.hpp"

namespace velmora::lib {
namespace {

// Changed only by compare-and-swap (of several interpreters the first one wins) and by
// give_up_ownership(), whose store publishes the released holders to the next claim.
std::atomic<std::int64_t> g_owner_interpreter{-1};

}  // namespace

std::int64_t claim_module_for_this_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw take_call_failure();
    std::int64_t owner = -1;
    if (g_owner_interpreter.compare_exchange_strong(owner, id) || owner == id) return id;
    throw Failure::described(PyExc_ImportError,
                             "velmora_native does not support sub-interpreters: it is already "
                             "initialised in another interpreter of this process");
}

bool this_interpreter_owns_module() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        run_python(PyErr_Clear);
        return false;
    }
    return g_owner_interpreter.load() == id;
}

void give_up_ownership() noexcept { g_owner_interpreter.store(-1); }

}  // namespace velmora::lib
