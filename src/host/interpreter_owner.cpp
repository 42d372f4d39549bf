// The owner record: the identifier of the interpreter that owns the module, or -1 for none.
#include "host/interpreter_owner.hpp"

#include <atomic>

#include "host/thread_end.hpp"

namespace velmora::host {
namespace {

// Changed only by compare-and-swap (of several interpreters the first one wins) and by
// give_up_ownership(), whose store publishes the released holders to the next claim.
std::atomic<std::int64_t> g_owner_interpreter{-1};
// The sub-interpreter whose ownership ended last because it was ending: a finaliser of its own
// that imports the module again must not make it the owner of a module nobody would free.
std::atomic<std::int64_t> g_ended_interpreter{-1};

}  // namespace

Claim claim_module_for_this_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return {id, false, false};
    std::int64_t owner = -1;
    if (id != g_ended_interpreter.load()) {
        if (g_owner_interpreter.compare_exchange_strong(owner, id)) return {id, true, false};
        if (owner == id) return {id, false, false};
    }
    return {id, false, true};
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

void give_up_ownership_as_interpreter_ends(std::int64_t id) noexcept {
    g_ended_interpreter.store(id);
    give_up_ownership();
}

}  // namespace velmora::host
