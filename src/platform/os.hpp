// Every call that the module makes to the operating system: the store lock's sleep and wake-up
// and its spin pause, what a failure report says about the failing thread (its name, its id, its
// stack), whether the calling thread is the process's first one, and writing to standard error.
// One source file per system implements it, and the build picks one (VELMORA_NATIVE_PLATFORM in
// CMakeLists.txt): os_linux.cpp, os_macos.cpp and os_windows.cpp, with os_posix.cpp holding what
// Linux and macOS share, and os_portable.cpp, built from the C++ standard library alone, for any
// other system. docs/platforms.md ("What differs by system") says how they differ and what else
// a port touches; host/thread_end.hpp holds the one runtime-specific type of the layers above.
// No Python headers: the store calls these while the interpreter lock is given up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace velmora::platform {

// One pause of a spin-wait: tells the processor that this thread only polls a memory word.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_pause();
#elif defined(_MSC_VER) && defined(_M_ARM64)
    __yield();
#endif
}

// Sleeps while `word` holds `expected`, at most `timeout` when it is not zero. May return early
// for any reason (a signal, a spurious wake-up): the caller looks at the word again.
void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  std::chrono::nanoseconds timeout) noexcept;

// Wakes one thread sleeping in wait_on_word() on `word`, if any.
void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept;

// Copies the calling thread's name into `out` (at most `size` - 1 characters, always
// NUL-terminated). Returns false when the thread has no name or it cannot be read; `out` then
// holds an empty string.
bool current_thread_name(char* out, std::size_t size) noexcept;

// The calling thread's id as the system and threading.get_native_id() know it (the portable
// build has no such id: there it is a number that tells the process's threads apart).
unsigned long long current_thread_id() noexcept;

// Whether the calling thread is the process's first thread (in a forked child, the one that
// forked), where CPython runs signal handlers unless an embedding program started the
// interpreter on another thread. Where it cannot be told for sure, the answer is true: a thread
// wrongly taken for the first takes the interpreter back every 10 ms of a long wait for nothing,
// while a first thread taken for another could not have its wait interrupted.
bool current_thread_is_first() noexcept;

// Writes the calling thread's stack, one frame a line, straight to standard error, never
// through stdio.
void write_backtrace() noexcept;

// Writes `text` to standard error as it is, bypassing every buffer (stdio's and sys.stderr's).
void write_stderr(std::string_view text) noexcept;

}  // namespace velmora::platform
