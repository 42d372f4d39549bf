# CMake's rules for a macOS module, as zig's linker takes them (tools/toolchains/zig-macos.cmake).
set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS "-shared")
