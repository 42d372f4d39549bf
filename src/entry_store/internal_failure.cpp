// Raising an internal failure: the report goes to standard error before anything is released.
#include "entry_store/internal_failure.hpp"

#include "report/failure_report.hpp"

namespace velmora::store {
namespace {

constexpr const char* kGenericMessage = "native code failed";

}  // namespace

InternalFailure::InternalFailure(std::string message, std::source_location where)
    : message_(std::move(message)) {
    if (message_.empty()) message_ = kGenericMessage;
    report::write_failure_report(message_, where);
}

InternalFailure InternalFailure::already_reported(std::string message) {
    return InternalFailure(NoReport{}, std::move(message));
}

}  // namespace velmora::store
