// What a long wait for a store lock does with the interpreter: the thread that runs signal
// handlers takes the interpreter lock back now and then to run the pending ones, so that Ctrl-C
// (or any handler that raises) can end a call that waits for a lock that is never released.
#include <utility>

#include "lib/gil.hpp"
#include "platform/thread_info.hpp"

namespace velmora::lib {
namespace {

// CPython runs signal handlers only on its main thread, the process's first thread unless an
// embedding program started the interpreter elsewhere. Where the first thread cannot be told,
// every waiting thread asks; PyErr_CheckSignals does nothing on the others.
bool runs_signal_handlers() noexcept { return platform::current_thread_is_first(); }

}  // namespace

store::WaitPoll::Verdict GilReleased::poll_wait() {
    if (!runs_signal_handlers()) return store::WaitPoll::stop_polling;
    // If taking the lock back ends the thread, the destructor finds no thread state to restore.
    run_python(PyEval_RestoreThread, std::exchange(saved_, nullptr));
    const bool raised = run_python(PyErr_CheckSignals) < 0;
    saved_ = PyEval_SaveThread();
    return raised ? store::WaitPoll::give_up : store::WaitPoll::keep_polling;
}

}  // namespace velmora::lib
