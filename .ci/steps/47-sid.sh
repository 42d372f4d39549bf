#!/usr/bin/env bash
# The whole suite against the repaired x86_64 wheel on the newest CPythons and on debug builds:
# Debian sid's 3.14, 3.15, 3.14-dbg and 3.15-dbg inside a sid root, and this machine's own
# python3.11-dbg (tools/test_sid.py). Any reference-count, assertion or fatal-error report in
# any output fails it. The root is made by tools/sid_root.py on first use (debootstrap, a few
# minutes and about 1.3 GB) in the cache folder, and reused after.
#
# Depends on: the repaired x86_64 wheel in wheelhouse/, which .ci/wheels.sh
# (tools/build_wheels.py) leaves there. Run on its own, this step builds that wheel itself.
#
# Needs from the system: root (debootstrap, unshare, chroot), debootstrap and python3.11-dbg
# (.ci/install.sh), and the Debian mirror of the machine's apt sources.
set -euo pipefail
cd "$(dirname "$0")/../.."

shopt -s nullglob
wheels=(wheelhouse/velmora_native-*-cp310-abi3-manylinux*_x86_64.whl)
if [ "${#wheels[@]}" = 0 ]; then
    python3 tools/build_wheels.py --arch x86_64
    wheels=(wheelhouse/velmora_native-*-cp310-abi3-manylinux*_x86_64.whl)
fi
[ "${#wheels[@]}" = 1 ] || { echo "expected one repaired x86_64 wheel, found: ${wheels[*]}"; exit 1; }
python3 tools/sid_root.py
python3 tools/test_sid.py --require 3.14,3.15,3.14-dbg,3.15-dbg,3.11-dbg --wheel "${wheels[0]}"
