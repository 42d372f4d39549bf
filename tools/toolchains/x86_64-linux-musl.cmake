# Building for x86_64 Linux with the musl C library (Alpine and the other musllinux systems)
# with zig's clang, from PyPI's ziglang: no distribution here packages a C++ library for musl,
# and zig brings musl's headers and libc++ for it. libc++, libc++abi and libunwind are linked
# in statically, so the module needs musl's C library alone. VELMORA_ZIG names the zig binary;
# the CPython headers, a musl build's own, come as Python_INCLUDE_DIR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER "$ENV{VELMORA_ZIG}" c++ -target x86_64-linux-musl)

# zig links against a C library named libc.so; the musl systems name theirs
# libc.musl-x86_64.so.1, and so must the module's dependency for the wheel repair to know it
# as musl's. musl's loader takes either name as itself. So the link of the module is followed
# by renaming the dependency.
find_program(VELMORA_PATCHELF patchelf REQUIRED)
set(CMAKE_CXX_CREATE_SHARED_MODULE
    "<CMAKE_CXX_COMPILER> <CMAKE_SHARED_MODULE_CXX_FLAGS> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> <CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS> -o <TARGET> <OBJECTS> <LINK_LIBRARIES>"
    "${VELMORA_PATCHELF} --replace-needed libc.so libc.musl-x86_64.so.1 <TARGET>")
