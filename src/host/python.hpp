// The one include of the interpreter's headers. With a GIL, the stable ABI of CPython 3.10, so
// one binary serves every CPython from 3.10 on. A free-threaded interpreter (its pyconfig.h
// defines Py_GIL_DISABLED) has no stable ABI: there the module is built on the API of that one
// version.
#pragma once

#include <pyconfig.h>

#if !defined(Py_GIL_DISABLED) && !defined(Py_LIMITED_API)
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmora::host {

// Whether the interpreter runs Python threads in parallel. There, holding the thread's
// interpreter state (being "attached") stops no other thread, so a call need not give it up
// unless it waits or works for long; with a GIL, holding it stops every other Python thread.
#ifdef Py_GIL_DISABLED
inline constexpr bool kFreeThreaded = true;
#else
inline constexpr bool kFreeThreaded = false;
#endif

}  // namespace velmora::host
