#!/usr/bin/env bash
# valgrind memcheck over a short smoke run of the module.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq g++ valgrind >/dev/null
bash tools/valgrind.sh
