#!/usr/bin/env bash
# The benchmark's quick mode against the built wheel. Its report is kept as a file, next to
# the plot, under build/ci-artifacts/ (or $CI_ARTIFACTS_DIR). Timings on a shared CI machine
# are noise, so no ratio can fail this step; only a benchmark that does not run does.
set -euo pipefail
cd "$(dirname "$0")/../.."

# pip, quiet but for failures (this machine's pip configuration names index folders that may be
# absent, and pip warns about each one).
pip_quiet() { "$@" --quiet --disable-pip-version-check 2>&1 | { grep -v "^WARNING: Location 'file:" || true; }; }

out="${CI_ARTIFACTS_DIR:-build/ci-artifacts}"
mkdir -p "${out}"
out="$(cd "${out}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

python3 -m venv "${work}/venv"
py="${work}/venv/bin/python"
pip_quiet "${py}" -m pip wheel --no-deps -w "${work}/wheel" .
wheel="$(ls "${work}"/wheel/velmora_native-*.whl)"
# The peers and the plot are optional: without them the benchmark still compares the rest.
if ! "${py}" -m pip install --quiet --disable-pip-version-check "${wheel}[bench]" 2>/dev/null; then
    echo "bench extra not installable here; running without SortedList and the plot"
    pip_quiet "${py}" -m pip install "${wheel}"
fi

# Run from outside the source tree, so that the installed module is the one imported.
bench="$(pwd)/bench/compare.py"
report="${out}/bench-quick.md"
plot="${out}/bench-quick.png"
(cd "${work}" && timeout 600 "${py}" "${bench}" --quick --markdown "${report}" --plot "${plot}")
echo "benchmark report kept in ${out}/bench-quick.md"
