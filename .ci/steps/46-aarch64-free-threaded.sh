#!/usr/bin/env bash
# The whole suite against the repaired free-threaded cp314-cp314t aarch64 wheel from
# .ci/wheels.sh, on the arm64 3.14t that tools/cpython_builds.py cross-builds (cached; made by
# .ci/wheels.sh for the wheel's headers), under qemu-aarch64-static with the arm64 target root as
# its library root (no chroot, no binfmt_misc handler). The threads' stress runs in it. With
# CI=true the model, leak and soak tests take their short settings.
#
# Needs from the system: qemu-user-static, and the arm64 architecture known to apt.
set -euo pipefail
cd "$(dirname "$0")/../.."

python3 tools/test_aarch64.py --free-threaded
