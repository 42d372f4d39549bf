// The NativePanic class: how an internal failure of the module reaches Python code.
#pragma once

#include "lib/python.hpp"

namespace velmora::lib {

// The NativePanic class, made on first need and kept for the life of the process. Returns a
// borrowed reference. Throws InternalFailure when the class cannot be made.
PyObject* panic_type();

}  // namespace velmora::lib
