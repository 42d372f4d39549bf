// The entry guard's work after its handler, and its last resorts.
#include "failure/guard.hpp"

#include <cstdlib>

#include "platform/failure_report.hpp"
#include "platform/os.hpp"

namespace velmora::failure {

using host::release_deferred;
using host::run_python;

Failure unexpected_exception_failure() {
    try {
        InternalFailure unexpected("native code failed with an unexpected C++ exception");
        return Failure::native_panic(unexpected.take_message());
    } catch (const std::bad_alloc&) {
        return Failure::out_of_memory();
    }
}

Failure store_failure(const store::StoreFailure& failure) noexcept {
    try {
        return Failure::native_panic(failure.message());
    } catch (const std::bad_alloc&) {
        return Failure::out_of_memory();
    }
}

void CaughtFailure::take_and_set() {
    set_failure(std::move(failure_));
    failure_.~Failure();
}

bool CaughtFailure::take_out_of_memory() {
    const bool out_of_memory = failure_.is_out_of_memory();
    failure_.~Failure();
    return out_of_memory;
}

void set_failure(Failure&& failure) {
    release_deferred();
    CaughtFailure unfinished;
    if (run_guarded([&] { std::move(failure).set(); }, unfinished)) return;
    if (unfinished.take_out_of_memory()) {
        run_python(PyErr_NoMemory);
        return;
    }
    // Setting the failure raised an internal failure of its own (its report is written): there
    // is no way left to tell Python.
    abort_after_unfinished_failure();
}

void abort_after_unfinished_failure(std::source_location where) noexcept {
    platform::write_failure_report("uncaught panic at ffi boundary", where);
    platform::write_failure_report("panic in a destructor during cleanup", where);
    platform::write_stderr("thread caused non-unwinding panic. aborting.\n");
    std::abort();
}

}  // namespace velmora::failure
