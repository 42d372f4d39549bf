// Internal failures: failures that no caller can correct, and the failure reports that tell of
// them on standard error. Raising one writes its report at once, naming the thread and the
// source position; the entry guard turns it into NativePanic (see lib/failure/guard.hpp). No
// Python headers here: the store raises these, and writes reports, while the interpreter lock is
// given up.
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

    // A failure whose report was written before it could be thrown: the store notes a failure
    // while the interpreter lock is given up and throws it once the lock is back, and a
    // NativePanic taken back from Python code was reported where it was raised. Writes no
    // report.
    static InternalFailure already_reported(std::string message);

    const std::string& message() const noexcept { return message_; }
    // Hands the message over without copying it, so that passing it on cannot run out of memory.
    std::string take_message() noexcept { return std::move(message_); }

private:
    struct NoReport {};
    InternalFailure(NoReport, std::string message) : message_(std::move(message)) {}

    std::string message_;
};

// Writes one failure report on standard error: a header naming the thread and the source
// position, the message, in the process's first report a note on how to ask for a backtrace,
// and a native backtrace when VELMORA_NATIVE_BACKTRACE asks for one. Written straight to file
// descriptor 2, never through stdio or sys.stderr, so it appears even while the interpreter
// lock is given up.
void write_failure_report(std::string_view message, const std::source_location& where) noexcept;

}  // namespace velmora::store
