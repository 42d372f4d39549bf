#!/usr/bin/env bash
# Lint and formatting of the Python (ruff) and C++ (clang-format) sources, with the tools'
# versions pinned here and installed from PyPI into build/lint-venv. Their settings live in
# pyproject.toml ([tool.ruff]) and .clang-format, one line length for both.
#
#   tools/lint.sh          # check only: ruff check, ruff format --check, clang-format --dry-run
#   tools/lint.sh --fix    # apply ruff's safe fixes, ruff format and clang-format -i, then check
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "${ROOT}"

RUFF=ruff==0.17.5
CLANG_FORMAT=clang-format==23.1.3

venv="${ROOT}/build/lint-venv"
if ! "${venv}/bin/python" -m pip freeze 2>/dev/null | grep -qx "${RUFF}" \
    || ! "${venv}/bin/python" -m pip freeze 2>/dev/null | grep -qx "${CLANG_FORMAT}"; then
    python3 -m venv "${venv}"
    "${venv}/bin/python" -m pip install --quiet --disable-pip-version-check "${RUFF}" "${CLANG_FORMAT}" \
        2>&1 | { grep -v "^WARNING: Location 'file:" || true; }
fi
ruff="${venv}/bin/ruff"
clang_format="${venv}/bin/clang-format"
mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp')

if [ "${1:-}" = "--fix" ]; then
    # What the fixes and the formatters cannot settle is reported by the check that follows.
    "${ruff}" check --fix --quiet . >/dev/null || true
    "${ruff}" format --quiet .
    "${clang_format}" -i "${cxx[@]}"
fi

status=0
echo "-- $("${ruff}" --version): check"
"${ruff}" check . || status=1
echo "-- $("${ruff}" --version): format --check"
"${ruff}" format --check . || status=1
echo "-- $("${clang_format}" --version | head -1): ${#cxx[@]} files"
if ! "${clang_format}" --dry-run --Werror "${cxx[@]}" 2>"${venv}/clang-format.log"; then
    status=1
    echo "clang-format would change $(grep -c 'error: code should be clang-formatted' "${venv}/clang-format.log") lines in:"
    grep -o '^[^:]*:[0-9]*:[0-9]*: error' "${venv}/clang-format.log" | cut -d: -f1 | sort | uniq -c
    echo "(first of them in ${venv}/clang-format.log; tools/lint.sh --fix applies the format)"
fi
# The layers, from the bottom: a file under src/ includes only from its own folder's layer or
# a layer below it (docs/design.md, "Layers").
layers=(platform store host failure surface)
declare -A rank
for k in "${!layers[@]}"; do rank[${layers[$k]}]=$k; done
upward=0
while IFS=: read -r file _ included; do
    from="${file#src/}"
    to="${included#*\"}"
    from="${rank[${from%%/*}]:-}"
    to="${rank[${to%%/*}]:-}"
    if [ -z "${from}" ] || [ -z "${to}" ] || [ "${to}" -gt "${from}" ]; then
        echo "${file}: includes ${included#*#include } from a higher or unknown layer"
        upward=1
    fi
done < <(git grep -n '^#include "' -- 'src/*.cpp' 'src/*.hpp')
if [ "${upward}" = 0 ]; then
    echo "-- layers: $(git ls-files 'src/*.cpp' 'src/*.hpp' | wc -l) files include only from their layer or below"
else
    echo "an include runs up a layer (layers from the bottom: ${layers[*]})"
    status=1
fi
[ "${status}" = 0 ] && echo "lint: clean"
exit "${status}"
