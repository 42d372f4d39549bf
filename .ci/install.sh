#!/usr/bin/env bash
# Everything the CI steps need from the system, installed once, before any of them runs: the
# compiler and build tools for the module and the native tests, GoogleTest, nm, setarch,
# valgrind, and Debian's own Python with its headers and venv module (the quick-start step
# runs on it). The Python tools come from PyPI, each into a virtual environment of the step
# that uses it.
set -euo pipefail

PACKAGES=(
    g++ make cmake          # the module, the native tests, the embedded failure-path program
    libgtest-dev            # the native store tests
    util-linux              # setarch, for ThreadSanitizer
    binutils                # nm, for the exported-symbol test
    valgrind                # memcheck over the smoke run
    python3 python3-dev python3-venv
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

apt update
apt install -y "${PACKAGES[@]}" >/dev/null
echo "installed: ${PACKAGES[*]}"
