#!/usr/bin/env bash
# The native store tests, plain and under sanitizers, and the sanitized pytest run. Each
# sanitized run prints "sanitizer reports: N" and fails unless N is 0.
#
#   tools/sanitize.sh native none      # the native store tests, no sanitizer
#   tools/sanitize.sh native thread    # the native store tests under ThreadSanitizer
#   tools/sanitize.sh native address   # the native store tests under AddressSanitizer + UBSan
#   tools/sanitize.sh python [-- pytest args]
#                                      # the module built with AddressSanitizer + UBSan, and the
#                                      # whole pytest suite run against it
#   tools/sanitize.sh free-threaded    # the module built with ThreadSanitizer (clang) for the
#                                      # free-threaded 3.14t built with it (tools/cpython_builds.py
#                                      # builds that interpreter when it is missing), and the
#                                      # threads' stress run on it
#
# Environment: VELMORA_STRESS_OPS (operations per stress thread, default 10^6),
# PYTHON (the interpreter for the python run, default python3; the exit-time leak check needs
# 3.10 or 3.11, see tools/sanitize-interpreter.supp).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${ROOT}/build"
mkdir -p "${BUILD}"

# The top-level CMakeLists needs CMake >= 3.26; an older system one is replaced by PyPI's.
cmake_command() {
    if command -v cmake >/dev/null && cmake -P /dev/stdin <<<'if(CMAKE_VERSION VERSION_LESS 3.26)
message(FATAL_ERROR old)
endif()' >/dev/null 2>&1; then
        echo cmake
        return
    fi
    local venv="${BUILD}/tools-venv"
    # CI runs the native steps side by side: one makes the environment, the others wait for it.
    (
        flock 9
        if [ ! -x "${venv}/bin/cmake" ]; then
            python3 -m venv "${venv}" >&2
            "${venv}/bin/pip" install --quiet --disable-pip-version-check cmake >&2
        fi
    ) 9>"${BUILD}/tools-venv.lock"
    echo "${venv}/bin/cmake"
}

# Counts the reports of every sanitizer in a log and fails unless there are none.
count_reports() {
    local log="$1" reports
    # Every report of every sanitizer ends in one SUMMARY line; a failure of the runtime itself
    # prints a CHECK line instead.
    reports=$(grep -cE '^SUMMARY: [A-Za-z]+Sanitizer|Sanitizer: CHECK failed' "${log}" || true)
    echo "sanitizer reports: ${reports} (log: ${log})"
    if [ "${reports}" != 0 ]; then
        grep -nE -A30 '^(WARNING: ThreadSanitizer|==[0-9]+==ERROR)|runtime error: |CHECK failed' "${log}" | head -150
        return 1
    fi
}

# Every sanitizer reports and then stops with a failing exit code; none keeps going.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_native() {
    local kind="$1" flags
    case "${kind}" in
        none) flags="" ;;
        thread) flags="-fsanitize=thread" ;;
        address) flags="-fsanitize=address,undefined -fno-sanitize-recover=all" ;;
        *) echo "unknown sanitizer: ${kind} (none, thread or address)" >&2; return 2 ;;
    esac
    local dir="${BUILD}/native-${kind}" cmake
    cmake="$(cmake_command)"
    "${cmake}" -S "${ROOT}" -B "${dir}" -DVELMORA_NATIVE_TESTS=ON -DVELMORA_NATIVE_MODULE=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="${flags} -fno-omit-frame-pointer" >/dev/null
    "${cmake}" --build "${dir}" -j"$(nproc)" >/dev/null
    local log="${dir}/ctest.log" status=0
    # ThreadSanitizer maps its shadow memory at fixed addresses; a kernel that randomises
    # mmap with more entropy than it expects breaks that, so run without randomisation.
    (cd "${dir}" && setarch "$(uname -m)" -R ctest --output-on-failure -j"$(nproc)") 2>&1 | tee "${log}" || status=$?
    if [ "${kind}" != none ]; then count_reports "${log}" || status=1; fi
    return "${status}"
}

run_python() {
    local python="${PYTHON:-python3}" dir
    dir="${BUILD}/asan-python$("${python}" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    # One UBSan check is left recoverable, for its one suppression (tools/sanitize-ubsan.supp):
    # the entry guard's handler for a forced unwind, which libstdc++ hands over as a reference to
    # nothing, since that exception has no C++ object.
    local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize-recover=null -fno-omit-frame-pointer"
    rm -rf "${dir}/wheel"
    mkdir -p "${dir}"
    "${python}" -m venv "${dir}/venv"
    local venv_python="${dir}/venv/bin/python"
    "${venv_python}" -m pip install --quiet --disable-pip-version-check --upgrade pip 2>&1 | grep -v "is ignored: it is neither" || true
    "${venv_python}" -m pip wheel --quiet --no-deps -w "${dir}/wheel" \
        -C cmake.build-type=RelWithDebInfo -C build-dir="${dir}/cmake" \
        -C cmake.define.CMAKE_CXX_FLAGS="${flags}" \
        -C cmake.define.CMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" "${ROOT}"
    "${venv_python}" -m pip install --quiet --disable-pip-version-check --force-reinstall \
        "$(ls "${dir}"/wheel/velmora_native-*.whl)[test]"
    # The module must really be instrumented, or the run proves nothing.
    local module
    module=$("${venv_python}" -c 'import importlib.util as u; print(u.find_spec("velmora_native").origin)' 2>/dev/null ||
        LD_PRELOAD="$(g++ -print-file-name=libasan.so)" "${venv_python}" -c 'import importlib.util as u; print(u.find_spec("velmora_native").origin)')
    nm -D "${module}" | grep __asan_report_load >/dev/null || { echo "${module} is not built with AddressSanitizer" >&2; return 1; }

    local log="${dir}/pytest.log" status=0 detect_leaks=1
    if "${venv_python}" -c 'import sys; sys.exit(sys.version_info < (3, 12))'; then
        detect_leaks=0
        echo "note: exit-time leak check off: this interpreter keeps its interned strings past exit"
    fi
    # tests/test_embedded.py is left out (it has a CI step of its own): it runs CMake and the
    # compiler, which would inherit the preloaded runtime and report their own leaks, and builds
    # a program embedding the interpreter that would load the instrumented module without it.
    # One test is deselected: it checks that the release binary holds no absolute source paths,
    # and g++'s sanitizers record the compiled file's absolute name whatever the prefix maps say.
    # The interpreter is not instrumented, so the runtime comes first by preloading, and
    # PYTHONMALLOC=malloc sends every object allocation through it. The C++ runtime is preloaded
    # too: the interceptor of C++ throws finds the real one only if it is loaded at start-up.
    # Leaks are checked at exit; the suppressions name only allocation sites inside the
    # interpreter itself.
    local preload
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    LD_PRELOAD="${preload}" PYTHONMALLOC=malloc VELMORA_SANITIZED=1 \
        ASAN_OPTIONS="detect_leaks=${detect_leaks}:halt_on_error=1:abort_on_error=0:print_suppressions=0:allocator_may_return_null=1" \
        LSAN_OPTIONS="suppressions=${ROOT}/tools/sanitize-interpreter.supp:print_suppressions=0" \
        UBSAN_OPTIONS="suppressions=${ROOT}/tools/sanitize-ubsan.supp:print_suppressions=0:print_stacktrace=1:halt_on_error=1" \
        "${venv_python}" -m pytest -p no:cacheprovider "${ROOT}/tests" --ignore="${ROOT}/tests/test_embedded.py" \
        --deselect="tests/test_failure_reports.py::test_binary_names_sources_relative_to_the_project_root" \
        "$@" 2>&1 | tee "${log}" || status=$?
    count_reports "${log}" || status=1
    return "${status}"
}

run_free_threaded() {
    local python dir="${BUILD}/tsan-3.14t" cmake
    if ! python=$(python3 "${ROOT}/tools/cpython_builds.py" 3.14t-tsan); then
        echo "no ThreadSanitizer 3.14t: ${python}" >&2
        return 1
    fi
    python=$(tail -1 <<<"${python}")
    cmake="$(cmake_command)"
    "${cmake}" -S "${ROOT}" -B "${dir}" -DPython_EXECUTABLE="${python}" \
        -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
        -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
    "${cmake}" --build "${dir}" -j"$(nproc)" >/dev/null
    # The module must really be instrumented, or the run proves nothing.
    local module
    module=$(ls "${dir}"/velmora_native.cpython-314t-*.so)
    nm -D "${module}" | grep -q __tsan_func_entry || { echo "${module} is not built with ThreadSanitizer" >&2; return 1; }
    # One suppressions file for the run: CPython's own for its free-threaded build, then the
    # project's, whose entries each name their reason and never a function of the module.
    local suppressions="${dir}/suppressions.txt"
    cat "$(python3 "${ROOT}/tools/cpython_builds.py" --tsan-suppressions)" \
        "${ROOT}/tools/sanitize-free-threading.supp" >"${suppressions}"
    local log="${dir}/stress.log" status=0
    echo "== ThreadSanitizer: $("${python}" -VV | head -1), ${VELMORA_STRESS_THREADS:-8} threads"
    (cd "${dir}" && PYTHONPATH="${dir}" TSAN_OPTIONS="${TSAN_OPTIONS}:suppressions=${suppressions}" \
        setarch "$(uname -m)" -R "${python}" "${ROOT}/tests/children/threads_stress.py" \
        "${VELMORA_STRESS_THREADS:-8}" "${VELMORA_STRESS_PYTHON_OPS:-20000}") 2>&1 | tee "${log}" || status=$?
    grep -qx exact "${log}" || { echo "the stress run did not finish exact" >&2; status=1; }
    count_reports "${log}" || status=1
    return "${status}"
}

case "${1:-}" in
    native) run_native "${2:-}" ;;
    python) shift; [ "${1:-}" = "--" ] && shift; run_python "$@" ;;
    free-threaded) run_free_threaded ;;
    *) sed -n '2,19p' "$0"; exit 2 ;;
esac
