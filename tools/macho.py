"""What tools/build_wheels.py checks in a macOS module, read from its Mach-O file: the
architecture, the minimum macOS release, the libraries it loads, its undefined symbols with the
library each is bound to, and the symbols it exports. Standard library only; 64-bit
little-endian files (arm64 and x86_64), the only kind the wheels hold.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
FILE_TYPES = {6: "dylib", 8: "bundle"}
# The header flag by which each symbol the file takes from a library is bound to that library
# (the "two-level namespace"), not to whichever loaded image defines the name first.
MH_TWOLEVEL = 0x80

LC_SYMTAB = 0x2
LC_LOAD_DYLIB = 0xC
LC_CODE_SIGNATURE = 0x1D
LC_LAZY_LOAD_DYLIB = 0x20
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
LC_REQ_DYLD = 0x80000000
LC_LOAD_WEAK_DYLIB = 0x18 | LC_REQ_DYLD
LC_RPATH = 0x1C | LC_REQ_DYLD
LC_REEXPORT_DYLIB = 0x1F | LC_REQ_DYLD
LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD
LC_LOAD_UPWARD_DYLIB = 0x23 | LC_REQ_DYLD
LC_DYLD_EXPORTS_TRIE = 0x33 | LC_REQ_DYLD
LC_DYLD_INFO = 0x22
DYLIB_COMMANDS = {
    LC_LOAD_DYLIB,
    LC_LOAD_WEAK_DYLIB,
    LC_REEXPORT_DYLIB,
    LC_LAZY_LOAD_DYLIB,
    LC_LOAD_UPWARD_DYLIB,
}
PLATFORM_MACOS = 1
# A symbol looked up in every image loaded when the module loads (-undefined dynamic_lookup):
# how a macOS module takes the interpreter's symbols.
FLAT_LOOKUP = "(flat lookup)"
SELF = "(this file)"

LC_DYLD_CHAINED_FIXUPS = 0x34 | LC_REQ_DYLD
# What a binding's library ordinal names when it is not 1 and up (the n-th library loaded).
SPECIAL_ORDINALS = {0: SELF, -1: "(the main executable)", -2: FLAT_LOOKUP, -3: "(weak lookup)"}
BIND_SYMBOL_FLAGS_WEAK_IMPORT = 0x1
# A symbol table entry's type and description bits.
N_STAB = 0xE0
N_TYPE = 0x0E
N_EXT = 0x01
N_UNDF = 0x0
N_WEAK_REF = 0x40
# An undefined entry's library ordinal (the high byte of its description) for "looked up in
# every image": Apple's linker writes this one, zig's writes 0.
DYNAMIC_LOOKUP_ORDINAL = 0xFE


@dataclass(frozen=True)
class Undefined:
    name: str
    library: str  # the install name of the library it is bound to, or FLAT_LOOKUP
    weak: bool  # a weak import: left null when the library lacks it


@dataclass
class MachO:
    arch: str
    file_type: str
    minimum_macos: tuple[int, int, int] | None = None
    platform: int | None = None
    libraries: list[str] = field(default_factory=list)
    rpaths: list[str] = field(default_factory=list)
    undefined: list[Undefined] = field(default_factory=list)
    exported: set[str] = field(default_factory=set)
    signed: bool = False
    two_level: bool = False


def version(packed: int) -> tuple[int, int, int]:
    """A Mach-O version: X.Y.Z as xxxx.yy.zz in one 32-bit word."""
    return packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF


def uleb128(data: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def exported_names(trie: bytes) -> set[str]:
    """The names in an export trie, the table dyld looks exports up in: each node may end a
    name (its terminal information is not empty), and its edges carry the next characters."""
    names = set()
    pending = [(0, b"")]
    while pending:
        at, prefix = pending.pop()
        terminal_size, at = uleb128(trie, at)
        if terminal_size:
            names.add(prefix.decode())
        at += terminal_size
        children = trie[at]
        at += 1
        for _ in range(children):
            end = trie.index(b"\0", at)
            edge = trie[at:end]
            child, at = uleb128(trie, end + 1)
            pending.append((child, prefix + edge))
    return names


def sleb128_end(data: bytes, at: int) -> int:
    while data[at] & 0x80:
        at += 1
    return at + 1


def library_name(ordinal: int, libraries: list[str]) -> str:
    if ordinal > 0:
        return libraries[ordinal - 1] if ordinal <= len(libraries) else f"library {ordinal}"
    return SPECIAL_ORDINALS.get(ordinal, f"special ordinal {ordinal}")


def bound_symbols(opcodes: bytes, libraries: list[str]) -> list[Undefined]:
    """The symbols that dyld's binding opcodes (the regular and the lazy ones) bind, each with
    the library it is bound in and whether it is a weak import."""
    found = []
    ordinal, name, weak = 0, "", False
    at = 0
    while at < len(opcodes):
        opcode, immediate = opcodes[at] & 0xF0, opcodes[at] & 0x0F
        at += 1
        if opcode == 0x10:  # SET_DYLIB_ORDINAL_IMM
            ordinal = immediate
        elif opcode == 0x20:  # SET_DYLIB_ORDINAL_ULEB
            ordinal, at = uleb128(opcodes, at)
        elif opcode == 0x30:  # SET_DYLIB_SPECIAL_IMM: 0, -1, -2, -3
            ordinal = immediate - 16 if immediate else 0
        elif opcode == 0x40:  # SET_SYMBOL_TRAILING_FLAGS_IMM, then the name
            weak = bool(immediate & BIND_SYMBOL_FLAGS_WEAK_IMPORT)
            end = opcodes.index(b"\0", at)
            name, at = opcodes[at:end].decode(), end + 1
        elif opcode == 0x60:  # SET_ADDEND_SLEB
            at = sleb128_end(opcodes, at)
        elif opcode in (0x70, 0x80, 0xA0):  # SET_SEGMENT_AND_OFFSET, ADD_ADDR, DO_BIND_ADD_ADDR
            _, at = uleb128(opcodes, at)
        elif opcode == 0xC0:  # DO_BIND_ULEB_TIMES_SKIPPING_ULEB
            _, at = uleb128(opcodes, at)
            _, at = uleb128(opcodes, at)
        elif opcode == 0xD0:  # THREADED: a table size to skip, or APPLY
            if immediate == 0:
                _, at = uleb128(opcodes, at)
        elif opcode not in (0x00, 0x50, 0x90, 0xB0):  # DONE, SET_TYPE, DO_BIND (two forms)
            raise ValueError(f"unknown binding opcode {opcode:#x}")
        if opcode in (0x90, 0xA0, 0xB0, 0xC0):
            found.append(Undefined(name, library_name(ordinal, libraries), weak))
    return found


def unbound_symbols(data: bytes, symtab: tuple, bound: set[str], libraries: list) -> list:
    """The undefined entries of the symbol table that no binding names (the linker keeps some
    it found no use for), each with the library its entry names."""
    offset, count, strings, _ = symtab
    found = []
    for index in range(count):
        name_at, kind, _, desc, _ = struct.unpack_from("<IBBHQ", data, offset + 16 * index)
        if kind & N_STAB or not kind & N_EXT or kind & N_TYPE != N_UNDF:
            continue
        name = c_string(data, strings + name_at)
        if name in bound:
            continue
        ordinal = desc >> 8
        library = (
            FLAT_LOOKUP
            if ordinal in (0, DYNAMIC_LOOKUP_ORDINAL)
            else library_name(ordinal, libraries)
        )
        found.append(Undefined(name, library, bool(desc & N_WEAK_REF)))
    return found


def c_string(data: bytes, at: int) -> str:
    return data[at : data.index(b"\0", at)].decode()


def read(data: bytes) -> MachO:
    """Parses a thin 64-bit Mach-O file; raises ValueError for anything else, and for a file
    whose binding information it does not read."""
    if len(data) < 32 or struct.unpack_from("<I", data)[0] != MH_MAGIC_64:
        raise ValueError("not a 64-bit little-endian Mach-O file (a fat file is not expected)")
    cpu_type, _, file_type, commands, _, flags = struct.unpack_from("<IiIIII", data, 4)
    info = MachO(
        arch=CPU_TYPES.get(cpu_type, f"cpu type {cpu_type:#x}"),
        file_type=FILE_TYPES.get(file_type, f"file type {file_type}"),
        two_level=bool(flags & MH_TWOLEVEL),
    )
    binds, trie, symtab, chained_fixups = [], None, None, False
    at = 32
    for _ in range(commands):
        command, size = struct.unpack_from("<II", data, at)
        if command in DYLIB_COMMANDS:
            info.libraries.append(c_string(data, at + struct.unpack_from("<I", data, at + 8)[0]))
        elif command == LC_RPATH:
            info.rpaths.append(c_string(data, at + struct.unpack_from("<I", data, at + 8)[0]))
        elif command == LC_BUILD_VERSION:
            platform, minimum = struct.unpack_from("<II", data, at + 8)
            info.platform, info.minimum_macos = platform, version(minimum)
        elif command == LC_VERSION_MIN_MACOSX:
            info.platform = PLATFORM_MACOS
            info.minimum_macos = version(struct.unpack_from("<I", data, at + 8)[0])
        elif command == LC_SYMTAB:
            symtab = struct.unpack_from("<4I", data, at + 8)
        elif command == LC_DYLD_EXPORTS_TRIE:
            trie = struct.unpack_from("<II", data, at + 8)
        elif command == LC_DYLD_CHAINED_FIXUPS:
            chained_fixups = True
        elif command in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
            # rebase, bind, weak bind, lazy bind, export: an offset and a size each
            fields = struct.unpack_from("<10I", data, at + 8)
            binds += [fields[2:4], fields[6:8]]
            if fields[9]:
                trie = fields[8:10]
        elif command == LC_CODE_SIGNATURE:
            info.signed = True
        at += size
    if trie is not None:
        info.exported = exported_names(data[trie[0] : trie[0] + trie[1]])
    for offset, length in binds:
        info.undefined += bound_symbols(data[offset : offset + length], info.libraries)
    if chained_fixups:
        # Newer linkers' form of the binding information; zig's writes dyld info for every
        # target the wheels name, so a file with this is not one this reader was made for.
        raise ValueError("the bindings are chained fixups, which this reader does not read")
    if not binds:
        raise ValueError("no binding information")
    if symtab is not None:
        bound = {u.name for u in info.undefined}
        info.undefined += unbound_symbols(data, symtab, bound, info.libraries)
    info.undefined = sorted(set(info.undefined), key=lambda u: u.name)
    return info
