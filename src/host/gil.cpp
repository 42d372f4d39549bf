// The poll of a long wait for a store lock.
#include "host/gil.hpp"

#include <utility>

#include "platform/os.hpp"

namespace velmora::host {

store::WaitPoll::Verdict GilReleased::poll_wait() {
    // CPython runs signal handlers only on its main thread: the process's first thread, unless an
    // embedding program started the interpreter on another one, where a wait cannot be ended so.
    if (!platform::current_thread_is_first()) return store::WaitPoll::stop_polling;
    // If taking the lock back ends the thread, the destructor finds no thread state to restore.
    run_python(PyEval_RestoreThread, std::exchange(saved_, nullptr));
    const bool raised = run_python(PyErr_CheckSignals) < 0;
    saved_ = PyEval_SaveThread();
    return raised ? store::WaitPoll::give_up : store::WaitPoll::keep_polling;
}

}  // namespace velmora::host
