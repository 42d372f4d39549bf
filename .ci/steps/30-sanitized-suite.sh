#!/usr/bin/env bash
# The whole pytest suite against the module built with AddressSanitizer + UBSan; zero reports.
# With CI=true the model, leak and soak tests take their short settings.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/sanitize.sh python
