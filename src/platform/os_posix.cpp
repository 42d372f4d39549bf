// What Linux and macOS share of the operating-system calls: writing to standard error, file
// descriptor 2, and the backtrace that the C library's <execinfo.h> gives. musl has no such
// header: there the backtrace is one line saying so.
#include <cerrno>
#include <unistd.h>

#include "platform/os.hpp"

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define VELMORA_HAS_EXECINFO 1
#else
#define VELMORA_HAS_EXECINFO 0
#endif

namespace velmora::platform {

void write_backtrace() noexcept {
#if VELMORA_HAS_EXECINFO
    constexpr int kBacktraceDepth = 64;
    void* frames[kBacktraceDepth];
    int depth = ::backtrace(frames, kBacktraceDepth);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
#else
    write_stderr("  (no backtrace on this system: its C library has no <execinfo.h>)\n");
#endif
}

void write_stderr(std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace velmora::platform
