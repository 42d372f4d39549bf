#!/usr/bin/env bash
# The same native tests under ThreadSanitizer, then AddressSanitizer + UBSan; zero reports.
# CI runs the stress with 2 x 10^5 operations per thread (10^6 locally: the script's default).
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq g++ libgtest-dev util-linux >/dev/null
export VELMORA_STRESS_OPS="${VELMORA_STRESS_OPS:-200000}"
bash tools/sanitize.sh native thread
bash tools/sanitize.sh native address
