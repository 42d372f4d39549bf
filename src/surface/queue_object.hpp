// The PriorityQueue instance record: the object header, the queue's store and its borrow
// counter. Only the files that reach into an instance include it, so that a change to the store
// recompiles them alone.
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

}  // namespace velmora::surface
