"""A NativePanic raised by Python code that native code takes back is resumed: the module shows
where it came from (a banner, then the Python traceback) and raises a new NativePanic with the
same message, without a failure report. A subclass of NativePanic is Python code's own
exception and passes through untouched."""

import re

import pytest

from failure_output import run_facts

SCRIPT = """
import gc, json, sys
import velmora_native

P = next(c for c in BaseException.__subclasses__() if c.__name__ == "NativePanic")

class Sub(P):
    pass

class BadStr:
    def __str__(self):
        raise ValueError("no text")

class Priority:
    def __init__(self, raised): self.raised = raised
    def __index__(self): raise self.raised

class Name(str):
    raised = None
    def __str__(self): raise Name.raised

def through_index(q, raised, item):
    q.push(Priority(raised), item)

def through_keyword_text(q, raised, item):
    Name.raised = raised
    q.push(1, item, **{{Name("surplus"): 0}})

def through_new_keyword_text(q, raised, item):
    Name.raised = raised
    velmora_native.PriorityQueue(**{{Name("surplus"): 0}})

class Text:
    raised = None
    def __str__(self): raise Text.raised

def through_conversion_text(q, raised, item):
    # The conversion's TypeError is reworded with its text, and making that text raises.
    Text.raised = raised
    q.push(Priority(TypeError(Text())), item)

q = velmora_native.PriorityQueue()
q.push(4, "kept")
item = object()
raised = {raised}
before = sys.getrefcount(item)
try:
    {path}(q, raised, item)
    caught = None
except BaseException as error:
    caught = error
# The tracebacks hold the frames that hold `item`; a reworded TypeError is freed with its
# cycle (its __index__ frame holds the Priority that holds it).
for error in (caught, raised):
    if isinstance(error, BaseException):
        error.__traceback__ = None
gc.collect()
after = sys.getrefcount(item)
facts = dict(
    same=caught is raised,
    type=[type(caught).__module__, type(caught).__qualname__],
    exact_class=type(caught) is P,
    args=list(caught.args) if caught is not None and isinstance(caught.args[0], str) else None,
    before=before, after=after,
    queue=[q.pop(), q.pop()],
)
sys.stdout.write(json.dumps(facts) + "\\n")
"""

PANIC_CASES = [
    # raised instance, the new exception's args, the last line of the printed traceback
    ('P("disk on fire")', ["disk on fire"], "native_runtime.NativePanic: disk on fire"),
    ("P()", [""], "native_runtime.NativePanic"),
    (
        "P(BadStr())",
        ["Unwrapped panic from Python code"],
        "native_runtime.NativePanic: <exception str() failed>",
    ),
    # A lone surrogate cannot be UTF-8: it shows as three replacement characters.
    ('P("caf\\u00e9 \\udc80!")', ["caf\u00e9 \ufffd\ufffd\ufffd!"], None),
]


PATHS = [
    ("through_index", "__index__"),
    ("through_keyword_text", "__str__"),
    ("through_new_keyword_text", "__str__"),
    ("through_conversion_text", "__str__"),
]


@pytest.mark.parametrize("path, frame", PATHS)
@pytest.mark.parametrize(
    "raised, args, last_line", PANIC_CASES, ids=["message", "no-args", "str-fails", "surrogate"]
)
def test_native_panic_from_python_is_resumed_with_its_message(path, frame, raised, args, last_line):
    run = run_facts(SCRIPT.format(raised=raised, path=path))
    facts = run.facts
    assert facts["type"] == ["native_runtime", "NativePanic"] and facts["exact_class"]
    assert not facts["same"], "the raised instance itself came back"
    assert facts["args"] == args
    assert facts["after"] == facts["before"]
    assert facts["queue"] == ["kept", None]

    lines = run.stderr.splitlines()
    assert re.fullmatch(r"--- .*NativePanic.* ---", lines[0]), lines[0]
    assert lines[1] == "Python stack trace below:"
    assert lines[2] == "Traceback (most recent call last):"
    assert any(line.strip().startswith("File ") and line.endswith(f"in {frame}") for line in lines)
    if last_line is not None:
        assert lines[-1] == last_line
    else:
        assert lines[-1].startswith("native_runtime.NativePanic: caf")
    assert "panicked at" not in run.stderr
    assert "note:" not in run.stderr


def test_subclass_of_native_panic_passes_through_unchanged():
    # Not a TypeError, so the priority conversion hands it on as it is.
    run = run_facts(SCRIPT.format(raised='Sub("mine")', path="through_index"))
    facts = run.facts
    assert facts["same"]
    assert facts["type"] == ["__main__", "Sub"]
    assert facts["after"] == facts["before"]
    assert facts["queue"] == ["kept", None]
    assert run.stderr == ""
