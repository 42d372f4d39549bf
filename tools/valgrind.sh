#!/usr/bin/env bash
# valgrind memcheck over tools/smoke.py with the module installed from a fresh wheel (with
# debug information). Fails on any invalid read, write or free anywhere in the process, on any
# other memory error (use of uninitialised memory, say) whose stack or origin passes through
# the module, and on any definitely lost block whose allocation stack passes through the
# module. What is left, the interpreter's own uninitialised reads (its random seeding) and the
# blocks it never frees at exit, is counted and shown, not failed.
#
#   tools/valgrind.sh            # PYTHON selects the interpreter (default python3)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-python3}"
dir="${ROOT}/build/valgrind$("${python}" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
mkdir -p "${dir}"
rm -rf "${dir}/wheel"
"${python}" -m venv "${dir}/venv"
"${dir}/venv/bin/python" -m pip wheel --quiet --disable-pip-version-check --no-deps -w "${dir}/wheel" \
    --config-settings=cmake.build-type=RelWithDebInfo --config-settings=build-dir="${dir}/cmake" \
    "${ROOT}" 2>&1 | grep -v "is ignored: it is neither" || true
"${dir}/venv/bin/python" -m pip install --quiet --disable-pip-version-check --force-reinstall \
    "$(ls "${dir}"/wheel/velmora_native-*.whl)" 2>&1 | grep -v "is ignored: it is neither" || true

xml="${dir}/memcheck.xml"
# PYTHONMALLOC=malloc: every object goes through the allocator that valgrind watches.
PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --track-origins=yes --num-callers=50 --xml=yes --xml-file="${xml}" \
    "${dir}/venv/bin/python" "${ROOT}/tools/smoke.py"

"${python}" - "${xml}" <<'PY'
import sys
import xml.etree.ElementTree as ET

errors = ET.parse(sys.argv[1]).getroot().findall("error")
def objects(error):
    return [frame.findtext("obj") or "" for frame in error.iter("frame")]

def ours(error):
    return any("velmora_native" in obj for obj in objects(error))

memory = [e for e in errors if not e.findtext("kind").startswith("Leak_")]
fatal = [e for e in memory if e.findtext("kind").startswith(("Invalid", "Mismatched", "Overlap")) or ours(e)]
lost = [e for e in errors if e.findtext("kind") == "Leak_DefinitelyLost"]
lost_ours = [e for e in lost if ours(e)]
for error in fatal + lost_ours:
    print(error.findtext("kind"), error.findtext("what") or error.find("xwhat").findtext("text"))
    for frame in list(error.iter("frame"))[:12]:
        print("   ", frame.findtext("fn"), frame.findtext("obj"), frame.findtext("file"), frame.findtext("line"))
print(f"valgrind: {len(fatal)} memory errors and {len(lost_ours)} definitely lost blocks from the module; "
      f"the interpreter's own: {len(memory) - len(fatal)} uninitialised reads, {len(lost) - len(lost_ours)} lost blocks")
sys.exit(1 if fatal or lost_ours else 0)
PY
