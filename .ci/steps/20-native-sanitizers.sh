#!/usr/bin/env bash
# The same native tests under ThreadSanitizer, then AddressSanitizer + UBSan; zero reports.
# The stress keeps its full size here, 16 threads x 10^6 operations (under a minute on 2 cores).
set -euo pipefail
cd "$(dirname "$0")/../.."
export VELMORA_STRESS_OPS="${VELMORA_STRESS_OPS:-1000000}"
bash tools/sanitize.sh native thread
bash tools/sanitize.sh native address
