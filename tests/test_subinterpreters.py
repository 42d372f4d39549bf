"""One interpreter at a time owns the module, and only while it lives. After the owner is
finalised, or after CPython refused the import in a sub-interpreter once the initialisation
function had run, another interpreter imports the module afresh; a live owner still keeps every
other interpreter out. Each case runs in a fresh process, through whichever means of making a
sub-interpreter the CPython under test has. A free-threaded CPython refuses the module in every
sub-interpreter itself, as others do in an isolated one: there the cases show that the refused
sub-interpreters leave the main interpreter free to import and use the module."""

import json
import sys
from pathlib import Path

import pytest

from conftest import CHILDREN, FREE_THREADED, SINGLE_PHASE_REFUSED, expect_output, run_python

# Each way defines start() -> handle, run(handle, code) and end(handle). "testcapi" has only a
# one-shot form: its run() makes an interpreter, runs the code there and ends it.
WAYS = {
    "testcapi": """
import _testcapi

def start():
    return None

def run(handle, code):
    assert _testcapi.run_in_subinterp(code) == 0

def end(handle):
    pass
""",
}

# The interpreters modules of 3.10 to 3.13: legacy (shared-state) sub-interpreters on all four,
# isolated ones from 3.12 on.
INTERPRETERS = """
import sys

ISOLATED = {isolated}
if ISOLATED and sys.version_info < (3, 12):
    raise SystemExit("no isolated sub-interpreters before 3.12")
if sys.version_info >= (3, 13):
    import _interpreters

    def start():
        return _interpreters.create("isolated" if ISOLATED else "legacy")

    def run(handle, code):
        assert _interpreters.exec(handle, code) is None

    end = _interpreters.destroy
else:
    import _xxsubinterpreters as _interpreters

    def start():
        config = {{"isolated": ISOLATED}} if sys.version_info >= (3, 12) else {{}}
        return _interpreters.create(**config)

    run = _interpreters.run_string
    end = _interpreters.destroy
"""
WAYS["legacy"] = INTERPRETERS.format(isolated=False)
WAYS["isolated"] = INTERPRETERS.format(isolated=True)

# Imports the module in the interpreter it runs in and prints one line about it, "WHO: imported"
# or "WHO: refused: <message>". An interpreter that imports it uses it fully: a
# re-import gives the identical module and type, a poisoned store raises NativePanic (so that a
# class is made there, the only one in sight), and one queue that holds itself outlives the
# interpreter.
USE = """
import sys
try:
    import velmora_native
except ImportError as exc:
    print(WHO + ": refused:", exc, flush=True)
else:
    import ctypes
    first = velmora_native
    del sys.modules["velmora_native"]
    import velmora_native
    assert velmora_native is first and velmora_native.__all__ == ["PriorityQueue"]
    queue = velmora_native.PriorityQueue()
    assert type(queue) is velmora_native.PriorityQueue
    queue.push(2, "b")
    queue.push(1, "a")
    assert [queue.pop(), queue.pop(), queue.pop()] == ["a", "b", None]
    kept = velmora_native.PriorityQueue()
    kept.push(0, kept)
    kept.push(1, [object()])
    poisoned = velmora_native.PriorityQueue()
    ctypes.c_uint8.from_address(id(poisoned) + object.__basicsize__ + 4).value = 1  # poisoned flag
    try:
        poisoned.pop()
    except BaseException as exc:
        assert type(exc).__name__ == "NativePanic", exc
        panics = [c for c in BaseException.__subclasses__() if c.__name__ == "NativePanic"]
        assert panics == [type(exc)], panics  # none left over from an earlier owner
    else:
        raise AssertionError("a poisoned store answered")
    print(WHO + ": imported", flush=True)
"""


def program(way, steps):
    """A program that defines the way's functions and USE, then runs `steps`."""
    return WAYS[way] + f"USE = {USE!r}\n" + steps


def outcomes(way, steps):
    """Runs `steps` in a fresh process; returns each USE's outcome in order, as (WHO,
    "imported"), (WHO, "refused by the module") or (WHO, CPython's refusal message)."""
    probe = run_python(WAYS[way] + "end(start())\n", owned_at_exit=True)
    if probe.returncode != 0:
        pytest.skip(f"this CPython has no {way} sub-interpreters: {probe.stderr.strip()[-200:]}")
    done = run_python(program(way, steps), owned_at_exit=True)
    assert done.returncode == 0, done.stderr[-3000:]
    found = []
    for line in done.stdout.splitlines():
        who, _, outcome = line.partition(": ")
        if outcome == "refused: " + REFUSAL:
            outcome = "refused by the module"
        found.append((who, outcome))
    return found


# The module's refusal, word for word as docs/behaviour.md quotes it.
REFUSAL = (
    "velmora_native does not support sub-interpreters: it is already initialised in another "
    "interpreter of this process"
)


def test_the_behaviour_page_quotes_the_refusal():
    page = Path(__file__).resolve().parent.parent / "docs" / "behaviour.md"
    if not page.exists():
        pytest.skip("no docs/behaviour.md beside the tests")
    assert f"ImportError: {REFUSAL}" in " ".join(page.read_text().split())


# On 3.13 CPython runs a single-phase module's initialisation in the main interpreter first
# when a sub-interpreter imports it, so there the main interpreter owns the module from a
# sub-interpreter's first import on, and that sub-interpreter is refused.
SUB_FIRST = "refused by the module" if sys.version_info >= (3, 13) else "imported"
MAIN_WHILE_SUB_LIVES = "imported" if sys.version_info >= (3, 13) else "refused by the module"
# A sub-interpreter started once the main interpreter owns the module.
SUB_AFTER_MAIN = "refused by the module"
CPYTHONS_REFUSAL = "refused: " + SINGLE_PHASE_REFUSED
if FREE_THREADED:
    SUB_FIRST = SUB_AFTER_MAIN = CPYTHONS_REFUSAL


# A queue that holds itself and a function of the sub-interpreter's own: through the function's
# globals its __main__ holds the module, so the module outlives the interpreter. (USE's list of
# NativePanic classes goes first: kept alive with __main__, that class would show among
# BaseException's subclasses, which interpreters share, to USE in the next one.)
CYCLE = """
if "velmora_native" in sys.modules:
    del panics
    def task():
        pass
    cycle = velmora_native.PriorityQueue()
    cycle.push(0, cycle)
    cycle.push(1, task)
"""

# An object whose finaliser uses a queue while the sub-interpreter ends, once its ownership has
# ended with it, when __main__ is cleared: the queue still works. (Nothing of __main__ is looked
# up in the finaliser, since its names are being cleared.)
LATE = """
if "velmora_native" in sys.modules:
    import os
    class Late:
        def __init__(self):
            self.queue = velmora_native.PriorityQueue()
        def __del__(self, write=os.write, who=WHO):
            try:
                self.queue.push(1, "late")
                outcome = "late push " + self.queue.pop()
            except BaseException as exc:
                outcome = "late push refused: " + str(exc)
            write(1, (who + ": " + outcome + "\\n").encode())
    late = Late()
"""

LATE_PUSH = [] if SUB_FIRST != "imported" else [("sub", "late push late")]

# A finaliser that calls pop's C function with a receiver that is not a queue, while the
# sub-interpreter lives and again as it ends, once its ownership has ended and its queue type is
# retired, with no current one. The receiver's record is all zeros past its header: accepted, it
# would read as an empty queue, and pop would return None.
FOREIGN_AS_IT_ENDS = """
if "velmora_native" in sys.modules:
    import os
    from conftest import NOARGS, method_function
    class Zeros:
        __slots__ = ("a", "b", "c", "d", "e")  # a queue's record size, each slot null
    def call_pop(when, pop=method_function("pop", NOARGS), write=os.write, who=WHO):
        try:
            outcome = "accepted: " + repr(pop(Zeros(), None))
        except TypeError as exc:
            outcome = "refused: " + str(exc)
        write(1, (who + " " + when + ": " + outcome + "\\n").encode())
    class Late:
        def __del__(self, call_pop=call_pop):
            call_pop("as it ends")
    call_pop("while it lives")
    late = Late()
"""
FOREIGN_REFUSED = "refused: 'Zeros' object cannot be converted to 'PriorityQueue'"
FOREIGN_CALLS = (
    []
    if SUB_FIRST != "imported"
    else [("sub while it lives", FOREIGN_REFUSED), ("sub as it ends", FOREIGN_REFUSED)]
)

# An atexit callback registered before the import, so that it runs once the module's own hook
# has ended the ownership: it imports the module again, which is refused, and keeps what it got
# in a cycle. An interpreter on its way out may not claim the module again: it would make a
# second module and type there, and the atexit hook it registers then would never run.
AGAIN_AT_ITS_END = """
import atexit, sys
def again(who=WHO):
    sys.modules.pop("velmora_native", None)
    try:
        import velmora_native
    except ImportError as exc:
        print(who + " again at its end: refused:", exc, flush=True)
    else:
        print(who + " again at its end: imported", flush=True)
        keep = velmora_native.PriorityQueue()
        keep.push(0, keep)
        keep.push(1, velmora_native)
atexit.register(again)
"""

# A sub-interpreter whose first import runs in an atexit callback: the callback that the module
# registers then is never run, since atexit has begun.
IMPORT_AT_EXIT = f"""
import atexit, sys
atexit.register(exec, {USE + CYCLE!r}, {{"WHO": WHO, "sys": sys}})
"""
# A sub-interpreter that removes every atexit callback, the module's too, once it has imported.
CLEAR_AT_EXIT = """
import atexit
atexit._clear()
"""


def sub_then_main(*parts):
    """Steps: a sub-interpreter, WHO 'sub', runs the code named by `parts` (USE, CYCLE, ...)
    and is finalised, then the main interpreter runs USE."""
    code = " + ".join(parts)
    return f"""
sub = start()
run(sub, "WHO = 'sub'\\n" + {code})
end(sub)
WHO = "main"
exec(USE)
"""


# Sequences of interpreters, each finalised before the next one starts: whatever a finalised
# owner left behind, the next interpreter imports the module afresh, and the main interpreter,
# once it owns the module, keeps every later sub-interpreter out.
SEQUENCES = {
    "sub, main, sub": (
        """
sub = start()
run(sub, "WHO = 'first sub'\\n" + USE)
end(sub)
WHO = "main"
exec(USE)
later = start()
run(later, "WHO = 'later sub'\\n" + USE)
end(later)
""",
        [("first sub", SUB_FIRST), ("main", "imported"), ("later sub", SUB_AFTER_MAIN)],
    ),
    "sub, sub": (
        """
for who in ["first sub", "second sub"]:
    sub = start()
    run(sub, f"WHO = {who!r}\\n" + USE)
    end(sub)
""",
        [("first sub", SUB_FIRST), ("second sub", SUB_FIRST)],
    ),
    "sub leaving its module in a cycle, main": (
        sub_then_main("USE", "CYCLE"),
        [("sub", SUB_FIRST), ("main", "imported")],
    ),
    "sub leaving its module in a cycle, sub": (
        """
for who in ["first sub", "second sub"]:
    sub = start()
    run(sub, f"WHO = {who!r}\\n" + USE + CYCLE)
    end(sub)
""",
        [("first sub", SUB_FIRST), ("second sub", SUB_FIRST)],
    ),
    "sub whose first import runs in its atexit, main": (
        sub_then_main("IMPORT_AT_EXIT"),
        [("sub", SUB_FIRST), ("main", "imported")],
    ),
    "sub that clears atexit after its import, main": (
        sub_then_main("USE", "CYCLE", "CLEAR_AT_EXIT"),
        [("sub", SUB_FIRST), ("main", "imported")],
    ),
    "sub whose finaliser calls pop with a foreign receiver as it ends, main": (
        sub_then_main("USE", "FOREIGN_AS_IT_ENDS"),
        [("sub", SUB_FIRST), *FOREIGN_CALLS, ("main", "imported")],
    ),
    "sub that imports again at its end, main": (
        sub_then_main("AGAIN_AT_ITS_END", "USE"),
        [
            ("sub", SUB_FIRST),
            (
                "sub again at its end",
                CPYTHONS_REFUSAL if FREE_THREADED else "refused by the module",
            ),
            ("main", "imported"),
        ],
    ),
    "sub whose finaliser uses a queue as it ends, main": (
        sub_then_main("USE", "LATE"),
        [("sub", SUB_FIRST), *LATE_PUSH, ("main", "imported")],
    ),
}


@pytest.mark.parametrize("sequence", list(SEQUENCES))
@pytest.mark.parametrize("way", ["testcapi", "legacy"])
def test_each_interpreter_imports_after_the_owning_subinterpreter_ended(way, sequence):
    steps, expected = SEQUENCES[sequence]
    names = "".join(
        f"{name} = {globals()[name]!r}\n"
        for name in [
            "CYCLE",
            "LATE",
            "IMPORT_AT_EXIT",
            "CLEAR_AT_EXIT",
            "FOREIGN_AS_IT_ENDS",
            "AGAIN_AT_ITS_END",
        ]
    )
    assert outcomes(way, names + steps) == expected


# An allocation failure injected at each allocation of a sub-interpreter's import in turn. An
# import that fails, wherever it fails, leaves no owner behind: the next sub-interpreter imports,
# and the main interpreter after all of them. Some points must make the import fail, or the test
# shows nothing.
ATTEMPT = """
from allocation_sweep import attempt
exc = attempt(POINT, __import__, "velmora_native")
print(WHO + ": " + ("imported" if exc is None else "failed: " + type(exc).__name__), flush=True)
"""

FAILED_IMPORTS = """
for point in range(POINTS):
    run(None, f"WHO, POINT = 'attempt {point}', {point}\\n" + ATTEMPT)
    run(None, f"WHO = 'sub after attempt {point}'\\n" + USE)
WHO = "main"
exec(USE)
"""


# 3.12.1 itself crashes in a later sub-interpreter's start after an allocation failure injected
# into an earlier one's import, of any module (xml.dom, say), so the sweep runs only before 3.12.
# A debug build (3.11's, here) ends the process at the first injected failure in os.stat,
# which the import's path search calls before it loads anything: os.stat goes on after a failed
# allocation with the MemoryError set, and the debug build's check of the next slot call makes
# that fatal, with or without this module.
@pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="3.12 crashes after injected failures in sub-interpreters; 3.13's main interpreter "
    "owns the module from a sub's first import on",
)
@pytest.mark.skipif(
    hasattr(sys, "gettotalrefcount"),
    reason="a debug build of 3.11 aborts in os.stat after an injected allocation failure",
)
def test_failed_import_in_a_subinterpreter_leaves_no_owner():
    points = 500
    steps = f"POINTS, ATTEMPT = {points}, {ATTEMPT!r}\n" + FAILED_IMPORTS
    found = outcomes("testcapi", steps)
    assert len(found) == 2 * points + 1, found[-3:]
    attempts, afterwards = found[0:-1:2], found[1::2] + found[-1:]
    failed = [who for who, outcome in attempts if outcome.startswith("failed")]
    assert failed, "no allocation point made the import fail"
    assert [outcome for _, outcome in afterwards] == ["imported"] * (points + 1)


# The refusal of a sub-interpreter's import while the main interpreter owns the module, with the
# interpreter's allocations refused one at a time (tests/allocation_sweep.py) from the call of
# the module's initialisation function on: each attempt raises the module's ImportError or
# MemoryError, never ends the process, and the main interpreter's module works afterwards. The
# function is called through ctypes, so that the sweep refuses the module's allocations rather
# than the import system's.
REFUSED_SWEEP = """
import ctypes, json
from allocation_sweep import sweep
initialise = ctypes.PyDLL(PATH).PyInit_velmora_native
initialise.restype = ctypes.py_object
print("sub: " + json.dumps(sweep(initialise)), flush=True)
"""


@pytest.mark.skipif(
    FREE_THREADED,
    reason="a free-threaded CPython refuses every single-phase module in a sub-interpreter, "
    "_testcapi among them, so neither the module's ImportError nor the sweep can be had there",
)
def test_a_refused_import_without_memory_for_its_message_raises_memory_error():
    steps = f"""
WHO = "main"
exec(USE)
code = f"PATH = {{velmora_native.__file__!r}}\\n" + {REFUSED_SWEEP!r}
run(start(), code)
WHO = "main afterwards"
exec(USE)
"""
    (who, swept), *rest = outcomes("testcapi", steps)[1:]
    assert who == "sub" and rest == [("main afterwards", "imported")]
    swept = json.loads(swept)
    assert set(swept) == {"as unrefused", "MemoryError()"}, swept
    assert swept[-30:] == ["as unrefused"] * 30


# A sub-interpreter that claims the module a second time, after its first import failed once
# the claim was made (tests/children/sub_claims_twice.py), keeps the end-of-interpreter capsule
# of the first claim: replacing it would run its destructor, which would end the second claim
# at once and let a nested sub-interpreter in while the sub-interpreter still holds its module.
# Only where a legacy sub-interpreter can own the module.
@pytest.mark.skipif(
    SUB_FIRST != "imported",
    reason="here the main interpreter owns the module from a sub-interpreter's first import on",
)
def test_a_second_claim_by_the_same_subinterpreter_keeps_its_ownership():
    expect_output(
        CHILDREN / "sub_claims_twice.py",
        "sub, first import: failed\n"
        "sub, second import: imported\n"
        "nested sub while the sub owns it: refused\n"
        "main afterwards: imported, main\n",
        owned_at_exit=True,
    )


# While a sub-interpreter owns the module, the main interpreter is refused with the module's
# message and the owner keeps working; once the owner has been finalised, the main
# interpreter imports.
def test_a_live_owner_keeps_the_main_interpreter_out_until_it_ends():
    steps = """
sub = start()
run(sub, "WHO = 'sub'\\n" + USE)
WHO = "main while the sub lives"
exec(USE)
run(sub, "WHO = 'sub again'\\n" + USE)
end(sub)
WHO = "main after the sub"
exec(USE)
"""
    assert outcomes("legacy", steps) == [
        ("sub", SUB_FIRST),
        ("main while the sub lives", MAIN_WHILE_SUB_LIVES),
        ("sub again", SUB_FIRST),
        ("main after the sub", "imported"),
    ]


# CPython refuses a single-phase module in an isolated sub-interpreter, on 3.12 only after its
# initialisation function ran there. The main interpreter imports it next, while that
# sub-interpreter still lives, and a legacy sub-interpreter is refused after that: by the
# module, or on a free-threaded CPython by CPython again.
def test_refused_import_in_an_isolated_subinterpreter_leaves_no_owner():
    steps = (
        """
isolated = start()
run(isolated, "WHO = 'isolated'\\n" + USE)
WHO = "main"
exec(USE)
end(isolated)
"""
        + WAYS["legacy"]
        + """
legacy = start()
run(legacy, "WHO = 'legacy'\\n" + USE)
end(legacy)
"""
    )
    assert outcomes("isolated", steps) == [
        ("isolated", CPYTHONS_REFUSAL),
        ("main", "imported"),
        ("legacy", SUB_AFTER_MAIN),
    ]
