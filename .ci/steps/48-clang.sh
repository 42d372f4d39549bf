#!/usr/bin/env bash
# The other compilers: clang with libstdc++ (the wheel, the whole suite on one interpreter,
# the native store tests), then clang with libc++ (the module and the store build and link,
# and the module passes the smoke run).
#
# Needs from the system: clang-16 libc++-16-dev libc++abi-16-dev libgtest-dev binutils
# python3-dev python3-venv.
set -euo pipefail
cd "$(dirname "$0")/../.."

python3 tools/check_compilers.py libstdc++
python3 tools/check_compilers.py libc++
