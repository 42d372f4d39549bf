#!/usr/bin/env bash
# The failure-path program that embeds the interpreter: tools/test_all.py skips it where no
# compiler, CMake or interpreter headers exist; .ci/install.sh brings them, so here a skip fails.
set -euo pipefail
cd "$(dirname "$0")/../.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check ".[test]"
"$work/venv/bin/python" -m pytest -p no:cacheprovider -rs tests/test_embedded.py | tee "$work/log"
if grep -q "skipped" "$work/log"; then
    echo "the embedded failure-path tests were skipped" >&2
    exit 1
fi
