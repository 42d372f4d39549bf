# Cross-building for macOS with zig's clang from PyPI (the ziglang package), from the
# environment: VELMORA_ZIG names the zig binary, VELMORA_MACOS_TARGET zig's target, the
# architecture and the oldest macOS release, which becomes the module's minimum version
# (aarch64-macos.11.0, x86_64-macos.10.13; a target without a version means the newest
# release). zig brings the macOS headers and libSystem's stub, and links its own libc++ into the
# module, so no SDK is needed; the CPython headers come from tools/cross_python.py
# (Python_INCLUDE_DIR), and the interpreter's symbols stay undefined until the module is loaded,
# as for every macOS module.
if(NOT DEFINED ENV{VELMORA_ZIG} OR NOT DEFINED ENV{VELMORA_MACOS_TARGET})
    message(FATAL_ERROR "set VELMORA_ZIG and VELMORA_MACOS_TARGET (tools/build_wheels.py does)")
endif()
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_CXX_COMPILER "$ENV{VELMORA_ZIG}" c++ -target "$ENV{VELMORA_MACOS_TARGET}")
# The minimum version and the architecture are the target's: CMake's own flags for them (and its
# search for an SDK with xcrun) are left out.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
# Loaded after CMake's Darwin rules: zig's linker writes a file of zeros for -bundle, the kind of
# module CMake asks Apple's linker for, and makes a working one with -shared.
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX "${CMAKE_CURRENT_LIST_DIR}/zig-macos-rules.cmake")

include("${CMAKE_CURRENT_LIST_DIR}/cross-search.cmake")
