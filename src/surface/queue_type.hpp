// The PriorityQueue type: the access to the type object used by the module body. The instance
// record is surface/queue_object.hpp.
#pragma once

#include "host/python.hpp"

namespace velmora::surface {

// The PriorityQueue type object, made on first need by the module body and kept while the
// interpreter that owns the module does (for the main interpreter, the life of the process).
// Returns a borrowed reference. Throws Failure (RuntimeError with the cause) when it cannot be
// made; the next call tries again.
PyTypeObject* queue_type();

// Drops the holder's reference to the type, so that the next owner of the module makes its own.
// Called with the GIL held, in the interpreter that made the type: when no queue of it can
// exist (its initialisation failed, or CPython refused the module it made), or when its module
// dies without the interpreter's end having retired the type. A type of which a queue was made
// is retired instead (retire_queue_type()): deallocation frees a queue's store only while its
// type is recorded, and any other instance as a foreign one.
void release_queue_type();

// Ends the type's time as the current one while its queues may live on: the next owner makes its
// own, and push and pop still accept this one's queues, whose finalisers may run while its
// interpreter ends. Called with the GIL held when the sub-interpreter that made it ends.
void retire_queue_type() noexcept;

}  // namespace velmora::surface
