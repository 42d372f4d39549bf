#!/usr/bin/env bash
# The portable platform layer (src/platform/os_portable.cpp, the C++ standard library alone),
# which no system's build uses by default: the wheel built with it and the whole suite run on it
# on one CPython (the layer is what differs; the interpreters' range is the release wheel's to
# cover), then the native store tests built with it. VELMORA_TEST_PLATFORM tells the failure
# report tests that there is no thread name, system thread id or backtrace to expect.
#
# Needs from the system: g++ cmake libgtest-dev python3-venv.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build/portable-platform
rm -rf "${out}/wheel"
mkdir -p "${out}/wheel"
# Built by the release tools' environment (tools/tools_venv.py, made by .ci/wheels.sh), as the
# other wheels are.
python3 - "${out}/wheel" <<'PY'
import subprocess, sys
sys.path.insert(0, "tools")
import project_wheel, tools_venv

tools_venv.ensure()
setting = "cmake.define.VELMORA_NATIVE_PLATFORM=portable"
subprocess.run(project_wheel.pip_wheel(tools_venv.python(), sys.argv[1], [setting]), check=True)
PY
wheels=("${out}"/wheel/velmora_native-*.whl)
# The layer really is the portable one: only it writes this line.
python3 - "${wheels[0]}" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as wheel:
    (module,) = [n for n in wheel.namelist() if n.startswith("velmora_native.") and "/" not in n]
    if b"  (no backtrace on this system)\n" not in wheel.read(module):
        sys.exit(f"{sys.argv[1]}: {module} was not built with the portable platform layer")
PY
VELMORA_TEST_PLATFORM=portable python3 tools/test_all.py --python 3.11 --require 3.11 \
    --wheel "${wheels[0]}"

cmake -S . -B "${out}/native" -DVELMORA_NATIVE_MODULE=OFF -DVELMORA_NATIVE_TESTS=ON \
    -DVELMORA_NATIVE_PLATFORM=portable -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "${out}/native" -j"$(nproc)" >/dev/null
VELMORA_STRESS_OPS=1000000 ctest --test-dir "${out}/native" --output-on-failure -j"$(nproc)"
