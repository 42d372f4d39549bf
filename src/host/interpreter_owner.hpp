// Which interpreter the module belongs to. The module object, the PriorityQueue type and the
// NativePanic class are made in one interpreter and are that interpreter's objects, so one
// interpreter at a time owns the module and every other one is refused. The main interpreter,
// once it owns the module, keeps it for the life of the process. A sub-interpreter owns it only
// while it lives: module.cpp gives the ownership up when the interpreter ends (an atexit hook,
// which runs even when the module survives in an uncollected cycle), when CPython refuses the
// module after the initialisation function ran, or when that function fails, so that the next
// interpreter to import the module starts afresh.
#pragma once

#include <cstdint>

#include "host/python.hpp"

namespace velmora::host {

// CPython numbers its interpreters from 0, the main interpreter, and never reuses a number.
inline constexpr std::int64_t kMainInterpreterId = 0;

struct Claim {
    std::int64_t owner;  // the calling interpreter's identifier; -1 when it could not be had
    bool fresh;          // whether this call made it the owner
    bool refused;        // another interpreter owns the module, or the caller's ownership
                         // ended as it was ending
};

// Makes the calling interpreter the owner when there is none. Called with the GIL held. A
// refused claim, and one whose identifier could not be had (its exception is then pending), are
// the caller's to raise.
Claim claim_module_for_this_interpreter();

// Whether the calling interpreter owns the module. Called with the GIL held. Not noexcept:
// clearing the exception of a failed lookup releases it, which may run a finaliser.
bool this_interpreter_owns_module();

// Ends the ownership of a sub-interpreter; the next claim, from any interpreter, succeeds.
// Called once everything made in that interpreter has been released or retired.
void give_up_ownership() noexcept;

// The same for the sub-interpreter `id` that is ending, which may not claim the module again.
void give_up_ownership_as_interpreter_ends(std::int64_t id) noexcept;

}  // namespace velmora::host
