# Cross-building for 64-bit ARM Linux with Debian's aarch64-linux-gnu g++. The C and C++
# runtimes come from the cross toolchain; only the CPython headers come from the target root,
# a folder unpacked from Debian's arm64 packages and named by VELMORA_TARGET_ROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's pyconfig.h includes <aarch64-linux-gnu/python3.11/pyconfig.h>; searched after the
# cross toolchain's own headers, so that the target root adds only what the toolchain lacks.
set(CMAKE_CXX_FLAGS_INIT "-idirafter $ENV{VELMORA_TARGET_ROOT}/usr/include")

set(CMAKE_FIND_ROOT_PATH "$ENV{VELMORA_TARGET_ROOT}")
# Programs (the build's own Python, say) are the build machine's; headers and libraries the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
