#!/usr/bin/env bash
# The native store tests without Python: ordering, growth, overflow, destroy, and the stress of
# 16 threads x 10^6 operations on one store.
set -euo pipefail
cd "$(dirname "$0")/../.."
VELMORA_STRESS_OPS=1000000 bash tools/sanitize.sh native none
