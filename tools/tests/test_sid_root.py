"""tools/sid_root.py's containment, on a stand-in root: a folder that holds the machine's own
/usr (bound in by the tool, as it binds any folder it is given) instead of a Debian sid
install, so that the test needs root, unshare and chroot but no download.

Whatever ends the tool, nothing it started in the root may keep running there, nor keep the
root's lock from the next maker once it has gone; while a command runs, the lock is held."""

import errno
import fcntl
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[1]
TOOL = TOOLS / "sid_root.py"
sys.path.insert(0, str(TOOLS))
try:
    import sid_root
finally:
    sys.path.remove(str(TOOLS))

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0, reason="the tool needs root (unshare, mount and chroot)"
)

# How long the kernel may take to end a namespace's processes once the tool has gone: a bound
# that turns a leftover into a failure, not a speed figure.
SETTLE = 10.0


@pytest.fixture
def root(tmp_path: Path) -> Path:
    """A root the tool takes for complete, whose programs are the machine's: each run binds
    /usr in (tool()), and the top-level folders merged into /usr are the same links here."""
    folder = tmp_path / "root"
    for name in ("proc", "dev", "sys", "etc", "usr"):
        (folder / name).mkdir(parents=True)
    for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        host = Path("/", name)
        if host.is_symlink():
            (folder / name).symlink_to(os.readlink(host))
        elif host.is_dir():
            pytest.skip(f"/{name} is not merged into /usr here; the stand-in binds /usr alone")
    (folder / sid_root.MARKER).write_text("\n".join(sid_root.PACKAGES) + "\n")
    return folder.resolve()


def lock_file(root: Path) -> Path:
    return root.parent / f".{root.name}.lock"


def in_root(root: Path) -> dict[int, str]:
    """Every process on the machine whose root folder is `root`, with its command line."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "root") == str(root):
                found[int(entry.name)] = (entry / "cmdline").read_bytes().replace(b"\0", b" ")
        except OSError:
            continue  # ended meanwhile
    return {pid: line.decode(errors="replace").strip() for pid, line in found.items()}


def holds(pid: int, path: Path) -> bool:
    folder = Path(f"/proc/{pid}/fd")
    return any(os.readlink(fd) == str(path) for fd in folder.iterdir())


def lock_is_free(root: Path) -> bool:
    """Whether a maker would get the root's lock now."""
    with open(lock_file(root), "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            assert exc.errno in (errno.EAGAIN, errno.EACCES)
            return False
        fcntl.flock(lock, fcntl.LOCK_UN)
        return True


def wait_until(condition, what, seconds: float = SETTLE) -> None:
    """Waits for `condition`; fails, saying `what` (a text, or a function that words it when
    the time is up), if it does not hold within `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"after {seconds} s, still not: {what() if callable(what) else what}")
        time.sleep(0.05)


def tool(root: Path, *command: str, **kwargs) -> subprocess.Popen:
    """The tool running `command` in `root`, with SIGINT at its default whatever this process
    inherited, as at a terminal."""
    return subprocess.Popen(
        ["env", "--default-signal=INT", sys.executable, str(TOOL), "--root", str(root)]
        + ["run", "--bind", "/usr", "--", *command],
        **kwargs,
    )


@pytest.mark.parametrize(
    "ending", [signal.SIGKILL, signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name
)
def test_nothing_in_the_root_outlives_the_tool(root: Path, ending: signal.Signals):
    mounts = Path("/proc/self/mountinfo").read_text()
    # The command leaves a child running beside it, as apt-get does dpkg. The tool's stderr is
    # dropped: an interrupt's traceback is noise, and a leftover would hold a pipe open.
    tool_process = tool(root, "sh", "-c", "sleep 600 & exec sleep 601", stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: len(in_root(root)) == 2, "both sleeps started in the root")
        running = in_root(root)
        assert sorted(running.values()) == ["sleep 600", "sleep 601"]
        assert all(holds(pid, lock_file(root)) for pid in running), "a process lacks the lock"
        assert not lock_is_free(root), "a maker could start while commands run in the root"

        tool_process.send_signal(ending)
        tool_process.wait(timeout=SETTLE)
        wait_until(lambda: not in_root(root), lambda: f"no process in the root: {in_root(root)}")
        wait_until(lambda: lock_is_free(root), "the lock free for the next maker")
    finally:
        for pid in in_root(root):
            os.kill(pid, signal.SIGKILL)
        tool_process.kill()
        tool_process.wait()
    assert Path("/proc/self/mountinfo").read_text() == mounts


@pytest.mark.parametrize(
    "script, status",
    [
        ("exit 3", 3),
        # The command is not the namespace's first process, which the kernel would shield
        # from a signal it sends itself.
        ("kill -TERM $$; exit 3", 128 + signal.SIGTERM),
        # /proc is the namespace's own: the shell finds itself there under the pid it knows.
        ('read pid rest < /proc/self/stat; [ "$pid" = $$ ]', 0),
    ],
)
def test_a_command_inside_behaves_as_outside(root: Path, script: str, status: int):
    tool_process = tool(root, "sh", "-c", script)
    assert tool_process.wait(timeout=60) == status
    assert lock_is_free(root)
