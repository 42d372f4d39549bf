#!/usr/bin/env bash
# The benchmark's quick mode against the built wheel. Its report is kept as a file, next to
# the plot, under build/ci-artifacts/ (or $CI_ARTIFACTS_DIR). Timings on a shared CI machine
# are noise, so no ratio can fail this step; only a benchmark that does not run does.
set -euo pipefail
cd "$(dirname "$0")/../.."

out="${CI_ARTIFACTS_DIR:-build/ci-artifacts}"
mkdir -p "${out}"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

python3 -m venv "${work}/venv"
py="${work}/venv/bin/python"
"${py}" -m pip install --quiet --upgrade pip
"${py}" -m pip wheel --no-deps --quiet -w "${work}/wheel" .
wheel="$(ls "${work}"/wheel/velmora_native-*.whl)"
# The peers and the plot are optional: without them the benchmark still compares the rest.
if ! "${py}" -m pip install --quiet "${wheel}[bench]"; then
    echo "bench extra not installable here; running without SortedList and the plot"
    "${py}" -m pip install --quiet "${wheel}"
fi

# Run from outside the source tree, so that the installed module is the one imported.
bench="$(pwd)/bench/compare.py"
report="$(pwd)/${out}/bench-quick.md"
plot="$(pwd)/${out}/bench-quick.png"
(cd "${work}" && timeout 600 "${py}" "${bench}" --quick --markdown "${report}" --plot "${plot}")
echo "benchmark report kept in ${out}/bench-quick.md"
