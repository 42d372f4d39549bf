#!/usr/bin/env bash
# The musllinux wheel and the whole suite on a musl CPython: the cp310-abi3 musllinux_1_2_x86_64
# wheel from wheelhouse/ when there is one, else built, repaired and checked here by
# tools/build_wheels.py --musl-only (zig's clang, from PyPI's ziglang) into build/musl; then
# tools/test_musl.py runs the suite on it on the 3.14-musl CPython, which
# tools/cpython_builds.py builds from the CPython source beside the checkout with Debian's
# musl-gcc (cached; about 3 minutes on 2 cores when not), with libffi and zlib for musl built from
# Debian's source packages.
#
# Needs from the system: musl musl-dev musl-tools (the loader, musl-gcc), linux-libc-dev,
# python3-venv, and the Debian mirror of the machine's apt sources (apt-get source).
set -euo pipefail
cd "$(dirname "$0")/../.."

shopt -s nullglob
pattern=velmora_native-*-cp310-abi3-musllinux_1_2_x86_64.whl
wheels=(wheelhouse/${pattern})
if [ "${#wheels[@]}" = 0 ]; then
    python3 tools/build_wheels.py --musl-only --out build/musl/wheelhouse
    wheels=(build/musl/wheelhouse/${pattern})
fi
[ "${#wheels[@]}" = 1 ] || { echo "expected one musllinux wheel, found: ${wheels[*]}"; exit 1; }
python3 tools/test_musl.py --wheel "${wheels[0]}"
