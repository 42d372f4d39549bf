#!/usr/bin/env bash
# The package as users get it: the installed version, the type stubs against the installed
# module, the examples under mypy --strict and pyright's strict mode, and an sdist that builds,
# installs and passes the tests in a clean virtual environment. The release wheels' tags,
# contents, stable-ABI symbols and manylinux policy are checked by tools/build_wheels.py, which
# .ci/wheels.sh runs before any step; the exported symbol by tests/test_exports.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

PYTHON=${PYTHON:-python3}
# pip, quiet but for failures: this machine's pip configuration names index folders that may be
# absent, and pip warns about each one.
pip_quiet() { "$@" --quiet --disable-pip-version-check 2>&1 | { grep -v "^WARNING: Location 'file:" || true; }; }
WORK=$(mktemp -d -t velmora-package-XXXXXX)
trap 'rm -rf "$WORK" build/package-check' EXIT
OUT=$WORK/dist
VERSION=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)
[ -n "$VERSION" ] || { echo "no version in pyproject.toml"; exit 1; }

echo "-- tools"
"$PYTHON" -m venv "$WORK/tools"
TOOLS=$WORK/tools/bin
pip_quiet "$TOOLS/python" -m pip install build mypy basedpyright

echo "-- building the wheel and the sdist"
# A link out of the checkout inside build/, as the arm64 and sid roots there have many: the
# backend must leave that folder unwalked, or it wanders over the whole machine and never ends.
# The time limits turn such a walk into a failure with the build's log.
mkdir -p build/package-check
ln -sfn / build/package-check/machine-root
timeout 900 "$TOOLS/python" -m build --wheel --outdir "$OUT" . >"$WORK/build-wheel.log" 2>&1 \
    || { cat "$WORK/build-wheel.log"; echo "the wheel build failed or outlasted 900 s"; exit 1; }
timeout 600 "$TOOLS/python" -m build --sdist --outdir "$OUT" . >"$WORK/build-sdist.log" 2>&1 \
    || { cat "$WORK/build-sdist.log"; echo "the sdist build failed or outlasted 600 s"; exit 1; }
WHEEL=$(ls "$OUT"/velmora_native-*.whl)
SDIST=$(ls "$OUT"/velmora_native-*.tar.gz)
echo "   $(basename "$WHEEL")"
echo "   $(basename "$SDIST")"

echo "-- installed module: version, stubs, typing"
pip_quiet "$TOOLS/python" -m pip install "$WHEEL"
(cd "$WORK" && "$TOOLS/python" -c "
import importlib.metadata, sys, velmora_native
assert importlib.metadata.version('velmora_native') == sys.argv[1], importlib.metadata.version('velmora_native')
assert not hasattr(velmora_native, '__version__'), 'the module carries no __version__'
" "$VERSION")
# Run from outside the checkout, so that only the installed module and stubs are seen.
(cd "$WORK" && "$TOOLS/python" -m mypy.stubtest velmora_native)
(cd "$WORK" && "$TOOLS/python" -m mypy --strict --python-version 3.10 --no-incremental "$ROOT/examples")
# pyright's strict mode over the same examples ([tool.pyright] in pyproject.toml), by basedpyright,
# which comes from PyPI with its own Node.js.
(cd "$WORK" && "$TOOLS/basedpyright" -p "$ROOT/pyproject.toml" --pythonpath "$TOOLS/python")
# The stubs must also refuse what the runtime refuses.
cat >"$WORK/misuse.py" <<'EOF'
from velmora_native import PriorityQueue

q: PriorityQueue[int] = PriorityQueue()
q.push("5", "item")
q.push(1)
n: int = q.pop()
EOF
if (cd "$WORK" && "$TOOLS/python" -m mypy --strict --no-incremental misuse.py >"$WORK/misuse.log" 2>&1); then
    echo "mypy accepted misuse of PriorityQueue:"; cat "$WORK/misuse.log"; exit 1
fi
for expected in "3: error: .*\[type-arg\]" "4: error: .*\[arg-type\]" "5: error: .*\[call-arg\]" \
                "6: error: .*\[assignment\]"; do
    grep -q "^misuse.py:$expected" "$WORK/misuse.log" \
        || { echo "mypy did not report $expected for the misuse sample:"; cat "$WORK/misuse.log"; exit 1; }
done
echo "   stubtest, mypy --strict and pyright strict over examples/, the misuse sample: as expected"

echo "-- sdist round trip in a clean virtual environment"
"$TOOLS/python" - "$SDIST" "$VERSION" <<'EOF'
import sys
import tarfile

sdist, version = sys.argv[1], sys.argv[2]
top = f"velmora_native-{version}/"
names = {n[len(top):] for n in tarfile.open(sdist).getnames() if n.startswith(top)}
wanted = ["pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "CHANGELOG.md",
          "velmora_native-stubs/__init__.pyi", "src/surface/exports.map", "tests/conftest.py",
          "examples/quickstart.py"]
missing = [w for w in wanted if w not in names]
stray = sorted(n for n in names if n.startswith((".ci/", ".venv", "build/")))
if missing or stray:
    sys.exit(f"sdist check failed: missing {missing}, stray {stray[:5]}")
EOF
"$PYTHON" -m venv "$WORK/clean"
pip_quiet "$WORK/clean/bin/python" -m pip install "$SDIST[test]"
mkdir "$WORK/unpacked"
tar -xzf "$SDIST" -C "$WORK/unpacked"
SRC=$WORK/unpacked/velmora_native-$VERSION
(cd "$SRC" && "$WORK/clean/bin/python" -m pytest -p no:cacheprovider -q tests)

echo "-- package checks passed: $(basename "$WHEEL"), $(basename "$SDIST")"
