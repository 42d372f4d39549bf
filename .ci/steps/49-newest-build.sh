#!/usr/bin/env bash
# A wheel built from source by the newest CPython there is, sid's newest in the sid root
# (tools/sid_root.py), holds the module as velmora_native.abi3.so and imports on the oldest
# supported CPython found here (tools/check_oldest_import.py).
#
# Needs from the system: root (unshare, chroot) and what tools/sid_root.py needs to make the
# root when it is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 tools/check_oldest_import.py --sid
