// Resuming a NativePanic: the module's failure, raised into Python code and come back.
#include "lib/resume.hpp"

#include <string>

#include "entry_store/internal_failure.hpp"
#include "lib/utf8.hpp"
#include "report/failure_report.hpp"

namespace velmora::lib {

void resume_panic(Failure&& raised) {
    std::string message = "Unwrapped panic from Python code";
    if (OwnedRef text = OwnedRef::steal(run_python(PyObject_Str, raised.value()))) {
        // Text that cannot be converted ends the resume here: the conversion's own exception is
        // thrown, with no banner or traceback.
        if (!utf8_text_or_pending(text.get(), message)) throw Failure::fetched(take_exception());
    } else {
        // When str() fails, its error is dropped and the default message stands.
        run_python(PyErr_Clear);
    }
    report::write_stderr(
        "--- velmora_native is resuming a native failure after fetching a NativePanic "
        "from Python ---\n"
        "Python stack trace below:\n");
    // PyErr_PrintEx prints only a pending exception, so it goes back first; printing also clears
    // it.
    std::move(raised).set();
    run_python(PyErr_PrintEx, 0);
    throw store::InternalFailure::already_reported(std::move(message));
}

}  // namespace velmora::lib
