// The operating-system calls on Linux (futex, prctl, gettid), with glibc or musl; standard error
// and the backtrace are os_posix.cpp's. The thread name comes from prctl, which names the calling
// thread on every glibc the wheel supports: the library's own call for it exists only from glibc
// 2.34 on and would raise the wheel's manylinux floor to match.
#include "platform/os.hpp"

#include <cstring>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

// The kernel keeps at most 15 characters of a thread's name and writes 16 bytes with the NUL.
constexpr std::size_t kKernelNameSize = 16;

}  // namespace

void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  std::chrono::nanoseconds timeout) noexcept {
    // A private futex on the word itself. Returns at once if the word has changed; EINTR,
    // time-outs and spurious wake-ups simply return.
    timespec relative{};
    timespec* limit = nullptr;
    if (timeout > std::chrono::nanoseconds::zero()) {
        relative.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
        relative.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
        limit = &relative;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              limit, nullptr, 0);
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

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

unsigned long long current_thread_id() noexcept {
    return static_cast<unsigned long long>(::syscall(SYS_gettid));
}

// The first thread's id is the process id; in a forked child, the forking thread's id is the
// child's process id.
bool current_thread_is_first() noexcept {
    return ::syscall(SYS_gettid) == static_cast<long>(::getpid());
}

}  // namespace velmora::platform
