// The operating-system calls on Windows 8 and later: WaitOnAddress() and WakeByAddressSingle()
// (synchronization.lib) for the lock word, the thread's id and description, a backtrace of return
// addresses, and WriteFile() to the standard error handle. Standard error is the process's handle
// rather than a C runtime's descriptor 2: a module built with another C runtime than the
// interpreter's has a table of descriptors of its own, and the handle is the one that both share.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/os.hpp"

namespace velmora::platform {
namespace {

constexpr int kBacktraceDepth = 62;  // CaptureStackBackTrace's limit on older Windows

// GetThreadDescription() exists from Windows 10 version 1607 on, so it is looked up when needed.
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetThreadDescriptionFunction find_get_thread_description() noexcept {
    for (const wchar_t* library : {L"kernel32.dll", L"kernelbase.dll"}) {
        HMODULE module = ::GetModuleHandleW(library);
        if (module == nullptr) continue;
        if (FARPROC found = ::GetProcAddress(module, "GetThreadDescription")) {
            // Through a function type without parameters, which converts to any other one.
            return reinterpret_cast<GetThreadDescriptionFunction>(
                reinterpret_cast<void (*)()>(found));
        }
    }
    return nullptr;
}

// When `thread` was created, in 100 ns units since 1601; 0 when it cannot be read.
ULONGLONG creation_time(HANDLE thread) noexcept {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The creation time of the process's first thread: the earliest of its threads'. Windows has no
// fork, so it never changes. The clock that stamps it may tick only every few milliseconds, so
// threads that the system starts beside the first one at the process's start may share it.
ULONGLONG find_first_creation_time() noexcept {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD process = ::GetCurrentProcessId();
    ULONGLONG earliest = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process) continue;
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        const ULONGLONG created = creation_time(thread);
        if (created != 0 && (earliest == 0 || created < earliest)) earliest = created;
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return earliest;
}

// Found on the first call; 0 until then, or when it cannot be found.
std::atomic<ULONGLONG> g_first_creation_time{0};

}  // namespace

void wait_on_word(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  std::chrono::nanoseconds timeout) noexcept {
    // Returns at once if the word has changed; time-outs and spurious wake-ups simply return.
    // The time-out is in milliseconds: a shorter one is rounded up, so that the wait sleeps.
    DWORD milliseconds = INFINITE;
    if (timeout > std::chrono::nanoseconds::zero()) {
        const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        milliseconds = rounded >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(rounded);
    }
    ::WaitOnAddress(reinterpret_cast<volatile VOID*>(&word), &expected, sizeof expected,
                    milliseconds);
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
    ::WakeByAddressSingle(reinterpret_cast<PVOID>(&word));
}

bool current_thread_name(char* out, std::size_t size) noexcept {
    if (size == 0) return false;
    out[0] = '\0';
    const GetThreadDescriptionFunction get_description = find_get_thread_description();
    if (get_description == nullptr) return false;
    PWSTR description = nullptr;
    if (FAILED(get_description(::GetCurrentThread(), &description)) || description == nullptr) {
        return false;
    }
    // UTF-8, cut short at a character's end when it does not fit: the most UTF-16 units, never
    // half a surrogate pair, whose conversion fits.
    const std::size_t total = ::wcslen(description);
    for (std::size_t units = std::min(total, size - 1); units > 0; --units) {
        if (units < total && IS_HIGH_SURROGATE(description[units - 1])) continue;
        const int length = ::WideCharToMultiByte(CP_UTF8, 0, description, static_cast<int>(units),
                                                 out, static_cast<int>(size - 1), nullptr, nullptr);
        if (length > 0) {
            out[length] = '\0';
            break;
        }
    }
    ::LocalFree(description);
    return out[0] != '\0';
}

unsigned long long current_thread_id() noexcept { return ::GetCurrentThreadId(); }

// Every thread created at the first thread's time counts as the first: a thread taken for the
// first wrongly only takes the interpreter back, every 10 ms of a long wait, to hear that there
// is no signal for it to handle, while the first thread taken for another could not be
// interrupted. When the time cannot be read, every thread counts, for the same reason.
bool current_thread_is_first() noexcept {
    ULONGLONG first = g_first_creation_time.load(std::memory_order_relaxed);
    if (first == 0) {
        first = find_first_creation_time();
        if (first == 0) return true;
        g_first_creation_time.store(first, std::memory_order_relaxed);
    }
    const ULONGLONG mine = creation_time(::GetCurrentThread());
    return mine == 0 || mine <= first;
}

void write_backtrace() noexcept {
    // Return addresses, each with the module that holds it and the offset there, which a
    // debugger or the module's symbols turn into a function's name.
    void* frames[kBacktraceDepth];
    const USHORT depth = ::CaptureStackBackTrace(0, kBacktraceDepth, frames, nullptr);
    for (USHORT i = 0; i < depth; ++i) {
        char line[MAX_PATH + 64];
        char module_name[MAX_PATH] = {};
        HMODULE module = nullptr;
        int length = 0;
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(frames[i]), &module) &&
            static_cast<char*>(frames[i]) >= reinterpret_cast<char*>(module) &&
            ::GetModuleFileNameA(module, module_name, sizeof module_name) != 0) {
            const char* base = module_name;
            for (const char* c = module_name; *c != '\0'; ++c) {
                if (*c == '\\' || *c == '/') base = c + 1;
            }
            const auto offset = static_cast<unsigned long long>(static_cast<char*>(frames[i]) -
                                                                reinterpret_cast<char*>(module));
            length = std::snprintf(line, sizeof line, "%2u: %s+0x%llx\n", i, base, offset);
        } else {
            length = std::snprintf(line, sizeof line, "%2u: %p\n", i, frames[i]);
        }
        if (length > 0)
            write_stderr(std::string_view(line, std::min<std::size_t>(length, sizeof line - 1)));
    }
}

void write_stderr(std::string_view text) noexcept {
    HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // no console, no redirect
    while (!text.empty()) {
        const DWORD chunk = text.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(text.size());
        DWORD written = 0;
        if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

}  // namespace velmora::platform
