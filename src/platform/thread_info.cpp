// Thread name, thread id and backtrace on Linux with glibc. The name comes from prctl, which
// names the calling thread on every glibc the wheel supports: the library's own call for it
// exists only from glibc 2.34 on and would raise the wheel's manylinux floor to match.
#include "platform/thread_info.hpp"

#include <cstring>
#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

// The kernel keeps at most 15 characters of a thread's name and writes 16 bytes with the NUL.
constexpr std::size_t kKernelNameSize = 16;
constexpr int kBacktraceDepth = 64;

}  // namespace

bool current_thread_name(char* out, std::size_t size) noexcept {
    if (size == 0) return false;
    out[0] = '\0';
    char name[kKernelNameSize + 1] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return false;
    std::size_t length = std::strlen(name);
    if (length >= size) length = size - 1;
    std::memcpy(out, name, length);
    out[length] = '\0';
    return length > 0;
}

long current_thread_id() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

// The first thread's id is the process id.
bool current_thread_is_first() noexcept {
    return current_thread_id() == static_cast<long>(::getpid());
}

void write_backtrace(int fd) noexcept {
    void* frames[kBacktraceDepth];
    int depth = ::backtrace(frames, kBacktraceDepth);
    ::backtrace_symbols_fd(frames, depth, fd);
}

}  // namespace velmora::platform
