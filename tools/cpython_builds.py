#!/usr/bin/env python3
"""CPython 3.14 interpreters built from a source archive, for the free-threaded runs and their
comparison: no free-threaded CPython can be installed from a package here, so the project
builds its own.

    python3 tools/cpython_builds.py                      # the test command's kinds, if missing
    python3 tools/cpython_builds.py 3.14t-tsan 3.14      # these kinds
    python3 tools/cpython_builds.py --print 3.14t        # the interpreter's path, once built
    python3 tools/cpython_builds.py --tsan-suppressions  # CPython's own, for the TSan build

The kinds:
    3.14t        free-threaded (``--disable-gil``)
    3.14t-debug  free-threaded debug build (``--with-pydebug``)
    3.14t-tsan   free-threaded, built by clang with ThreadSanitizer (``--with-thread-sanitizer``)
    3.14         the GIL build of the same tree, to compare with
    3.14-musl    the GIL build against the musl C library (Debian's musl-gcc), the musllinux
                 wheel's test interpreter; with libffi and zlib for musl built from this Debian
                 release's source packages (ctypes, zlib), without OpenSSL
    3.14t-aarch64  free-threaded for 64-bit ARM Linux, cross-built with Debian's
                 aarch64-linux-gnu gcc against the arm64 libraries of Debian's multiarch
                 ``:arm64`` -dev packages, by this machine's 3.14t; it runs under qemu-user
                 with the arm64 target root of tools/arm64_root.py as its library root

Without a kind named, the tool builds the two that the README's test command runs on, 3.14t
and 3.14t-debug, which need nothing beyond the usual build packages; the others need more of the
system (clang-16, musl-tools, the aarch64 cross compiler and Debian's arm64 libraries) and are
built when named, as CI's steps name them.

The archive is ``../shared/cpython/Python-3.14.7.tar.xz`` beside the checkout, or
``$VELMORA_CPYTHON_ARCHIVE``. Each kind is built in a copy of the tree (the archive is only read)
and installed into a cache keyed by the archive's SHA-256, ``$VELMORA_CPYTHON_CACHE`` or
``~/.cache/velmora_native/cpython``, so that later runs reuse it. An install is used only once
its build has completed: an interrupted one is built again. Concurrent runs wait for each other
per kind. Where the archive is missing, ``available()`` says why, and callers skip these
interpreters with that message (CI requires them).
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

import arm64_root

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_ARCHIVE = ROOT.parent / "shared" / "cpython" / "Python-3.14.7.tar.xz"
DEFAULT_CACHE = Path.home() / ".cache" / "velmora_native" / "cpython"
COMPLETE = ".velmora-build-complete"

# Modules that nothing here imports and that cost build time: the stdlib's largest C sources
# (decimal's bundled libmpdec, the argument-clinic test modules) and what needs a terminal or
# a display. Everything the suite and pip use is kept: ctypes, ssl, the C-API test modules,
# sub-interpreters, zlib.
SKIPPED_MODULES = (
    "_decimal",
    "_testclinic",
    "_testclinic_limited",
    "_tkinter",
    "_curses",
    "_curses_panel",
    "_dbm",
    "_gdbm",
    "readline",
)

KINDS: dict[str, dict[str, object]] = {
    "3.14t": {"flags": ["--disable-gil"], "binary": "python3.14t", "env": {}},
    "3.14t-debug": {
        "flags": ["--disable-gil", "--with-pydebug"],
        "binary": "python3.14td",
        "env": {},
    },
    "3.14t-tsan": {
        "flags": ["--disable-gil", "--with-thread-sanitizer"],
        "binary": "python3.14t",
        "env": {"CC": "clang-16", "CXX": "clang++-16"},
    },
    "3.14": {"flags": [], "binary": "python3.14", "env": {}},
    "3.14-musl": {"flags": [], "binary": "python3.14", "env": {}, "libc": "musl"},
    "3.14t-aarch64": {
        "flags": [
            "--disable-gil",
            "--host=aarch64-linux-gnu",
            "--build=x86_64-linux-gnu",
            # What configure cannot find out by running a program of the target's.
            "ac_cv_file__dev_ptmx=yes",
            "ac_cv_file__dev_ptc=no",
            "ac_cv_buggy_getaddrinfo=no",
        ],
        "binary": "python3.14t",
        "env": {
            "CC": "aarch64-linux-gnu-gcc",
            "CXX": "aarch64-linux-gnu-g++",
            # The build machine's pkg-config, reading only the arm64 packages' .pc files.
            "PKG_CONFIG": "pkg-config",
            "PKG_CONFIG_LIBDIR": "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig",
        },
        # The interpreter of the same tree that runs the build's own scripts (freezing, the
        # generated sysconfig data, compileall): the free-threaded one, which the x86_64 runs
        # build anyway.
        "build_python": "3.14t",
        "emulated": True,
    },
}

# What the tool builds when no kind is named: the README test command's free-threaded runs,
# which noxfile.py makes its sessions of.
DEFAULT_KINDS = ("3.14t", "3.14t-debug")


def archive() -> Path:
    return Path(os.environ.get("VELMORA_CPYTHON_ARCHIVE", DEFAULT_ARCHIVE))


def available() -> str | None:
    """None when the archive is there; otherwise the reason these interpreters are skipped."""
    if archive().is_file():
        return None
    return (
        f"no CPython source archive at {archive()}: the free-threaded 3.14t interpreters and "
        f"the GIL 3.14 built from it are skipped (set VELMORA_CPYTHON_ARCHIVE to its path)"
    )


def archive_digest() -> str:
    digest = hashlib.sha256()
    with archive().open("rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def cache_dir() -> Path:
    base = Path(os.environ.get("VELMORA_CPYTHON_CACHE", DEFAULT_CACHE))
    return base / archive_digest()[:16]


def prefix(kind: str) -> Path:
    return cache_dir() / kind


def interpreter(kind: str) -> Path | None:
    """The built interpreter of `kind`, or None when it is not (completely) built."""
    place = prefix(kind)
    if not (place / COMPLETE).is_file():
        return None
    return place / "bin" / str(KINDS[kind]["binary"])


def runner(kind: str) -> list[str]:
    """What a program of `kind` is started under: nothing, or the emulator for its target."""
    if not KINDS[kind].get("emulated"):
        return []
    return arm64_root.emulator(arm64_root.prepare())


@contextlib.contextmanager
def kind_lock(kind: str) -> Iterator[None]:
    cache_dir().mkdir(parents=True, exist_ok=True)
    with open(cache_dir() / f"{kind}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def run_logged(command: list[str], cwd: Path, log: Path, env: dict[str, str]) -> None:
    with log.open("a") as out:
        out.write(f"\n$ {' '.join(command)}\n")
        out.flush()
        result = subprocess.run(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        tail = log.read_text(errors="replace").splitlines()[-40:]
        sys.exit(f"failed: {' '.join(command)} (in {cwd}); the end of {log}:\n" + "\n".join(tail))


def jobs() -> int:
    return max(1, len(os.sched_getaffinity(0)))


def extract(source: Path, into: Path) -> Path:
    """Unpacks the source archive `source` into `into`; returns its one top folder."""
    with tarfile.open(source) as tar:
        # The extraction filter came with 3.11.4 (and 3.10.12); Debian 12's 3.11.2, which the
        # release tools run on, predates it. The archives are the project's own inputs.
        if hasattr(tarfile, "tar_filter"):
            tar.extractall(into, filter="tar")
        else:
            tar.extractall(into)
    (tree,) = into.iterdir()
    return tree


def build(kind: str) -> Path:
    """Builds `kind` unless its complete install is cached; returns the interpreter."""
    with kind_lock(kind):
        if (found := interpreter(kind)) is not None:
            return found
        place = prefix(kind)
        shutil.rmtree(place, ignore_errors=True)
        settings = KINDS[kind]
        cross = []
        if "build_python" in settings:
            cross = [f"--with-build-python={build(str(settings['build_python']))}"]
        env = dict(os.environ, **settings["env"])  # type: ignore[arg-type]
        skipped = [f"py_cv_module_{name}=n/a" for name in SKIPPED_MODULES]
        log = cache_dir() / f"{kind}.log"
        log.write_text("")
        started = time.monotonic()
        print(f"== CPython {kind}: building into {place} (log: {log})", flush=True)
        with tempfile.TemporaryDirectory(prefix=f"cpython-{kind}-", dir=cache_dir()) as work:
            tree = extract(archive(), Path(work))
            if settings.get("libc") == "musl":
                env.update(musl_environment(place, Path(work), log))
            configure = [
                "./configure",
                f"--prefix={place}",
                "--with-ensurepip=no",
                *settings["flags"],
                *cross,
                *skipped,
            ]  # type: ignore[misc]
            run_logged(configure, tree, log, env)
            run_logged(["make", f"-j{jobs()}"], tree, log, env)
            run_logged(["make", "install"], tree, log, env)
        python = place / "bin" / str(settings["binary"])
        probe = subprocess.run([*runner(kind), python, "-VV"], capture_output=True, text=True)
        if probe.returncode != 0:
            sys.exit(f"the built {python} does not run: {probe.stderr}")
        (place / COMPLETE).write_text(probe.stdout)
        print(
            f"== CPython {kind}: built in {time.monotonic() - started:.0f} s: "
            f"{probe.stdout.strip()}",
            flush=True,
        )
        return python


# --- the musl build ------------------------------------------------------------------------

# The C libraries the suite needs that musl's interpreter cannot take from this system, each a
# Debian source package: libffi for ctypes (the suite reads the queue's record through it), zlib
# for compressed archives. OpenSSL is left out: nothing run on that interpreter goes online.
MUSL_LIBRARIES = {
    "zlib": ["./configure", "--static"],
    "libffi": [
        "./configure",
        "--disable-shared",
        "--enable-static",
        "--with-pic",
        "--disable-docs",
        "--disable-multi-os-directory",
    ],
}


def debian_release() -> str:
    for line in Path("/etc/os-release").read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "VERSION_CODENAME" and value.strip('"'):
            return value.strip('"')
    sys.exit(
        "no VERSION_CODENAME in /etc/os-release: the musl build takes its libraries' "
        "sources from this Debian release's source packages"
    )


def musl_sources(log: Path) -> dict[str, Path]:
    """The upstream archive of each of MUSL_LIBRARIES, from this Debian release's source
    packages, downloaded once by apt-get from the machine's Debian mirror (apt checks each file
    against the release's signed index) with an apt list of their own, so that the system's
    apt configuration stays as it is."""
    import sid_root  # the machine's Debian mirror, read from its apt sources

    place = cache_dir() / "musl-sources"
    found = {name: sorted(place.glob(f"{name}_*.orig.tar.*")) for name in MUSL_LIBRARIES}
    if not all(len(archives) == 1 for archives in found.values()):
        shutil.rmtree(place, ignore_errors=True)
        lists = place / "apt-lists"
        (lists / "partial").mkdir(parents=True)
        (place / "apt-cache").mkdir()
        sources = place / "sources.list"
        sources.write_text(
            "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
            f"{sid_root.mirror()} {debian_release()} main\n"
        )
        apt = [
            "apt-get",
            "-qq",
            f"-oDir::Etc::SourceList={sources}",
            "-oDir::Etc::SourceParts=/nonexistent",
            f"-oDir::State::Lists={lists}",
            f"-oDir::Cache={place / 'apt-cache'}",
        ]
        run_logged([*apt, "update"], place, log, dict(os.environ))
        run_logged(
            [*apt, "source", "--download-only", *MUSL_LIBRARIES], place, log, dict(os.environ)
        )
        found = {name: sorted(place.glob(f"{name}_*.orig.tar.*")) for name in MUSL_LIBRARIES}
    return {name: archives[0] for name, archives in found.items()}


def musl_environment(place: Path, work: Path, log: Path) -> dict[str, str]:
    """Builds MUSL_LIBRARIES for musl into `place`/musl-libraries (static, so that the
    interpreter's modules carry them) and returns what CPython's configure needs to build
    against musl and them."""
    compiler = shutil.which("musl-gcc")
    if compiler is None:
        sys.exit("no musl-gcc: the musl build needs Debian's musl-tools and musl-dev")
    machine = os.uname().machine
    # musl-gcc searches musl's headers alone; the Linux headers (linux-libc-dev) are shared
    # with glibc, and CPython and libffi need some of them. Only those folders are added.
    kernel = place / "kernel-headers"
    kernel.mkdir(parents=True)
    for name, target in (
        ("linux", "/usr/include/linux"),
        ("asm-generic", "/usr/include/asm-generic"),
        ("asm", f"/usr/include/{machine}-linux-gnu/asm"),
    ):
        (kernel / name).symlink_to(target)
    # configure checks the compiler's multiarch name against the triplet it derives from the
    # C library; musl-gcc, being gcc, would answer with glibc's.
    wrapper = place / "bin" / "musl-cc"
    wrapper.parent.mkdir(parents=True)
    wrapper.write_text(
        "#!/bin/sh\n"
        f'[ "$1" = --print-multiarch ] && {{ echo {machine}-linux-musl; exit 0; }}\n'
        f'exec {compiler} -isystem {kernel} "$@"\n'
    )
    wrapper.chmod(0o755)
    libraries = place / "musl-libraries"
    env = dict(os.environ, CC=str(wrapper), CFLAGS="-O2 -fPIC")
    for name, source in musl_sources(log).items():
        tree = extract(source, work / name)
        run_logged([*MUSL_LIBRARIES[name], f"--prefix={libraries}"], tree, log, env)
        run_logged(["make", f"-j{jobs()}"], tree, log, env)
        run_logged(["make", "install"], tree, log, env)
    return {
        "CC": str(wrapper),
        "CPPFLAGS": f"-I{libraries / 'include'}",
        "LDFLAGS": f"-L{libraries / 'lib'}",
        # Only the musl libraries' own .pc files: the system's are glibc's.
        "PKG_CONFIG_LIBDIR": str(libraries / "lib" / "pkgconfig"),
        "PKG_CONFIG_PATH": "",
    }


def tsan_suppressions() -> Path:
    """CPython's own ThreadSanitizer suppressions for a free-threaded build, taken out of the
    archive once: the interpreter's known reports, none of them in an extension module."""
    place = cache_dir() / "suppressions_free_threading.txt"
    if not place.is_file():
        cache_dir().mkdir(parents=True, exist_ok=True)
        with tarfile.open(archive()) as tar:
            (member,) = [
                m
                for m in tar.getmembers()
                if m.name.endswith("/Tools/tsan/suppressions_free_threading.txt")
            ]
            stream = tar.extractfile(member)
            assert stream is not None
            partial = place.with_suffix(".partial")
            partial.write_bytes(stream.read())
            partial.replace(place)
    return place


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("kinds", nargs="*", metavar="KIND", help=f"of {', '.join(KINDS)}")
    parser.add_argument(
        "--print",
        action="store_true",
        help="print each interpreter's path, exit 3 if one is not built",
    )
    parser.add_argument(
        "--tsan-suppressions",
        action="store_true",
        help="print the path of CPython's ThreadSanitizer suppressions file",
    )
    args = parser.parse_args()
    if unknown := [kind for kind in args.kinds if kind not in KINDS]:
        parser.error(f"unknown kind {', '.join(unknown)}: choose from {', '.join(KINDS)}")
    if (reason := available()) is not None:
        sys.exit(reason)
    if args.tsan_suppressions:
        print(tsan_suppressions())
        return
    for kind in args.kinds or list(DEFAULT_KINDS):
        if args.print:
            found = interpreter(kind)
            if found is None:
                print(
                    f"CPython {kind} is not built: python3 tools/cpython_builds.py {kind}",
                    file=sys.stderr,
                )
                sys.exit(3)
            print(found)
        else:
            print(build(kind))


if __name__ == "__main__":
    main()
