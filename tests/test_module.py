"""What the interpreter sees of the module and the type: names, docs, signatures, flags,
instance surface, re-import, and the refusal of a second interpreter."""

import importlib
import re
import sys
import types
import weakref

import pytest

import velmora_native
from conftest import FREE_THREADED, SINGLE_PHASE_REFUSED, run_python
from velmora_native import PriorityQueue

TPFLAGS_IMMUTABLETYPE = 1 << 8
TPFLAGS_HEAPTYPE = 1 << 9
TPFLAGS_BASETYPE = 1 << 10
TPFLAGS_HAVE_GC = 1 << 14
# The object header, the store and the borrow counter; the header is 32 bytes instead of 16 on
# a free-threaded interpreter.
RECORD_SIZE = 80 if FREE_THREADED else 64


def test_module_holds_exactly_all_and_the_type():
    assert velmora_native.__all__ == ["PriorityQueue"]
    assert type(velmora_native.__all__) is list
    assert velmora_native.__doc__ == ""
    assert velmora_native.__name__ == "velmora_native"
    own = set(vars(velmora_native)) - set(vars(types.ModuleType("blank"))) - {"__file__"}
    assert own == {"__all__", "PriorityQueue"}
    assert isinstance(PriorityQueue, type)


def test_type_names_docs_and_signatures():
    assert PriorityQueue.__module__ == "builtins"
    assert PriorityQueue.__name__ == "PriorityQueue"
    assert PriorityQueue.__qualname__ == "PriorityQueue"
    assert PriorityQueue.__doc__ == ""
    assert PriorityQueue.__text_signature__ == "()"
    assert PriorityQueue.push.__text_signature__ == "($self, priority, item)"
    assert PriorityQueue.pop.__text_signature__ == "($self)"
    assert PriorityQueue.push.__doc__ is None
    assert PriorityQueue.pop.__doc__ is None
    assert PriorityQueue.__bases__ == (object,)
    assert {"push", "pop"} <= set(vars(PriorityQueue))


def test_type_flags_and_record_size():
    flags = PriorityQueue.__flags__
    assert flags & TPFLAGS_HEAPTYPE
    assert not flags & (TPFLAGS_BASETYPE | TPFLAGS_HAVE_GC | TPFLAGS_IMMUTABLETYPE)
    assert PriorityQueue.__basicsize__ == RECORD_SIZE
    assert PriorityQueue.__itemsize__ == 0
    assert PriorityQueue.__dictoffset__ == 0
    assert PriorityQueue.__weakrefoffset__ == 0


def test_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Derived(PriorityQueue):
            pass


def test_instance_surface_is_objects_default():
    queue = PriorityQueue()
    with pytest.raises(AttributeError):
        queue.label = "x"
    with pytest.raises(TypeError):
        weakref.ref(queue)
    with pytest.raises(TypeError):
        len(queue)
    assert not hasattr(queue, "__dict__")
    assert bool(queue) is True  # no length or truth slot: an empty queue is true
    assert re.fullmatch(r"<builtins\.PriorityQueue object at 0x[0-9a-fA-F]+>", repr(queue))
    assert str(queue) == repr(queue)
    assert hash(queue) == object.__hash__(queue)
    other = PriorityQueue()
    assert queue == queue and queue != other


def test_size_is_the_basic_size_however_many_items():
    queue = PriorityQueue()
    assert sys.getsizeof(queue) == RECORD_SIZE
    item = object()
    for _ in range(10**6):
        queue.push(0, item)
    assert sys.getsizeof(queue) == RECORD_SIZE


@pytest.mark.thread_unsafe(reason="takes the module out of sys.modules, which every thread uses")
def test_reimport_gives_the_identical_module_and_type():
    module, queue_type = velmora_native, PriorityQueue
    try:
        for _ in range(2):
            del sys.modules["velmora_native"]
            again = importlib.import_module("velmora_native")
            assert again is module
            assert again.PriorityQueue is queue_type
            assert again.__all__ == ["PriorityQueue"]
    finally:
        sys.modules["velmora_native"] = module
    queue = again.PriorityQueue()
    queue.push(1, "still works")
    assert queue.pop() == "still works"


# A free-threaded CPython turns its GIL on, with a RuntimeWarning, to import a module that has
# not declared it needs none. PYTHONWARNINGS=error is -W error: the warning fails the import.
# PYTHON_GIL is emptied, which CPython reads as unset: 0 there would keep the GIL off anyway.
@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded CPython can run without a GIL")
def test_the_import_leaves_the_gil_off():
    done = run_python(
        """
        import sys
        assert not sys._is_gil_enabled(), "the GIL is on before the import"
        import velmora_native
        velmora_native.PriorityQueue().push(1, "x")
        print("GIL enabled:", sys._is_gil_enabled())
        """,
        env={"PYTHONWARNINGS": "error", "PYTHON_GIL": ""},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "GIL enabled: False\n"
    assert done.stderr == ""


# Each way starts a legacy (shared-state) interpreter, so that the module's own check is what
# refuses it, and not the interpreter's refusal of single-phase modules in isolated ones. A
# free-threaded CPython refuses the module in every sub-interpreter itself.
SUBINTERPRETER_WAYS = {
    "testcapi": """
import _testcapi

def run_in_second(code):
    _testcapi.run_in_subinterp(code)
""",
    "interpreters": """
import sys

if sys.version_info >= (3, 13):
    import _interpreters

    def run_in_second(code):
        _interpreters.exec(_interpreters.create("legacy"), code)
else:
    import _xxsubinterpreters as _interpreters

    def run_in_second(code):
        config = {"isolated": False} if sys.version_info >= (3, 12) else {}
        _interpreters.run_string(_interpreters.create(**config), code)
""",
}

# Runs in the second interpreter: records how its import went.
IMPORT_IN_SECOND = """
import os
try:
    import velmora_native
except ImportError as exc:
    outcome = "ImportError: " + str(exc)
except BaseException as exc:
    outcome = "other: " + type(exc).__name__ + ": " + str(exc)
else:
    outcome = "imported"
with open(os.environ["RESULT_PATH"], "w") as out:
    out.write(outcome)
"""

FIRST_INTERPRETER = """
import sys
import velmora_native

queue = velmora_native.PriorityQueue()
queue.push(2, "two")
run_in_second(IMPORT_IN_SECOND)
queue.push(1, "one")
assert [queue.pop(), queue.pop(), queue.pop()] == ["one", "two", None]
del sys.modules["velmora_native"]
import velmora_native as again
assert again.PriorityQueue is type(queue)
print("FIRST INTERPRETER OK")
"""


@pytest.mark.parametrize("way", sorted(SUBINTERPRETER_WAYS))
def test_second_interpreter_is_refused_and_first_keeps_working(way, tmp_path, monkeypatch):
    probe = run_python(SUBINTERPRETER_WAYS[way])
    if probe.returncode != 0:
        pytest.skip(
            f"this CPython offers no sub-interpreter through {way}: {probe.stderr.strip()[-200:]}"
        )
    result_path = tmp_path / "outcome.txt"
    monkeypatch.setenv("RESULT_PATH", str(result_path))
    code = (
        SUBINTERPRETER_WAYS[way] + f"IMPORT_IN_SECOND = {IMPORT_IN_SECOND!r}\n" + FIRST_INTERPRETER
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert "FIRST INTERPRETER OK" in done.stdout
    outcome = result_path.read_text()
    assert outcome.startswith("ImportError: "), outcome
    if FREE_THREADED:
        assert outcome == "ImportError: " + SINGLE_PHASE_REFUSED
    else:
        assert "sub-interpreters" in outcome
