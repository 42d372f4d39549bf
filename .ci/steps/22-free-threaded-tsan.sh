#!/usr/bin/env bash
# The module built with clang's ThreadSanitizer for the free-threaded 3.14t built with it, and
# the threads' stress (tests/children/threads_stress.py) run there: every item exactly once and
# zero reports under CPython's own suppressions and tools/sanitize-free-threading.supp.
#
# Depends on: the CPython source archive beside the checkout (../shared/cpython); the
# interpreter is built from it on first use (tools/cpython_builds.py, about 7 minutes on 2
# cores) and cached.
#
# Needs from the system: clang-16, setarch, and CPython's build dependencies (.ci/install.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/sanitize.sh free-threaded
