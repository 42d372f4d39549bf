// What the store needs of the interpreter (its Host, see entry_store.hpp): the lock hand-off, and
// releasing an item.
#pragma once

#include "lib/gil.hpp"
#include "lib/owned_ref.hpp"

namespace velmora::lib {

struct PythonHost {
    using Unlocked = GilReleased;
    // Not noexcept: the item's finaliser may run, and may end the thread.
    static void drop(void* item) { release_reference(static_cast<PyObject*>(item)); }
};

}  // namespace velmora::lib
