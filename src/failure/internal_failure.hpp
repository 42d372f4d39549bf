// InternalFailure: a failure that no caller can correct. Raising one writes its failure report
// at once (platform/failure_report.hpp), naming the thread and the source position; the entry
// guard turns it into NativePanic (see failure/guard.hpp).
#pragma once

#include <source_location>
#include <string>
#include <utility>

namespace velmora::failure {

class InternalFailure {
public:
    // Writes the failure report for `message`, raised at `where`, before anything is released.
    // An empty message is replaced by a generic text.
    explicit InternalFailure(std::string message,
                             std::source_location where = std::source_location::current());

    // A failure whose report was written before it could be thrown: a NativePanic taken back
    // from Python code was reported where it was raised. Writes no report.
    static InternalFailure already_reported(std::string message);

    const std::string& message() const noexcept { return message_; }
    // Hands the message over without copying it, so that passing it on cannot run out of memory.
    std::string take_message() noexcept { return std::move(message_); }

private:
    struct NoReport {};
    InternalFailure(NoReport, std::string message) : message_(std::move(message)) {}

    std::string message_;
};

}  // namespace velmora::failure
