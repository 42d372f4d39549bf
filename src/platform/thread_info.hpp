// What a failure report says about the thread that fails (its name, its id and its stack), and
// whether the calling thread is the process's first one. This is the one place that asks the
// operating system about threads and stacks, so that a port to another system changes this
// header's source file alone. No Python headers: the store calls
// these while the interpreter lock is given up.
#pragma once

#include <cstddef>

namespace velmora::platform {

// Copies the calling thread's name into `out` (at most `size` - 1 characters, always
// NUL-terminated). Returns false when the thread has no name or it cannot be read; `out` then
// holds an empty string.
bool current_thread_name(char* out, std::size_t size) noexcept;

// The calling thread's id as the kernel and threading.get_native_id() know it.
long current_thread_id() noexcept;

// Whether the calling thread is the process's first thread (in a forked child, the one that
// forked), where CPython runs signal handlers. Where that cannot be told, true.
bool current_thread_is_first() noexcept;

// Writes the calling thread's stack, one frame a line, straight to file descriptor `fd`, never
// through stdio.
void write_backtrace(int fd) noexcept;

}  // namespace velmora::platform
