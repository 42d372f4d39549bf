// The NativePanic class: how an internal failure of the module reaches Python code.
#pragma once

#include "lib/python.hpp"

namespace velmora::lib {

// The NativePanic class, made on first need and kept while the interpreter that owns the module
// does (for the main interpreter, the life of the process). Returns a borrowed reference.
// Throws InternalFailure when the class cannot be made.
PyObject* panic_type();

// Drops the holder's reference to the NativePanic class, so that the next owner of the module
// makes its own. Called with the GIL held, in the interpreter that made the class, when its
// module has died.
void release_panic_type();

}  // namespace velmora::lib
