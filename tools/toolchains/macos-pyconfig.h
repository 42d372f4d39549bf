/* pyconfig.h for building an extension module for a 64-bit macOS CPython (arm64 or x86_64) on
 * another system, where CPython's configure cannot run for the target. It holds only what the
 * headers of the limited API read, with macOS's values for both architectures; what differs
 * between them (the sizes of long double and max_align_t, say) Include/pymacconfig.h sets from
 * the compiler's own macros, as it does for a universal build on a Mac. */
#ifndef Py_PYCONFIG_H
#define Py_PYCONFIG_H

/* The macOS interfaces beside POSIX's, as CPython's own macOS build asks for them. */
#define _DARWIN_C_SOURCE 1

#define HAVE_FORK 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_UNISTD_H 1
#define HAVE_WCHAR_H 1
#define WITH_DOC_STRINGS 1

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_PID_T 4
#define SIZEOF_OFF_T 8
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 4

#endif /* Py_PYCONFIG_H */
