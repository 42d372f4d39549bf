#!/usr/bin/env bash
# The release wheels, built, repaired and checked by tools/build_wheels.py into wheelhouse/,
# with Debian's own /usr/bin/python3 as a user of the distribution runs the tool: its tools
# environment then starts with Debian's pip, older than PyPI's. .ci/run then tests the repaired
# x86_64 wheels (cp310-abi3 and the free-threaded cp314-cp314t) with the README's test command,
# and the steps 46 the aarch64 ones. The Windows and macOS wheels are cross-built and checked here
# too (the macOS ones are never run on this machine).
#
# Needs from the system: g++ g++-aarch64-linux-gnu g++-mingw-w64-x86-64-posix python3-dev
# python3-venv, and the arm64 architecture known to apt for the arm64 CPython headers
# (dpkg --add-architecture arm64, then apt-get update); the .debs themselves are fetched with
# apt-get download. The arm64 3.14t also needs gcc-aarch64-linux-gnu and libssl-dev:arm64
# libffi-dev:arm64 zlib1g-dev:arm64. zig comes from PyPI into the tools' environment.
set -euo pipefail
cd "$(dirname "$0")/.."

system_python=/usr/bin/python3
[ -x "${system_python}" ] || { echo "${system_python} is missing (Debian's python3)"; exit 1; }
echo "   with ${system_python} ($("${system_python}" -V))"
# --free-threaded: also the cp314-cp314t wheels, built by the 3.14t that tools/cpython_builds.py
# makes from the CPython source beside the checkout (cached; about 5 minutes on 2 cores when not),
# the aarch64 one against the arm64 3.14t that it cross-builds (about 3 more minutes).
"${system_python}" tools/build_wheels.py --free-threaded
