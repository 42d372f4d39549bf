#!/usr/bin/env bash
# ruff (lint and format) over the Python sources and clang-format over the C++ sources, with
# the pinned versions and the repository's settings; any finding fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/lint.sh
