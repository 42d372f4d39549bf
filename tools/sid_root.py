#!/usr/bin/env python3
"""A Debian sid root with the newest CPythons, for testing the wheel on them without installing
anything of sid on this machine.

The root is made once with debootstrap (--variant=minbase, from the Debian mirror this
machine's apt already uses) and holds python3.14 and python3.15 with their -dbg, -dev and -venv
packages, g++, make and cmake. It lives in a cache folder outside the work tree, so that every
checkout and every rerun shares it; a marker written only after a complete install says it can
be reused. Commands run inside it with chroot, in a mount namespace of their own (unshare -m,
every mount made private first), so the machine's mount table never changes: /dev, /sys and
the folders the caller names are bound in, and /proc is the command's own. The machine's
resolver and pip configuration are copied in (pip.conf files and the CA bundle they name), the
local package folders that configuration names are bound in read-only, and PIP_* variables
pass through.

Nothing started in the root outlives this tool, however it ends (SIGKILL included): every
command, and debootstrap while it makes the root, runs in a PID namespace of its own that the
kernel empties when the tool goes. The root's lock (a file beside it) is held exclusively while
the root is made and shared while a command runs in it, and every process in the root holds it
too: a second maker waits until nothing runs in the root.

    python3 tools/sid_root.py                       # make the root (or find it complete)
    python3 tools/sid_root.py run -- python3.15 -V  # a command inside it
    python3 tools/sid_root.py --root /var/tmp/sid run -- sh

The root's folder is VELMORA_SID_ROOT, or --root, else
${XDG_CACHE_HOME:-~/.cache}/velmora_native/sid-root. Making it needs root (debootstrap, chroot
and unshare all do) and debootstrap on this machine; it is installed with apt when missing.
"""

from __future__ import annotations

import argparse
import configparser
import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from urllib.parse import urlparse

SUITE = "sid"
PACKAGES = [
    *(f"python{v}{kind}" for v in ("3.14", "3.15") for kind in ("", "-dbg", "-dev", "-venv")),
    "g++",
    "make",
    "cmake",
]
# The marker holds the package list, so that a root made for another list is made again.
MARKER = ".velmora-complete"
# A frozen copy of the archive keeps serving a Release file whose Valid-Until date has passed,
# which apt would refuse as stale; its signatures are still checked.
APT_OPTIONS = ["-o", "Acquire::Check-Valid-Until=false", "-o", "DPkg::Lock::Timeout=600"]
INSIDE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def fail(message: str) -> None:
    sys.exit(f"sid root: {message}")


def default_root() -> Path:
    if os.environ.get("VELMORA_SID_ROOT"):
        return Path(os.environ["VELMORA_SID_ROOT"]).resolve()
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    return Path(cache, "velmora_native", "sid-root").resolve()


def is_complete(root: Path) -> bool:
    marker = root / MARKER
    return marker.is_file() and marker.read_text().split() == PACKAGES


# --- the mirror ----------------------------------------------------------------------------


def apt_sources() -> list[tuple[str, list[str]]]:
    """(URI, suites) of every binary source in this machine's apt configuration, one-line
    (.list) and deb822 (.sources) files alike."""
    found: list[tuple[str, list[str]]] = []
    files = [Path("/etc/apt/sources.list")]
    folder = Path("/etc/apt/sources.list.d")
    if folder.is_dir():
        files += sorted(folder.glob("*.list")) + sorted(folder.glob("*.sources"))
    for path in files:
        if not path.is_file():
            continue
        text = path.read_text(errors="replace")
        if path.suffix == ".sources":
            for stanza in re.split(r"\n\s*\n", text):
                fields: dict[str, str] = {}
                for line in stanza.splitlines():
                    if line.startswith("#") or ":" not in line:
                        continue
                    key, _, value = line.partition(":")
                    fields[key.strip().lower()] = value.strip()
                if "deb" not in fields.get("types", "").split():
                    continue
                if fields.get("enabled", "yes").lower() == "no":
                    continue
                for uri in fields.get("uris", "").split():
                    found.append((uri, fields.get("suites", "").split()))
        else:
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
                if len(words) >= 3 and words[0] == "deb":
                    found.append((words[1], [words[2]]))
    return found


def mirror() -> str:
    """The Debian archive this machine's apt uses: the first source whose suites are Debian's
    own (not the security archive, not a third party's). VELMORA_SID_MIRROR overrides it."""
    if os.environ.get("VELMORA_SID_MIRROR"):
        return os.environ["VELMORA_SID_MIRROR"]
    releases = re.compile(r"(oldstable|stable|testing|unstable|sid|[a-z]+)(-updates|-backports)?")
    for uri, suites in apt_sources():
        if "security" in uri or not urlparse(uri).path.rstrip("/").endswith("debian"):
            continue
        if any(releases.fullmatch(s) for s in suites):
            return uri
    fail("no Debian archive found in /etc/apt/sources.list*; set VELMORA_SID_MIRROR")
    raise AssertionError  # fail() does not return


# --- making the root -----------------------------------------------------------------------


def ensure_debootstrap() -> None:
    if shutil.which("debootstrap"):
        return
    print("   installing debootstrap on this machine (apt)", flush=True)
    apt = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "-qq"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in ([*apt, "update"], [*apt, "install", "-y", "debootstrap"]):
        if subprocess.run(command, env=env).returncode != 0:
            fail(f"{' '.join(command)} failed")


@contextlib.contextmanager
def locked(root: Path, shared: bool = False):
    """The root's lock: exclusive to make the root, shared to run in it. Two checkouts
    preparing at once wait for each other, a maker waits for the commands running in the root,
    and a command waits for a maker. Yields the lock's file descriptor, which prepare() and
    run() pass on to the commands they start: the lock is the open file's, so it lasts while
    any process of those still holds it, even after this tool has gone."""
    root.parent.mkdir(parents=True, exist_ok=True)
    with open(root.parent / f".{root.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
        yield lock.fileno()


def contained(command: list[str]) -> list[str]:
    """The host command that runs `command` in a mount namespace and a PID namespace of its own,
    so that no process of it outlives this tool. unshare goes when the tool does: an
    interrupted subprocess.run kills it, and setpriv's parent-death signal kills it when the
    thread that started it ends, by SIGKILL too. --kill-child then kills unshare's child, the
    namespace's first process, and with it the kernel kills every process of the namespace: a
    dpkg that apt-get started as much as the command itself. So the thread that starts it must
    wait for it, as subprocess.run does."""
    return [
        *("setpriv", "--pdeathsig", "KILL"),
        *("unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child"),
        *command,
    ]


def prepare(root: Path | None = None) -> Path:
    """The complete root, made first if it is not; returns its folder."""
    root = root or default_root()
    if is_complete(root):
        return root
    if os.geteuid() != 0:
        fail("making the root needs root (debootstrap and chroot)")
    with locked(root) as lock:
        if is_complete(root):
            return root
        ensure_debootstrap()
        source = mirror()
        # A half-made root (a stopped run) is not repaired but made anew.
        shutil.rmtree(root, ignore_errors=True)
        print(f"== making the {SUITE} root in {root} from {source} (minutes)", flush=True)
        # debootstrap mounts /proc and /sys in the new root while it installs: in a mount
        # namespace of its own, so that the machine's mount table never sees them.
        result = subprocess.run(
            contained(["debootstrap", "--variant=minbase", SUITE, str(root), source]),
            capture_output=True,
            text=True,
            pass_fds=(lock,),
        )
        if result.returncode != 0:
            log = root / "debootstrap" / "debootstrap.log"
            detail = log.read_text(errors="replace")[-4000:] if log.is_file() else ""
            fail("debootstrap failed:\n" + result.stdout[-4000:] + result.stderr + detail)
        env = {"DEBIAN_FRONTEND": "noninteractive"}
        for command in (
            ["apt-get", *APT_OPTIONS, "-qq", "update"],
            ["apt-get", *APT_OPTIONS, "-qq", "install", "-y", "--no-install-recommends", *PACKAGES],
            ["apt-get", "clean"],
        ):
            if run(root, command, env=env, capture=True, lock=lock).returncode != 0:
                fail(f"inside the root: {' '.join(command)} failed")
        (root / MARKER).write_text("\n".join(PACKAGES) + "\n")
        print(f"   {SUITE} root complete", flush=True)
    return root


# --- running inside ------------------------------------------------------------------------


def pip_config_files() -> list[Path]:
    """The pip configuration files pip would read here, as root: site-wide, then the user's."""
    home = Path(os.path.expanduser("~"))
    names = [Path("/etc/pip.conf"), Path("/etc/xdg/pip/pip.conf")]
    names += [home / ".pip" / "pip.conf", home / ".config" / "pip" / "pip.conf"]
    if os.environ.get("PIP_CONFIG_FILE"):
        names.append(Path(os.environ["PIP_CONFIG_FILE"]))
    return [p for p in names if p.is_file()]


def pip_values() -> list[str]:
    """Every value of every pip setting, from the configuration files and the PIP_* variables,
    split on whitespace as pip splits a list."""
    values: list[str] = []
    for path in pip_config_files():
        parser = configparser.ConfigParser(interpolation=None)
        try:
            parser.read(path)
        except configparser.Error:
            continue
        for section in parser.sections():
            values += [v for _, value in parser.items(section) for v in value.split()]
    values += [v for k, value in os.environ.items() if k.startswith("PIP_") for v in value.split()]
    return values


def local_path(value: str) -> Path | None:
    """The file or folder on this machine that a pip value names (a find-links folder, a
    file:// index, the CA bundle, a constraints file), if it names one. An index's pages link
    to files beside its simple/ tree, so for an index the folder above is taken."""
    if value.startswith("file:"):
        value = urlparse(value).path
    elif not value.startswith("/"):
        return None
    path = Path(value)
    if path.name == "simple" and path.is_dir():
        path = path.parent
    return path if path.exists() else None


def copies_and_binds() -> tuple[list[Path], list[Path]]:
    """The files copied into the root at their own paths (the resolver, pip's configuration
    and the files it names), and the folders bound read-only (those it names)."""
    named = {path for value in pip_values() if (path := local_path(value))}
    files = [Path("/etc/resolv.conf"), *pip_config_files()]
    files += sorted(p for p in named if p.is_file() and p not in files)
    return files, sorted(p for p in named if p.is_dir())


def copy_in(root: Path, files: list[Path]) -> None:
    """Copies each file to its own path inside `root`, each by an atomic rename, so that runs
    sharing the root never read a half-written one."""
    for path in files:
        target = root / str(path.resolve()).lstrip("/")
        # resolv.conf is often a link; the root gets its content at the path a program opens.
        for name in {target, root / str(path).lstrip("/")}:
            if name.is_symlink():
                name.unlink()
            name.parent.mkdir(parents=True, exist_ok=True)
            with tempfile.NamedTemporaryFile(dir=name.parent, delete=False) as temporary:
                temporary.write(path.read_bytes())
            os.chmod(temporary.name, 0o644)
            os.replace(temporary.name, name)


# Runs in the new namespaces, before chroot: $1 is the root, $2 the number of read-write binds,
# then the binds (read-write ones first), then "--" and the command. The root's /proc is the
# namespace's own, so that a pid a process inside knows names the same process there. The shell
# stays the namespace's first process rather than exec the command (`|| exit` keeps it from
# doing so): the kernel drops a signal sent from inside the namespace to its first process
# unless that process handles it, which a command that kills or aborts itself does not expect;
# and the first process inherits the orphans, which the shell reaps. Its exit status is the
# command's, or 128 + the number of the signal that ended it.
MOUNT_SCRIPT = r"""
set -e
root=$1 rw=$2
shift 2
mount --make-rprivate /
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
count=0
while [ "$1" != -- ]; do
    mkdir -p "$root$1"
    mount --rbind "$1" "$root$1"
    count=$((count + 1))
    if [ "$count" -gt "$rw" ]; then mount -o remount,bind,ro "$root$1"; fi
    shift
done
shift
chroot "$root" "$@" || exit
"""


def command_inside(
    root: Path, command: list[str], binds: list[Path] = (), cwd: Path | None = None
) -> list[str]:
    """The host command that runs `command` inside `root` (contained()): read-write binds of
    `binds` (each at its own path), the machine's configuration copied in, SIGINT and SIGQUIT
    at their defaults (a shell without job control starts its background jobs with them
    ignored, and an ignored signal stays ignored across exec: the interruptible-wait test needs
    SIGINT). Call it with the root's lock held, since it writes into the root."""
    files, folders = copies_and_binds()
    copy_in(root, files)
    read_write = sorted({Path(b).resolve() for b in binds})
    read_only = [f for f in folders if f not in read_write]
    if cwd is not None:
        command = ["sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", str(cwd), *command]
    return contained(
        [
            "env",
            "--default-signal=INT,QUIT",
            "sh",
            "-c",
            MOUNT_SCRIPT,
            "sh",
            str(root),
            str(len(read_write)),
            *map(str, read_write + read_only),
            "--",
            *command,
        ]
    )


def inside_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """The caller's environment (PIP_* and the suite's own variables pass through) with the
    root's own PATH and home, and nothing of this machine's interpreters."""
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(("PYENV", "VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH", "CONDA"))
    }
    env.update(PATH=INSIDE_PATH, HOME="/root", LANG="C.UTF-8")
    env.update(extra or {})
    return env


def run(
    root: Path,
    command: list[str],
    binds: list[Path] = (),
    cwd: Path | None = None,
    env: dict[str, str] | None = None,
    capture: bool = False,
    lock: int | None = None,
) -> subprocess.CompletedProcess:
    """Runs `command` inside `root`, under the root's lock shared, or under `lock` (the file
    descriptor of the lock the caller holds already, as prepare() does)."""
    if os.geteuid() != 0:
        fail("running inside the root needs root (unshare and chroot)")
    held = contextlib.nullcontext(lock) if lock is not None else locked(root, shared=True)
    with held as fd:
        return subprocess.run(
            command_inside(root, command, binds, cwd),
            env=inside_env(env),
            capture_output=capture,
            text=True,
            pass_fds=(fd,),
        )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, help="the root's folder (default: the cache)")
    sub = parser.add_subparsers(dest="action")
    sub.add_parser("prepare", help="make the root unless it is complete (the default)")
    inside = sub.add_parser("run", help="run a command inside the root")
    inside.add_argument("--bind", type=Path, action="append", default=[], help="a folder to bind")
    inside.add_argument("--cwd", type=Path, help="the folder to start in, inside the root")
    inside.add_argument("command", nargs="+")
    args = parser.parse_args()
    root = prepare(args.root.resolve() if args.root else None)
    if args.action != "run":
        print(root)
        return 0
    return run(root, args.command, binds=args.bind, cwd=args.cwd).returncode


if __name__ == "__main__":
    sys.exit(main())
