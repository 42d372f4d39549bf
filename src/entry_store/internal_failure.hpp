// Internal failures: failures that no caller can correct. Raising one writes a failure report to
// file descriptor 2 at once, naming the thread and the source position; the extension surface
// turns it into NativePanic at the entry guard. No Python headers here: the store raises these
// while the interpreter lock is given up.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::store {

class InternalFailure {
public:
    // Writes the failure report for `message`, raised at `where`, before anything is released.
    // An empty message is replaced by a generic text.
    explicit InternalFailure(std::string message,
                             std::source_location where = std::source_location::current());

    // A failure that resumes one already reported elsewhere (a NativePanic raised by Python
    // code and taken back into native code): writes no report.
    static InternalFailure resumed(std::string message);

    // A failure whose report was written where it arose, before it could be thrown (the store
    // notes a failure while the interpreter lock is given up and throws it once the lock is
    // back): writes no second report.
    static InternalFailure already_reported(std::string message);

    const std::string& message() const noexcept { return message_; }
    // Hands the message over without copying it, so that passing it on cannot run out of memory.
    std::string take_message() noexcept { return std::move(message_); }

private:
    struct NoReport {};
    InternalFailure(NoReport, std::string message) : message_(std::move(message)) {}

    std::string message_;
};

// Writes one failure report (and, for the first report of the process, the backtrace note).
void write_failure_report(std::string_view message, const std::source_location& where) noexcept;

// Writes `text` to standard error as it is, bypassing every buffer.
void write_stderr(std::string_view text) noexcept;

// For a failure raised while another is still unfinished: the two closing reports, the final
// line, then abort(). Never returns.
[[noreturn]] void abort_after_unfinished_failure(
    std::source_location where = std::source_location::current()) noexcept;

}  // namespace velmora::store
