#!/usr/bin/env bash
# valgrind memcheck over a short smoke run of the module.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/valgrind.sh
