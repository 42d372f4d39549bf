"""tools/interpreters.py's choice of one CPython per version, on stand-in interpreters: shell
scripts that answer the probe as a CPython of a given version and real path would, so that
the order (the running one, then PATH, then pyenv's newest release) and the folding of one
interpreter found twice are seen without installing any."""

import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOOLS))
try:
    import interpreters
finally:
    sys.path.remove(str(TOOLS))


def stand_in(path: Path, version: str, real: str, implementation: str = "cpython", gil=True):
    """An executable at `path` that answers the probe as `implementation` `version`, whose
    sys.executable resolves to `real`."""
    major, minor = version.split(".")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\necho {implementation} {major} {minor} {int(not gil)} {real}\n")
    path.chmod(0o755)
    return str(path)


@pytest.fixture
def machine(tmp_path, monkeypatch):
    """An empty PATH and pyenv root of the test's own."""
    (tmp_path / "bin").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    monkeypatch.setenv("PYENV_ROOT", str(tmp_path / "pyenv"))
    return tmp_path


def pyenv(machine: Path, release: str, real: str | None = None, **kwargs) -> str:
    python = machine / "pyenv" / "versions" / release / "bin" / "python3"
    return stand_in(python, ".".join(release.split(".")[:2]), real or str(python), **kwargs)


def test_pyenv_gives_its_newest_release_of_a_version(machine):
    host = stand_in(machine / "host", "3.11", "/host/python3.11")
    for release in ("3.12.9", "3.12.10", "3.12.2"):
        pyenv(machine, release)
    found = interpreters.find(host)
    assert found["3.12"].path.endswith("/3.12.10/bin/python3")  # not the first by name, 3.12.2
    assert [Path(p).parts[-3] for p in found["3.12"].passed_over] == ["3.12.9", "3.12.2"]


def test_the_running_one_then_path_then_pyenv(machine):
    host = stand_in(machine / "host", "3.12", "/host/python3.12")
    stand_in(machine / "bin" / "python3.12", "3.12", "/usr/bin/python3.12")
    stand_in(machine / "bin" / "python3.13", "3.13", "/usr/bin/python3.13")
    pyenv(machine, "3.12.10")
    pyenv(machine, "3.13.1")
    pyenv(machine, "3.10.4")
    found = interpreters.find(host)
    assert {name: f.path for name, f in found.items()} == {
        "3.10": str(machine / "pyenv/versions/3.10.4/bin/python3"),
        "3.12": "/host/python3.12",
        "3.13": "/usr/bin/python3.13",
    }
    assert found["3.12"].why == "the interpreter running the matrix"
    assert found["3.12"].passed_over == [
        "/usr/bin/python3.12",
        str(machine / "pyenv/versions/3.12.10/bin/python3"),
    ]
    assert found["3.13"].why == "python3.13 on PATH"


def test_one_interpreter_found_twice_counts_once(machine):
    # A pyenv shim on PATH resolves to the pyenv release it runs.
    real = str(machine / "pyenv/versions/3.12.10/bin/python3.12")
    host = stand_in(machine / "host", "3.11", "/host/python3.11")
    stand_in(machine / "bin" / "python3.12", "3.12", real)
    pyenv(machine, "3.12.10", real=real)
    found = interpreters.find(host)
    assert found["3.12"].path == real and found["3.12"].passed_over == []


@pytest.mark.parametrize(
    ("version", "options"),
    [("3.9", {}), ("3.12", {"implementation": "pypy"}), ("3.13", {"gil": False})],
    ids=["older than 3.10", "not CPython", "free-threaded"],
)
def test_what_the_gil_matrix_leaves_out(machine, version, options):
    host = stand_in(machine / "host", "3.11", "/host/python3.11")
    stand_in(machine / "bin" / f"python{version}", version, "/elsewhere", **options)
    assert list(interpreters.find(host)) == ["3.11"]


def test_one_that_does_not_answer_is_passed_over(machine):
    # A pyenv shim for a version pyenv has not selected exits non-zero.
    host = stand_in(machine / "host", "3.11", "/host/python3.11")
    shim = machine / "bin" / "python3.12"
    shim.write_text("#!/bin/sh\necho 'pyenv: python3.12: command not found' >&2\nexit 127\n")
    shim.chmod(0o755)
    assert list(interpreters.find(host)) == ["3.11"]
