#!/usr/bin/env bash
# The tools' own tests (tools/tests/): that nothing tools/sid_root.py starts in a root outlives
# it, whatever ends it, and that the root's lock is held while anything runs there. They run
# on a stand-in root that holds this machine's /usr, so they download nothing. And that the
# checks on the Windows and macOS wheels' modules find each fault they are there for, on small
# modules built by mingw-w64 and zig. pytest and zig come from PyPI into build/tools-tests-venv.
#
# Needs from the system: root (unshare, mount, chroot), util-linux (setpriv, unshare),
# python3-venv, g++-mingw-w64-x86-64-posix.
set -euo pipefail
cd "$(dirname "$0")/../.."

venv=build/tools-tests-venv
# zig as the release tools pin it, so that the checks are tested on the compiler the wheels use.
zig=$(cd tools && python3 -c \
    "import tools_venv; print(*(r for r in tools_venv.REQUIREMENTS if r.startswith('ziglang')))")
if ! "${venv}/bin/python" -c "import pytest, pytest_timeout, ziglang" 2>/dev/null; then
    python3 -m venv --clear "${venv}"
    "${venv}/bin/python" -m pip install --quiet --disable-pip-version-check pytest pytest-timeout \
        "${zig}"
fi
"${venv}/bin/python" -m pytest -p no:cacheprovider tools/tests
