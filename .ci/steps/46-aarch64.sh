#!/usr/bin/env bash
# The whole suite against the repaired aarch64 wheel from .ci/wheels.sh, on Debian's arm64 CPython
# under qemu-aarch64-static (no chroot, no binfmt_misc handler). With CI=true the model, leak
# and soak tests take their short settings.
#
# Needs from the system: qemu-user-static, and the arm64 architecture known to apt
# (dpkg --add-architecture arm64, then apt-get update).
set -euo pipefail
cd "$(dirname "$0")/../.."

python3 tools/test_aarch64.py
