// The PriorityQueue type: its instance record and the type access used by the module body.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/python.hpp"
#include "store/entry_store.hpp"

namespace velmora::surface {

struct PriorityQueueObject {
    PyObject_HEAD store::EntryStore store;
    // push and pop calls currently inside this instance; changed only atomically, since the
    // store operations give up the interpreter lock and several calls can be inside at once.
    std::atomic<std::uint64_t> borrow_count;
};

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
