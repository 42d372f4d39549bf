// How a thread that the C library ends looks to the module's catch handlers; the one place that
// knows the C++ runtime's name for it. pthread_exit, which the interpreter calls to end a daemon
// thread at exit, ends the thread with a forced unwind: an exception that runs every cleanup on
// its way up and that no handler may stop. Handlers for a named type never match it. The
// runtimes differ over `catch (...)`:
//
// - libstdc++ hands it to `catch (...)`, and to `catch (abi::__forced_unwind&)` before that; the
//   handler must rethrow it (one that finishes instead ends the process), and the rethrow resumes
//   the unwind.
// - libc++ (libc++abi) hands it to `catch (...)` as a foreign exception, but there the rethrow
//   starts a new search for a handler, finds none, and ends the process, as finishing the
//   handler does. The sound thing is not to catch it at all: so under libc++ the module has no
//   `catch (...)` on any path a forced unwind can take, only handlers for the types it throws
//   and for std::exception. Any other exception then leaves the entry function, which ends the
//   process; the module throws none.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>

// `catch (...)` may be used, behind a `catch (ForcedUnwind&)` handler that rethrows.
#define VELMORA_CATCH_ALL_IS_SAFE 1

namespace velmora::lib {
using ForcedUnwind = abi::__forced_unwind;
}  // namespace velmora::lib
#else
#define VELMORA_CATCH_ALL_IS_SAFE 0
#endif
