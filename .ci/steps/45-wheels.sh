#!/usr/bin/env bash
# The release wheels: both built, repaired and checked by tools/build_wheels.py into wheelhouse/,
# then the whole suite against the repaired x86_64 wheel on every supported CPython. Step 46
# tests the aarch64 wheel left in wheelhouse/ here.
#
# Needs from the system: g++ g++-aarch64-linux-gnu python3-dev python3-venv, and the arm64
# architecture known to apt for the arm64 CPython headers (dpkg --add-architecture arm64,
# then apt-get update); the .debs themselves are fetched with apt-get download.
set -euo pipefail
cd "$(dirname "$0")/../.."

python3 tools/build_wheels.py
shopt -s nullglob
wheels=(wheelhouse/velmora_native-*_x86_64.whl)
[ "${#wheels[@]}" = 1 ] || { echo "expected one repaired x86_64 wheel, found: ${wheels[*]}"; exit 1; }
python3 tools/test_all.py --require 3.10,3.11,3.12,3.13 --wheel "${wheels[0]}"
