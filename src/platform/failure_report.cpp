// Writing failure reports.
#include "platform/failure_report.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.hpp"

namespace velmora::platform {
namespace {

constexpr const char* kBacktraceVariable = "VELMORA_NATIVE_BACKTRACE";

std::atomic<bool> g_note_written{false};

bool backtrace_requested() noexcept {
    const char* value = std::getenv(kBacktraceVariable);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// Gathers a report in one buffer, so that it reaches fd 2 in a single write and reports from
// threads failing at the same time do not interleave; a report too long for it goes in pieces.
class ReportBuffer {
public:
    void append(std::string_view text) noexcept {
        if (length_ + text.size() > sizeof data_) {
            flush();
            if (text.size() > sizeof data_) return write_stderr(text);
        }
        std::memcpy(data_ + length_, text.data(), text.size());
        length_ += text.size();
    }
    void flush() noexcept {
        write_stderr(std::string_view(data_, length_));
        length_ = 0;
    }

private:
    char data_[4096];
    std::size_t length_ = 0;
};

}  // namespace

void write_failure_report(std::string_view message, const std::source_location& where) noexcept {
    char name[64] = {};
    if (!current_thread_name(name, sizeof name)) {
        std::snprintf(name, sizeof name, "%s", "<unnamed>");
    }
    char head[512];
    int length =
        std::snprintf(head, sizeof head, "\nthread '%s' (%llu) panicked at %s:%u:%u:\n", name,
                      current_thread_id(), where.file_name(), static_cast<unsigned>(where.line()),
                      static_cast<unsigned>(where.column()));
    ReportBuffer report;
    report.append(
        std::string_view(head, length > 0 ? std::min<std::size_t>(length, sizeof head - 1) : 0));
    report.append(message);
    report.append("\n");
    if (!g_note_written.exchange(true)) {
        report.append(
            "note: set the environment variable VELMORA_NATIVE_BACKTRACE=1 to print a native "
            "stack backtrace after each failure report\n");
    }
    report.flush();
    if (backtrace_requested()) {
        write_stderr("stack backtrace:\n");
        write_backtrace();
    }
}

}  // namespace velmora::platform
