#!/usr/bin/env bash
# The tools' own tests (tools/tests/): that nothing tools/sid_root.py starts in a root outlives
# it, whatever ends it, and that the root's lock is held while anything runs there. They run
# on a stand-in root that holds this machine's /usr, so they download nothing; pytest comes
# from PyPI into build/tools-tests-venv.
#
# Needs from the system: root (unshare, mount, chroot), util-linux (setpriv, unshare),
# python3-venv.
set -euo pipefail
cd "$(dirname "$0")/../.."

venv=build/tools-tests-venv
if ! "${venv}/bin/python" -c "import pytest, pytest_timeout" 2>/dev/null; then
    python3 -m venv --clear "${venv}"
    "${venv}/bin/python" -m pip install --quiet --disable-pip-version-check pytest pytest-timeout
fi
"${venv}/bin/python" -m pytest -p no:cacheprovider tools/tests
