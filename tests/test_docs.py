"""The documentation holds: the README's examples run as they stand, the messages that the README
and docs/behaviour.md quote are the module's own, and every link and repository path that the
pages name exists. (The quick start's first command is run by .ci/steps/15-quickstart.sh, the
sub-interpreter refusal is held against docs/behaviour.md in test_subinterpreters.py.)"""

import copy
import doctest
import functools
import heapq
import itertools
import pickle
import re
import sys
import time
import weakref
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import run_python
from velmora_native import PriorityQueue

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = ["README.md", "CONTRIBUTING.md", "docs/behaviour.md", "docs/platforms.md"]
# The pages every reader reaches from the README.
LINKED_FROM_README = [
    "docs/behaviour.md",
    "docs/platforms.md",
    "docs/performance.md",
    "docs/design.md",
    "CONTRIBUTING.md",
]

pytestmark = pytest.mark.skipif(not README.exists(), reason="no README beside the tests")

FENCE = re.compile(r"^ *```(\w*)\n(.*?)^ *```$", re.S | re.M)


def text_of(page):
    return (ROOT / page).read_text()


def flat(text):
    """The text with every run of white space made one space, as a reader sees wrapped lines."""
    return " ".join(text.split())


def python_blocks(page):
    """The page's ```python blocks that import the module: the ones meant to run as they are."""
    return [
        body
        for lang, body in FENCE.findall(text_of(page))
        if lang == "python" and "from velmora_native import" in body
    ]


def dedent_block(body):
    indent = min(len(line) - len(line.lstrip()) for line in body.splitlines() if line.strip())
    return "\n".join(line[indent:] for line in body.splitlines()) + "\n"


def test_the_readme_has_runnable_examples():
    assert python_blocks("README.md"), "no ```python block in the README imports the module"


@pytest.mark.parametrize("index", range(len(python_blocks("README.md")) if README.exists() else 0))
def test_a_readme_example_runs_as_it_stands(index):
    code = dedent_block(python_blocks("README.md")[index])
    result = run_python(code)
    assert result.returncode == 0, code + result.stdout + result.stderr
    assert result.stderr == ""


@functools.cache
def readme_fifo_queue():
    """The README's first-in-first-out recipe, the class as the README defines it."""
    (block,) = [body for body in python_blocks("README.md") if "class FifoQueue" in body]
    namespace = {}
    exec(dedent_block(block), namespace)
    return namespace["FifoQueue"]


SEQ_BITS = 3  # 8 sequence numbers: the recipe renumbers every few pushes


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(st.integers(0, 3), st.none()), max_size=120))
def test_the_readme_fifo_recipe_keeps_its_order_when_it_renumbers(steps):
    # Each step pushes at a level, or pops (None); heapq on (level, count) is the order wanted.
    # Fewer than 2**SEQ_BITS entries are queued at once, so every push fits.
    queue, model, count = readme_fifo_queue()(seq_bits=SEQ_BITS), [], itertools.count()
    for level in steps:
        if level is None or len(model) == 2**SEQ_BITS - 1:
            expected = heapq.heappop(model)[2] if model else None
            assert queue.pop() == expected
        if level is not None:
            n = next(count)
            heapq.heappush(model, (level, n, n))
            queue.push(level, n)
    assert [queue.pop() for _ in range(len(model) + 1)] == [
        *(heapq.heappop(model)[2] for _ in range(len(model))),
        None,
    ]


def test_the_readme_fifo_recipe_refuses_a_push_it_cannot_number():
    queue = readme_fifo_queue()(seq_bits=SEQ_BITS)
    for n in range(2**SEQ_BITS):
        queue.push(n % 2, n)
    with pytest.raises(OverflowError, match="entries queued at once"):
        queue.push(0, "one too many")
    with pytest.raises(OverflowError, match="level out of range"):
        queue.push(2 ** (31 - SEQ_BITS), "too high a level")
    expected = [n for n in range(2**SEQ_BITS) if n % 2 == 0] + [
        n for n in range(2**SEQ_BITS) if n % 2
    ]
    assert [queue.pop() for _ in range(2**SEQ_BITS + 1)] == [*expected, None]


@pytest.mark.thread_unsafe(reason="doctest swaps sys.stdout, which every thread writes to")
def test_the_readme_sessions_give_what_they_show():
    sessions = [body for lang, body in FENCE.findall(text_of("README.md")) if lang == "pycon"]
    runner = doctest.DocTestRunner()
    for number, body in enumerate(sessions):
        runner.run(doctest.DocTestParser().get_doctest(body, {}, f"session {number}", "README", 0))
    failed, attempted = runner.summarize(verbose=False)
    assert attempted > 0 and failed == 0


def raised(call):
    try:
        call()
    except (TypeError, OverflowError) as error:  # what the pages quote
        return error
    raise AssertionError("the call did not raise")


# A call each page says raises, and which pages quote its message as `Type: message`.
BOTH = ["README.md", "docs/behaviour.md"]
QUOTED = [
    (pickle.dumps, BOTH),
    (copy.copy, BOTH),
    (copy.deepcopy, BOTH),
    (weakref.ref, BOTH),
    (lambda q: q.push(int(time.time() * 1000), "epoch milliseconds"), ["README.md"]),
]


@pytest.mark.parametrize(("call", "pages"), QUOTED)
def test_a_quoted_message_is_the_modules(call, pages):
    error = raised(lambda: call(PriorityQueue()))
    message = f"{type(error).__name__}: {error}"
    for page in pages:
        assert f"`{message}`" in flat(text_of(page)), f"{page} does not quote {message!r}"


def api_rows():
    """The rows of the README's API tables: (calls, what the row says they raise)."""
    api = text_of("README.md").split("\n## API\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in api.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 2 and cells[0] not in ("call", "---"):
            rows.append((re.findall(r"`([^`]+)`", cells[0]), cells[1]))
    return rows


EXACT = re.compile(r"^`(\w+): ([^`]+)`$")
PREFIX = re.compile(r"^`(\w+): ([^`]+)` followed by the interpreter's message, such as `([^`]+)`$")
OWN = re.compile(r'^the interpreter\'s own `(\w+)` \("([^"]+)"(?:; on Windows "([^"]+)")?\)$')


def test_every_api_row_holds():
    checked = 0
    for calls, says in api_rows():
        if not calls:  # only exhausted memory makes it: test_lifetime.py meets it
            assert says.startswith("`MemoryError`"), says
            continue
        for number, call in enumerate(calls):
            namespace = {"PriorityQueue": PriorityQueue, "q": PriorityQueue(), "x": object()}
            error = raised(lambda: eval(call, namespace))  # noqa: B023 (called at once)
            if match := EXACT.match(says):
                expected = f"{match[1]}: {match[2]}"
                assert f"{type(error).__name__}: {error}" == expected, call
            elif match := PREFIX.match(says):
                assert type(error).__name__ == match[1] and str(error).startswith(match[2]), call
                if number == 0:
                    assert str(error) == match[2] + match[3], call
            elif match := OWN.match(says):
                own = match[3] if sys.platform == "win32" and match[3] else match[2]
                assert type(error).__name__ == match[1] and str(error) == own, call
            else:
                raise AssertionError(f"an API row in a form this test cannot read: {says}")
            checked += 1
    assert checked >= 12, "the API tables were not found"


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces made dashes."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(page):
    text = FENCE.sub("", text_of(page))
    return {slug(m) for m in re.findall(r"^#+ (.+)$", text, re.M)}


def links(page):
    text = FENCE.sub("", text_of(page))
    return [t for t in re.findall(r"\]\(([^)\s]+)\)", text) if not t.startswith(("http", "#"))]


@pytest.mark.parametrize("page", PAGES)
def test_every_link_leads_somewhere(page):
    for target in links(page):
        path, _, anchor = target.partition("#")
        resolved = ((ROOT / page).parent / path).resolve()
        assert resolved.exists(), f"{page} links {target}, which does not exist"
        if anchor:
            named = resolved.relative_to(ROOT).as_posix()
            assert anchor in anchors(named), f"{page} links {target}: no such heading"


def test_the_readme_links_every_other_page():
    linked = {((ROOT / p).resolve().relative_to(ROOT).as_posix()) for p in links("README.md")}
    assert not set(LINKED_FROM_README) - {t.partition("#")[0] for t in linked}


# A repository path in inline code (`src/platform/os_linux.cpp`) or a script that a command runs
# (python3 tools/test_all.py); generated folders such as build/ are no part of the tree.
INLINE_PATH = re.compile(
    r"`((?:src|tools|tests|examples|bench|docs|\.ci|velmora_native-stubs)/[^`\s*<]*)"
)
SCRIPT = re.compile(r"(?<![\w/.-])((?:tools|bench|examples|\.ci)/[\w./-]+\.(?:py|sh))")


def named_paths(page):
    text = text_of(page)
    found = set(INLINE_PATH.findall(FENCE.sub("", text)))
    for _, body in FENCE.findall(text):
        found.update(SCRIPT.findall(body))
    return sorted(found)


@pytest.mark.parametrize("page", PAGES)
def test_every_path_a_page_names_exists(page):
    # The source distribution leaves CI out (its suite runs from an unpacked sdist).
    left_out = () if (ROOT / ".ci").exists() else (".ci/",)
    named = [path for path in named_paths(page) if not path.startswith(left_out)]
    missing = [path for path in named if not (ROOT / path).exists()]
    assert not missing, f"{page} names paths that do not exist: {missing}"
