# Cross-building for 64-bit Windows with Debian's mingw-w64 g++ (its POSIX threads variant, which
# the C++ standard library's threads and atomic waits need). The CPython headers and the import
# library of python3.dll come from tools/cross_python.py, named by Python_INCLUDE_DIR and
# Python_SABI_LIBRARY.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
# Found here, on PATH, before cross-search.cmake leaves the build machine's PATH out.
find_program(VELMORA_MINGW_CXX x86_64-w64-mingw32-g++-posix REQUIRED)
set(CMAKE_CXX_COMPILER "${VELMORA_MINGW_CXX}")

# The C and C++ runtimes (libgcc, libstdc++, winpthreads) linked into the module itself, so that
# it needs no DLL beyond Windows' own and python3.dll: a user's machine has no mingw runtime.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/cross-search.cmake")
