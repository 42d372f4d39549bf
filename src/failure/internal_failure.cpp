// Raising an internal failure.
#include "failure/internal_failure.hpp"

#include "platform/failure_report.hpp"

namespace velmora::failure {
namespace {

// A failure comes about in two ways: the public constructor reports it immediately, while
// already_reported() only wraps the text.
constexpr const char* kGenericMessage = "native code failed";

}  // namespace

InternalFailure::InternalFailure(std::string message, std::source_location where)
    : message_(std::move(message)) {
    // Replaced before the report is written, so the report and message() agree.
    if (message_.empty()) message_ = kGenericMessage;
    platform::write_failure_report(message_, where);
}

InternalFailure InternalFailure::already_reported(std::string message) {
    return InternalFailure(NoReport{}, std::move(message));
}

}  // namespace velmora::failure
