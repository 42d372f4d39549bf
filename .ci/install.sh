#!/usr/bin/env bash
# Everything the CI steps need from the system, installed once, before any of them runs: the
# compiler and build tools for the module and the native tests, GoogleTest, nm, setarch,
# valgrind, clang with libc++, the aarch64 cross compiler and qemu's user-mode emulator, the
# Windows cross compiler (mingw-w64), Wine and osslsigncode for the Windows suite, and Debian's
# own Python with its headers and venv module (the quick-start step runs on it). The arm64
# architecture is made known to apt, so that the aarch64 steps can download Debian's arm64
# CPython and unpack it into a folder of their own; of arm64, only the headers and libraries that
# the cross-built free-threaded arm64 CPython links are installed (Debian's multiarch :arm64
# packages, beside the build machine's own). The Python tools come from PyPI, each into a virtual
# environment of the step that uses it. The headers of OpenSSL, libffi and zlib are for the
# free-threaded CPythons that CI builds from source.
set -euo pipefail

PACKAGES=(
    g++ make cmake          # the module, the native tests, the embedded failure-path program
    libgtest-dev            # the native store tests
    util-linux              # setarch, for ThreadSanitizer
    binutils                # nm, for the exported-symbol test
    valgrind                # memcheck over the smoke run
    python3 python3-dev python3-venv
    clang-16 libc++-16-dev libc++abi-16-dev   # the other compilers' builds
    g++-aarch64-linux-gnu qemu-user-static    # the aarch64 wheel and its suite under emulation
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64   # the Windows wheel (zig, for macOS's, is from PyPI)
    python3.11-dbg debootstrap   # the debug-build and Debian sid runs (tools/test_sid.py)
    libssl-dev libffi-dev zlib1g-dev   # the free-threaded CPythons built from source (pip, ctypes)
    gcc-aarch64-linux-gnu libssl-dev:arm64 libffi-dev:arm64 zlib1g-dev:arm64   # and its arm64 one
    musl musl-dev musl-tools linux-libc-dev   # the musl CPython built from source, its loader
    wine64 osslsigncode openssl   # the Windows suite under Wine, on a signature-checked CPython
)

if ! command -v apt-get >/dev/null; then
    echo "no apt-get here: install these yourself if a step misses them: ${PACKAGES[*]}"
    exit 0
fi
SUDO=()
if [ "$(id -u)" != 0 ]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# Another apt or dpkg run on the machine holds its locks for a while: wait for it, then retry.
apt() {
    local attempt
    for attempt in 1 2 3 4 5; do
        "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=300 -qq "$@" && return 0
        echo "apt-get $1 failed (attempt ${attempt} of 5); retrying" >&2
        sleep 20
    done
    return 1
}

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${SUDO[@]}" dpkg --add-architecture arm64
fi
apt update
apt install -y "${PACKAGES[@]}" >/dev/null
echo "installed: ${PACKAGES[*]}"
