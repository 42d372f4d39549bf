"""tools/windows_python.py refuses what it must: a signed file with one byte changed, in its
content or in its signature; a file signed under another root, by the same signer or another;
an unsigned file; the real files when another signer or root is pinned; and a cached
interpreter changed after it was verified. The files are the real signed interpreter's,
prepared by the tool itself (downloaded once, then cached)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOOLS))
try:
    import windows_python
finally:
    sys.path.remove(str(TOOLS))

if windows_python.missing_tools() and os.environ.get("CI") != "true":
    pytest.skip(
        f"needs {', '.join(windows_python.missing_tools())} (Debian's packages)",
        allow_module_level=True,
    )


@pytest.fixture(scope="module")
def interpreter() -> Path:
    return windows_python.prepare()


def changed_copy(source: Path, folder: Path, position) -> Path:
    """A copy of `source` in `folder` with the byte at `position(size)` flipped."""
    data = bytearray(source.read_bytes())
    data[position(len(data))] ^= 0x01
    copy = folder / source.name
    copy.write_bytes(bytes(data))
    return copy


@pytest.mark.parametrize("name", windows_python.SIGNED_FILES)
def test_the_signed_files_pass(interpreter, name):
    windows_python.verify(interpreter / name)


@pytest.mark.parametrize("name", windows_python.SIGNED_FILES)
@pytest.mark.parametrize(
    "position",
    [lambda size: size // 3, lambda size: size - 2000],
    ids=["in the content", "in the signature"],
)
def test_one_changed_byte_is_refused(interpreter, tmp_path, name, position):
    copy = changed_copy(interpreter / name, tmp_path, position)
    with pytest.raises(windows_python.Refused):
        windows_python.verify(copy)


@pytest.mark.parametrize(
    "name",
    [
        "libffi-8.dll",  # the same signer, under another root (DigiCert's)
        "vcruntime140.dll",  # another signer, under another root
    ],
)
def test_files_signed_under_another_root_are_refused(interpreter, name):
    with pytest.raises(windows_python.Refused, match="carries no root with SHA-256"):
        windows_python.verify(interpreter / name)


def test_an_unsigned_file_is_refused(interpreter, tmp_path):
    unsigned = tmp_path / "python.exe"
    subprocess.run(
        ["osslsigncode", "remove-signature", "-in", str(interpreter / "python.exe")]
        + ["-out", str(unsigned)],
        check=True,
        capture_output=True,
    )
    with pytest.raises(windows_python.Refused, match="no signature"):
        windows_python.verify(unsigned)


def test_another_pinned_root_refuses_the_real_signature(interpreter, monkeypatch):
    monkeypatch.setattr(windows_python, "ROOT_SHA256", ":".join(["00"] * 32))
    with pytest.raises(windows_python.Refused, match="no root with SHA-256 00:00"):
        windows_python.verify(interpreter / "python.exe")


def test_another_pinned_signer_refuses_the_real_signature(interpreter, monkeypatch):
    monkeypatch.setattr(windows_python, "SIGNER", ("O=Someone Else", "CN=Someone Else"))
    with pytest.raises(windows_python.Refused, match="signed by '/C=US/ST=Oregon"):
        windows_python.verify(interpreter / "python.exe")


def test_a_cached_interpreter_changed_since_is_refused(interpreter, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    copied = cache / windows_python.interpreter_dir().name
    shutil.copytree(interpreter, copied)
    changed_copy(interpreter / "python313.dll", copied, lambda size: size // 2)
    monkeypatch.setenv("VELMORA_WINDOWS_CACHE", str(cache))
    with pytest.raises(windows_python.Refused, match="python313.dll"):
        windows_python.prepare()
