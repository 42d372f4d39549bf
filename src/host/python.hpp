// The one include of the interpreter's headers: the stable ABI of CPython 3.10, so one binary
// serves every CPython from 3.10 on.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
