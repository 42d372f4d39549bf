# How a build for another system searches, included by its toolchain file: programs are the
# build machine's, headers and libraries the target's, and nothing is looked up on the build
# machine's PATH or in its system folders. There find_package(Python) would take the building
# interpreter's python3-config, and the Linux libraries it names (-ldl) into the module's link;
# the target's CPython is named outright (Python_ROOT_DIR, Python_INCLUDE_DIR).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH OFF)
set(CMAKE_FIND_USE_CMAKE_SYSTEM_PATH OFF)
