#!/usr/bin/env bash
# The release wheels, built, repaired and checked by tools/build_wheels.py into wheelhouse/,
# with Debian's own /usr/bin/python3 as a user of the distribution runs the tool: its tools
# environment then starts with Debian's pip, older than PyPI's. .ci/run then tests the repaired
# x86_64 wheel with the README's test command, and step 46 the aarch64 one.
#
# Needs from the system: g++ g++-aarch64-linux-gnu python3-dev python3-venv, and the arm64
# architecture known to apt for the arm64 CPython headers (dpkg --add-architecture arm64,
# then apt-get update); the .debs themselves are fetched with apt-get download.
set -euo pipefail
cd "$(dirname "$0")/.."

system_python=/usr/bin/python3
[ -x "${system_python}" ] || { echo "${system_python} is missing (Debian's python3)"; exit 1; }
echo "   with ${system_python} ($("${system_python}" -V))"
"${system_python}" tools/build_wheels.py
