#!/usr/bin/env bash
# The failure-path program that embeds the interpreter: the suite skips it where no compiler,
# CMake or interpreter headers exist; .ci/install.sh brings them, so here a skip fails.
# .ci/run runs this before the suites, so that with VELMORA_FAILURE_PATHS_CACHE set the program
# it builds is the one they all run (tests/test_embedded.py).
set -euo pipefail
cd "$(dirname "$0")/../.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 -m venv "$work/venv"
# The release wheel when there is one (the module is not what this tests), else a build.
shopt -s nullglob
wheels=(wheelhouse/velmora_native-*-cp310-abi3-manylinux*_x86_64.whl)
package=.
[ "${#wheels[@]}" = 1 ] && package="${wheels[0]}"
"$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check "${package}[test]"
"$work/venv/bin/python" -m pytest -p no:cacheprovider -rs tests/test_embedded.py | tee "$work/log"
# The one case that only a free-threaded interpreter can have is skipped on this GIL build by
# design (the free-threaded suites run it); any other skip means a tool is missing.
if grep "^SKIPPED" "$work/log" | grep -qv "with a GIL no other thread changes a count"; then
    echo "the embedded failure-path tests were skipped" >&2
    exit 1
fi
