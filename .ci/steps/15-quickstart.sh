#!/usr/bin/env bash
# The README's first quick-start command as a new user on Debian meets it: in a fresh clone of
# this commit, with Debian's own /usr/bin/python3, which refuses a bare pip install (PEP 668),
# as python3. The command is read from the README, so the two cannot drift apart.
set -euo pipefail
cd "$(dirname "$0")/../.."

command=$(awk '/^## Quick start/ { section = 1 } section && /^```/ { if (fence) exit; fence = 1; next }
               fence { print; exit }' README.md)
[ -n "${command}" ] || { echo "no command found under '## Quick start' in README.md"; exit 1; }
system_python=/usr/bin/python3
[ "$(PATH="/usr/bin:${PATH}" command -v python3)" = "${system_python}" ] \
    || { echo "${system_python} is missing"; exit 1; }
managed=$("${system_python}" -c 'import os, sysconfig
print(os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))')
echo "   python3 is ${system_python} ($("${system_python}" -V); externally managed: ${managed})"

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT
git clone --quiet "${PWD}" "${work}/checkout"
cd "${work}/checkout"
echo "   ${command}"
PATH="/usr/bin:${PATH}" bash -c "${command}" >"${work}/log" 2>&1 || { cat "${work}/log"; exit 1; }
grep -qx "quickstart: all checks passed" "${work}/log" || { cat "${work}/log"; exit 1; }
# The tour ran in the checkout's .venv, made from Debian's interpreter.
.venv/bin/python -c 'import sys, velmora_native
assert sys.prefix != sys.base_prefix and sys.base_prefix == "/usr", (sys.prefix, sys.base_prefix)'
[ -z "$(git status --porcelain)" ] || { echo "the command left files git does not ignore:"; git status --short; exit 1; }
echo "   the quick start ran with ${system_python}: quickstart: all checks passed"
