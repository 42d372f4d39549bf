"""Shared fixtures and helpers. The suite runs against whichever velmora_native it imports: the
installed wheel in a session of noxfile.py (tools/test_all.py runs them), or a build folder put
first on PYTHONPATH in the fast loop of CONTRIBUTING.md.

`layout(queue)` is a ctypes view of a queue's instance record, so that tests can read what
Python cannot see: the store's storage, its lock word and poisoned flag, and the borrow counter.
It is the one description of that record; every test that reads or writes the record's fields
goes through it, here or in a child interpreter started by `run_python`.

Tests make their queues themselves rather than take them from fixtures: under
pytest-run-parallel (--parallel-threads) every thread of a test gets the same fixture values.
"""

import ctypes
import functools
import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
import textwrap
import threading
import warnings
from pathlib import Path

import pytest

import velmora_native

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
WINDOWS = sys.platform == "win32"


def not_on_windows(reason):
    """Skips a test on Windows, with `reason`: what the test needs that Windows lacks. Where
    the behaviour it checks exists on Windows too, a Windows form of the test sits beside it."""
    return pytest.mark.skipif(WINDOWS, reason=f"not on Windows: {reason}")


# The allocation sweeps refuse one chosen allocation of the interpreter's at a time with
# _testcapi.set_nomemory(). CPython's embeddable Windows build ships without _testcapi, and no
# other means reaches the interpreter's allocator from Python code.
needs_testcapi = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None,
    reason="this CPython has no _testcapi (the embeddable Windows build lacks it), whose "
    "set_nomemory() refuses the interpreter's allocations one at a time",
)


def only_on_windows(reason):
    """The Windows form of a test whose POSIX form `not_on_windows` skips there."""
    return pytest.mark.skipif(not WINDOWS, reason=f"the Windows form: {reason}")


# Every object's header. A free-threaded interpreter's adds the owning thread, flags, a
# per-object mutex, GC bits and a second (shared) reference count: 32 bytes instead of 16.
if FREE_THREADED:
    OBJECT_HEADER = [
        ("ob_tid", ctypes.c_size_t),
        ("ob_flags", ctypes.c_uint16),
        ("ob_mutex", ctypes.c_uint8),
        ("ob_gc_bits", ctypes.c_uint8),
        ("ob_ref_local", ctypes.c_uint32),
        ("ob_ref_shared", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
    ]
else:
    OBJECT_HEADER = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p)]


class ObjectHeader(ctypes.Structure):
    _fields_ = OBJECT_HEADER


HEADER_SIZE = ctypes.sizeof(ObjectHeader)
assert HEADER_SIZE == (32 if FREE_THREADED else 16)

# CPython's own refusal of a single-phase module in a sub-interpreter that takes multi-phase
# ones only: an isolated one, and on a free-threaded interpreter every one. Its initialisation
# function has run by then, in the main interpreter from 3.13 on.
SINGLE_PHASE_REFUSED = "module velmora_native does not support loading in subinterpreters"


class QueueLayout(ctypes.Structure):
    """The instance record: object header, the store, then the borrow counter (64 bytes, or 80
    on a free-threaded interpreter)."""

    _fields_ = [
        *OBJECT_HEADER,
        ("lock_word", ctypes.c_uint32),
        ("poisoned", ctypes.c_uint8),
        ("entries", ctypes.c_void_p),
        ("capacity", ctypes.c_uint64),
        ("length", ctypes.c_uint64),
        ("request_slots", ctypes.c_void_p),  # made on the first wait that posts, free-threaded
        ("borrow_count", ctypes.c_uint64),
    ]


assert ctypes.sizeof(QueueLayout) == HEADER_SIZE + 48
assert QueueLayout.lock_word.offset == HEADER_SIZE
assert QueueLayout.poisoned.offset == HEADER_SIZE + 4
assert QueueLayout.entries.offset == HEADER_SIZE + 8
assert QueueLayout.borrow_count.offset == HEADER_SIZE + 40


# Whether the record's borrow counter counts the calls inside a queue. It does with a GIL; a
# free-threaded build writes nothing to the instance for a call (its calls are counted on their
# own threads), so there the counter stays 0.
CALLS_IN_RECORD = not FREE_THREADED

# The store lock word: held, a wake-up in flight, and the count of threads asleep on it in the
# bits from 8 up, which waiting threads change by compare-and-swap.
LOCK_HELD, LOCK_WAKING, LOCK_SLEEPER = 1, 2, 256


def lock_sleepers(view):
    """How many threads the queue's lock word counts as asleep on it."""
    return view.lock_word // LOCK_SLEEPER


def let_go_of_lock(view, waking=False):
    """Frees a store lock that the test set held, as the holder's release would: only the word's
    lowest byte is written, so the count of sleepers that waiting threads keep changing is left as
    it is. `waking` marks a wake-up in flight, which the caller then sends itself."""
    address = ctypes.addressof(view) + QueueLayout.lock_word.offset
    ctypes.c_uint8.from_address(address).value = LOCK_WAKING if waking else 0


class EntryLayout(ctypes.Structure):
    """One queued entry: a signed 32-bit priority and the item pointer."""

    _fields_ = [("priority", ctypes.c_int32), ("item", ctypes.c_void_p)]


def layout(queue):
    """A live view of `queue`'s record; valid while the caller keeps `queue` alive."""
    assert type(queue) is velmora_native.PriorityQueue
    return QueueLayout.from_address(id(queue))


def stored_priorities(queue):
    """The priorities in storage order, first (highest) to last (lowest)."""
    view = layout(queue)
    if view.length == 0:
        return []
    entries = (EntryLayout * view.length).from_address(view.entries)
    return [entry.priority for entry in entries]


# --- the methods' C functions, called without the descriptors' own receiver check ----------


class MethodDescriptorLayout(ctypes.Structure):
    """The head of a method descriptor, as far as the pointer to its method definition."""

    _fields_ = [
        *OBJECT_HEADER,
        ("d_type", ctypes.c_void_p),
        ("d_name", ctypes.c_void_p),
        ("d_qualname", ctypes.c_void_p),
        ("d_method", ctypes.c_void_p),
    ]


class MethodDefLayout(ctypes.Structure):
    _fields_ = [
        ("ml_name", ctypes.c_char_p),
        ("ml_meth", ctypes.c_void_p),
        ("ml_flags", ctypes.c_int),
        ("ml_doc", ctypes.c_char_p),
    ]


FASTCALL_ARGS = (ctypes.POINTER(ctypes.py_object), ctypes.c_ssize_t, ctypes.c_void_p)
FASTCALL = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, *FASTCALL_ARGS)
# The receiver as a bare address: ctypes then holds no reference to it for the call.
FASTCALL_ON_ADDRESS = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, *FASTCALL_ARGS)
NOARGS = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p)


@functools.cache
def method_function(name, prototype):
    """The C function behind PriorityQueue.<name>, callable with any receiver."""
    descriptor = velmora_native.PriorityQueue.__dict__[name]
    method_def = MethodDefLayout.from_address(
        MethodDescriptorLayout.from_address(id(descriptor)).d_method
    )
    assert method_def.ml_name == name.encode()
    return prototype(method_def.ml_meth)


def call_push(receiver, *args):
    """Calls push's C function with `receiver` and `args` as a fast call would."""
    vector = (ctypes.py_object * max(len(args), 1))(*args)
    return method_function("push", FASTCALL)(receiver, vector, len(args), None)


def call_pop(receiver):
    return method_function("pop", NOARGS)(receiver, None)


# --- small helpers --------------------------------------------------------------------------


def refused(call, *args, **kwargs):
    """Calls `call`, which must raise, and returns the exception without the tracebacks of it,
    its cause and its context, so that the frames they hold do not keep the call's arguments
    alive for a reference-count comparison."""
    try:
        call(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - every refusal is inspected by the caller
        chained = exc
        while chained is not None:
            chained.__traceback__ = None
            chained = chained.__cause__ or chained.__context__
        return exc
    pytest.fail(f"{call!r} accepted {args!r} {kwargs!r}")


def on_own_thread(work, *args):
    """Returns work(*args), run on a thread of its own that has ended when this returns; its
    exception is raised here. A free-threaded interpreter counts the references that new objects
    hold to their heap type in the thread that made them, and adds them to the type's count only
    when that thread ends, while a freed object gives its reference back at once. Queues made
    through this are therefore all in sys.getrefcount(PriorityQueue) once it returns, on every
    build, and a queue that is never freed shows there."""
    outcome = {}

    def run():
        try:
            outcome["result"] = work(*args)
        except BaseException as exc:  # noqa: BLE001 - raised again in the caller's thread
            outcome["error"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome["result"]


def drain(queue):
    """Pops `queue` until it is empty; returns the items in the order they came out."""
    items = []
    while (item := queue.pop()) is not None:
        items.append(item)
    return items


# --- child interpreters ---------------------------------------------------------------------

TESTS_DIR = Path(__file__).resolve().parent
# The scripts that tests run in child interpreters, one file each; they take their settings as
# arguments.
CHILDREN = TESTS_DIR / "children"


def child_python():
    """The command that starts an interpreter like the one under test. VELMORA_TEST_PYTHON, a
    command prefix split as a shell would, replaces sys.executable where that cannot be started
    by its path alone (an interpreter of another architecture, run under an emulator)."""
    return shlex.split(os.environ.get("VELMORA_TEST_PYTHON", "")) or [sys.executable]


def run_python(code, *args, timeout=120, env=None, cwd=None, owned_at_exit=False):
    """Runs `code` (source text, or the Path of a script) with `args` in a fresh interpreter of
    the one under test and returns the completed process, its output as text.

    The child imports this directory's modules too (`from conftest import layout`). It does
    not inherit VELMORA_NATIVE_BACKTRACE, so that what it writes to standard error does not
    depend on the caller's shell; `env` entries are set on top (PYTHONPATH entries go after
    this directory). `owned_at_exit`: the child ends with objects that are rightly never freed
    (those of a thread the interpreter ended at exit, or of a sub-interpreter), so the
    sanitized run's exit-time leak check is off for it."""
    child_env = {k: v for k, v in os.environ.items() if k != "VELMORA_NATIVE_BACKTRACE"}
    if os.environ.get("VELMORA_TEST_PYTHON"):
        # That interpreter may be emulated: sharing two cores with other suites, it takes most
        # of a minute just to start. The bound is for a child that hangs, not one that is slow.
        timeout *= 5
    if owned_at_exit and child_env.get("ASAN_OPTIONS"):
        child_env["ASAN_OPTIONS"] += ":detect_leaks=0"
    child_env.update(env or {})
    child_env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [str(TESTS_DIR), child_env.get("PYTHONPATH")])
    )
    source = [str(code)] if isinstance(code, Path) else ["-c", textwrap.dedent(code)]
    command = [*child_python(), *source, *map(str, args)]
    for attempt in range(STARTS):
        try:
            result = subprocess.run(
                command, capture_output=True, text=True, timeout=timeout, env=child_env, cwd=cwd
            )
            break
        except OSError as error:
            if getattr(error, "winerror", None) != NEVER_STARTED or attempt == STARTS - 1:
                raise
            warnings.warn(
                f"a child interpreter never started ({error}); started again", stacklevel=2
            )
    keep_child_output(result)
    return result


# Under Wine, a process that many others start beside now and then ends before it is set up, and
# CreateProcess then fails with ERROR_INTERNAL_ERROR: the child ran nothing, so it is started
# again, with a warning in the test report.
NEVER_STARTED = 1359
STARTS = 3


def keep_child_output(result):
    """Appends a child's output to a file in VELMORA_CHILD_OUTPUT, when that names a folder,
    so that the test run can search what every child wrote (a debug build's reference-count
    or assertion report), passing test or not."""
    folder = os.environ.get("VELMORA_CHILD_OUTPUT")
    if not folder:
        return
    # A file per thread: children started by several threads at once never share one.
    name = f"children-{os.getpid()}-{threading.get_ident()}.log"
    with open(Path(folder, name), "a") as log:
        log.write(f"--- a child, exit status {result.returncode}\n{result.stdout}{result.stderr}\n")


def expect_output(code, stdout, *args, timeout=120, **options):
    """Runs `code` with `args` in a fresh interpreter (run_python, with `options`), which must
    exit cleanly and print exactly `stdout`."""
    done = run_python(code, *args, timeout=timeout, **options)
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    assert done.stdout == stdout


def usable_cores():
    """The cores this process may run on (a taskset counts), on every system."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return (getattr(os, "process_cpu_count", None) or os.cpu_count)() or 1


# --- the process's memory -------------------------------------------------------------------


if WINDOWS:

    class ProcessMemoryCounters(ctypes.Structure):
        _fields_ = [
            ("cb", ctypes.c_uint32),
            ("PageFaultCount", ctypes.c_uint32),
            *(
                (name, ctypes.c_size_t)
                for name in (
                    "PeakWorkingSetSize",
                    "WorkingSetSize",
                    "QuotaPeakPagedPoolUsage",
                    "QuotaPagedPoolUsage",
                    "QuotaPeakNonPagedPoolUsage",
                    "QuotaNonPagedPoolUsage",
                    "PagefileUsage",
                    "PeakPagefileUsage",
                )
            ),
        ]

    def resident_bytes():
        """The process's working set: what Windows keeps of it in memory."""
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.GetCurrentProcess.restype = ctypes.c_void_p
        counters = ProcessMemoryCounters(cb=ctypes.sizeof(ProcessMemoryCounters))
        if not kernel32.K32GetProcessMemoryInfo(
            ctypes.c_void_p(kernel32.GetCurrentProcess()), ctypes.byref(counters), counters.cb
        ):
            raise ctypes.WinError(ctypes.get_last_error())
        return counters.WorkingSetSize

else:

    def resident_bytes():
        """The process's resident memory, as the kernel counts it."""
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# --- sizes of the long-running checks -------------------------------------------------------

SANITIZED = os.environ.get("VELMORA_SANITIZED") == "1"
IN_CI = os.environ.get("CI") == "true" or SANITIZED


def sized(variable, local, *, ci=None, sanitized=None):
    """The size that the environment `variable` sets, or else the default for where the suite
    runs: `sanitized` under the sanitizers, `ci` in CI and under the sanitizers, `local`
    elsewhere. A default that is not given falls back to the next one."""
    if variable in os.environ:
        return int(os.environ[variable])
    if SANITIZED and sanitized is not None:
        return sanitized
    if IN_CI and ci is not None:
        return ci
    return local
