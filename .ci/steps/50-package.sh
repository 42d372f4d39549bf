#!/usr/bin/env bash
# The package as users get it: the wheel's tag, its stable-ABI symbols, its platform tag, its one
# exported symbol, the type stubs against the installed module, the examples under mypy --strict,
# and an sdist that builds, installs and passes the tests in a clean virtual environment.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

PYTHON=${PYTHON:-python3}
# pip, quiet but for failures: this machine's pip configuration names index folders that may be
# absent, and pip warns about each one.
pip_quiet() { "$@" --quiet --disable-pip-version-check 2>&1 | { grep -v "^WARNING: Location 'file:" || true; }; }
WORK=$(mktemp -d -t velmora-package-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
OUT=$WORK/dist
VERSION=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)
[ -n "$VERSION" ] || { echo "no version in pyproject.toml"; exit 1; }

echo "-- tools"
"$PYTHON" -m venv "$WORK/tools"
TOOLS=$WORK/tools/bin
pip_quiet "$TOOLS/python" -m pip install build mypy abi3audit auditwheel packaging

echo "-- building the wheel and the sdist"
"$TOOLS/python" -m build --wheel --outdir "$OUT" . >"$WORK/build-wheel.log" 2>&1 \
    || { cat "$WORK/build-wheel.log"; exit 1; }
"$TOOLS/python" -m build --sdist --outdir "$OUT" . >"$WORK/build-sdist.log" 2>&1 \
    || { cat "$WORK/build-sdist.log"; exit 1; }
WHEEL=$(ls "$OUT"/velmora_native-*.whl)
SDIST=$(ls "$OUT"/velmora_native-*.tar.gz)
echo "   $(basename "$WHEEL")"
echo "   $(basename "$SDIST")"

echo "-- wheel tag and contents"
"$TOOLS/python" - "$WHEEL" "$VERSION" <<'EOF'
import sys
import zipfile
from pathlib import Path

from packaging.utils import parse_wheel_filename

wheel, version = Path(sys.argv[1]), sys.argv[2]
name, found_version, _, tags = parse_wheel_filename(wheel.name)
tag_texts = sorted(str(tag) for tag in tags)
print("   tags:", ", ".join(tag_texts))
problems = []
if str(found_version) != version:
    problems.append(f"version {found_version}, pyproject.toml says {version}")
if len(tags) != 1 or any((t.interpreter, t.abi) != ("cp310", "abi3") for t in tags):
    problems.append(f"expected one cp310-abi3-<platform> tag, got {tag_texts}")
names = set(zipfile.ZipFile(wheel).namelist())
for wanted in ("velmora_native.abi3.so", "velmora_native-stubs/__init__.pyi"):
    if wanted not in names:
        problems.append(f"{wanted} missing from the wheel")
stray = sorted(n for n in names if not n.startswith(("velmora_native.abi3.so", "velmora_native-stubs/",
                                                    f"velmora_native-{version}.dist-info/")))
if stray:
    problems.append(f"unexpected files in the wheel: {stray}")
if problems:
    sys.exit("wheel check failed:\n  " + "\n  ".join(problems))
EOF

echo "-- abi3audit"
"$TOOLS/abi3audit" --strict --summary --verbose "$WHEEL" 2>&1 | tee "$WORK/abi3audit.log"
tr -s ' \n' ' ' <"$WORK/abi3audit.log" | grep -q "1 extensions scanned; 0 ABI version mismatches and 0 ABI violations found" \
    || { echo "abi3audit did not report one clean extension"; exit 1; }

echo "-- auditwheel show"
"$TOOLS/auditwheel" show "$WHEEL" 2>&1 | tee "$WORK/auditwheel.log"
PLATFORM=$(tr '\n' ' ' <"$WORK/auditwheel.log" | grep -o 'platform tag: *"[^"]*"' | head -1 | sed 's/.*"\(.*\)"/\1/')
case "$PLATFORM" in
    manylinux_*) echo "   repairable to: $PLATFORM" ;;
    *) echo "auditwheel found no manylinux tag the wheel could be repaired to (got '$PLATFORM')"; exit 1 ;;
esac

echo "-- installed module: exports, stubs, typing"
pip_quiet "$TOOLS/python" -m pip install "$WHEEL"
MODULE=$(cd "$WORK" && "$TOOLS/python" -c "import velmora_native; print(velmora_native.__file__)")
EXPORTS=$(nm -D --defined-only "$MODULE" | awk '{print $NF}')
echo "   exported: $EXPORTS"
[ "$EXPORTS" = "PyInit_velmora_native" ] || { echo "the module must export PyInit_velmora_native alone"; exit 1; }
(cd "$WORK" && "$TOOLS/python" -c "
import importlib.metadata, sys, velmora_native
assert importlib.metadata.version('velmora_native') == sys.argv[1], importlib.metadata.version('velmora_native')
assert not hasattr(velmora_native, '__version__'), 'the module carries no __version__'
" "$VERSION")
# Run from outside the checkout, so that only the installed module and stubs are seen.
(cd "$WORK" && "$TOOLS/python" -m mypy.stubtest velmora_native)
(cd "$WORK" && "$TOOLS/python" -m mypy --strict --python-version 3.10 --no-incremental "$ROOT/examples")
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
echo "   stubtest, mypy --strict over examples/ and the misuse sample: as expected"

echo "-- sdist round trip in a clean virtual environment"
"$TOOLS/python" - "$SDIST" "$VERSION" <<'EOF'
import sys
import tarfile

sdist, version = sys.argv[1], sys.argv[2]
top = f"velmora_native-{version}/"
names = {n[len(top):] for n in tarfile.open(sdist).getnames() if n.startswith(top)}
wanted = ["pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "CHANGELOG.md",
          "velmora_native-stubs/__init__.pyi", "src/lib/exports.map", "tests/conftest.py",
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

echo "-- package checks passed: $(basename "$WHEEL") (repairable to $PLATFORM)"
