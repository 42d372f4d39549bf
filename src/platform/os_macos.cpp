// The operating-system calls on macOS; standard error and the backtrace are os_posix.cpp's.
//
// The lock word's sleep and wake-up. macOS 14.4 brought a documented wait on an address with a
// time-out, os_sync_wait_on_address_with_timeout() and os_sync_wake_by_address_any(); the wheels
// support macOS 11 (arm64) and 10.13 (x86_64), so those are weak imports, null on older systems,
// and checked before each use (__builtin_available would need a helper from the compiler's
// runtime library, which a build that leaves undefined symbols to the loader may not link).
// Before 14.4 the same wait is __ulock_wait()/__ulock_wake(), which libSystem exports from 10.12
// on: the calls that the os_sync functions wrap, and the ones that libc++'s own
// std::atomic::wait is built on there, so every program built with C++20 atomic waits depends on
// them and they stay. They are not declared in any public header, so they are declared here,
// weak too. C++20 std::atomic::wait is no replacement: it has no time-out, and the store lock's
// wait must wake every 10 ms to let a signal handler end it. Should neither be found, a wait is a
// short sleep and the caller looks at the word again.
#include <cstring>
#include <pthread.h>
#include <time.h>

#include "platform/os.hpp"

extern "C" {
// From <os/os_sync_wait_on_address.h> (macOS 14.4 SDK): the flags and the clock are 32-bit
// enumerations there.
int os_sync_wait_on_address(void* address, std::uint64_t value, std::size_t size,
                            std::uint32_t flags) __attribute__((weak_import));
int os_sync_wait_on_address_with_timeout(void* address, std::uint64_t value, std::size_t size,
                                         std::uint32_t flags, std::uint32_t clock,
                                         std::uint64_t timeout_ns) __attribute__((weak_import));
int os_sync_wake_by_address_any(void* address, std::size_t size, std::uint32_t flags)
    __attribute__((weak_import));
int __ulock_wait(std::uint32_t operation, void* address, std::uint64_t value,
                 std::uint32_t timeout_us) __attribute__((weak_import));
int __ulock_wake(std::uint32_t operation, void* address, std::uint64_t wake_value)
    __attribute__((weak_import));
}

namespace velmora::platform {
namespace {

constexpr std::uint32_t kOsSyncNone = 0;                  // OS_SYNC_*_BY_ADDRESS_NONE: private
constexpr std::uint32_t kOsClockMachAbsoluteTime = 32;    // OS_CLOCK_MACH_ABSOLUTE_TIME
constexpr std::uint32_t kUlockCompareAndWait = 1;         // UL_COMPARE_AND_WAIT: one process
constexpr std::uint32_t kUlockNoErrno = 0x01000000;       // ULF_NO_ERRNO
constexpr std::chrono::microseconds kFallbackSleep{100};  // with neither wait found

void* address_of(std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<void*>(&word);
}

// Whether this macOS has the os_sync calls (14.4 on): all three, so a sleeper and its waker
// always use the same pair.
bool have_os_sync() noexcept {
    return os_sync_wait_on_address != nullptr && os_sync_wait_on_address_with_timeout != nullptr &&
           os_sync_wake_by_address_any != nullptr;
}

}  // namespace

void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  std::chrono::nanoseconds timeout) noexcept {
    // Each returns at once if the word has changed; EINTR, time-outs and spurious wake-ups simply
    // return, and the caller looks at the word again.
    const bool timed = timeout > std::chrono::nanoseconds::zero();
    if (have_os_sync()) {
        if (timed) {
            os_sync_wait_on_address_with_timeout(address_of(word), expected, sizeof expected,
                                                 kOsSyncNone, kOsClockMachAbsoluteTime,
                                                 static_cast<std::uint64_t>(timeout.count()));
        } else {
            os_sync_wait_on_address(address_of(word), expected, sizeof expected, kOsSyncNone);
        }
        return;
    }
    if (__ulock_wait != nullptr) {
        // The time-out is in microseconds, 0 for none; a shorter one than 1 us is rounded up.
        std::uint32_t micros = 0;
        if (timed) {
            const auto rounded = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
            micros = rounded > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(rounded);
        }
        __ulock_wait(kUlockCompareAndWait | kUlockNoErrno, address_of(word), expected, micros);
        return;
    }
    std::chrono::nanoseconds pause = kFallbackSleep;
    if (timed && timeout < pause) pause = timeout;
    timespec sleep{0, static_cast<long>(pause.count())};
    ::nanosleep(&sleep, nullptr);
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
    if (have_os_sync()) {
        os_sync_wake_by_address_any(address_of(word), sizeof(std::uint32_t), kOsSyncNone);
    } else if (__ulock_wake != nullptr) {
        __ulock_wake(kUlockCompareAndWait | kUlockNoErrno, address_of(word), 0);
    }
}

bool current_thread_name(char* out, std::size_t size) noexcept {
    if (size == 0) return false;
    out[0] = '\0';
    if (::pthread_getname_np(::pthread_self(), out, size) != 0) {
        out[0] = '\0';
        return false;
    }
    out[size - 1] = '\0';
    return out[0] != '\0';
}

// The id that threading.get_native_id() gives on macOS.
unsigned long long current_thread_id() noexcept {
    std::uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return id;
}

// In a forked child, the C library makes the forking thread the main one.
bool current_thread_is_first() noexcept { return ::pthread_main_np() != 0; }

}  // namespace velmora::platform
