// Which interpreter the module belongs to. The module object, the PriorityQueue type and the
// NativePanic class are made in one interpreter and are that interpreter's objects, so one
// interpreter at a time owns the module and every other one is refused. The main interpreter,
// once it owns the module, keeps it for the life of the process. A sub-interpreter owns it only
// while the module object it made lives: when that module dies (the interpreter is finalised,
// or CPython refuses the import after the initialisation function ran), module.cpp releases
// what was made there and gives the ownership up, so that the next interpreter to import the
// module starts afresh.
#pragma once

#include <cstdint>

#include "lib/host/python.hpp"

namespace velmora::lib {

// CPython numbers its interpreters from 0, the main interpreter, and never reuses a number.
inline constexpr std::int64_t kMainInterpreterId = 0;

// Makes the calling interpreter the owner when there is none, and returns the owner's
// identifier. Called with the GIL held. Throws ImportError when another interpreter owns the
// module, or what PyInterpreterState_GetID raised.
std::int64_t claim_module_for_this_interpreter();

// Whether the calling interpreter owns the module. Called with the GIL held. Not noexcept:
// clearing the exception of a failed lookup releases it, which may run a finaliser.
bool this_interpreter_owns_module();

// Ends the ownership of a sub-interpreter whose module died; the next claim, from any
// interpreter, succeeds. Called once everything made in that interpreter has been released.
void give_up_ownership() noexcept;

}  // namespace velmora::lib
