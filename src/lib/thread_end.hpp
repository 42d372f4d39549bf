// A thread that the interpreter ends while the module runs on it: the marker that keeps the
// module's frames from touching the interpreter on the way out, and the wrapper that sets it.
//
// From CPython 3.10 to 3.13, a daemon thread that tries to take the interpreter lock back while
// the interpreter finalises is ended by a forced unwind (see forced_unwind.hpp). Python code
// gives that lock up and takes it back (a sleep, I/O, the periodic switch between threads), so
// the unwind can start in any interpreter call that may run Python code: taking the lock back
// after a store operation, a release that runs a finaliser, str(), an attribute lookup, printing
// an exception. It then passes every frame of the module between that call and the entry point.
// From 3.14 on, such a thread stays blocked inside that call for good instead: nothing unwinds,
// nothing here runs, and the code assumes neither behaviour.
#pragma once

#include <type_traits>
#include <utility>

namespace velmora::lib {

// Set, for good, once an interpreter call on this thread was left by a forced unwind. The thread
// does not hold the interpreter lock and never will again, so nothing may touch the interpreter,
// not even a reference count. initial-exec, because it is read on every release of a
// reference, on the fast path too: the general model, usual for a module loaded with dlopen,
// makes each read a call into the dynamic loader. One byte fits the room that the C library
// keeps for such modules' initial-exec variables.
constinit inline thread_local bool tl_thread_being_ended
    __attribute__((tls_model("initial-exec"))) = false;

inline bool thread_is_being_ended() noexcept { return tl_thread_being_ended; }
inline void mark_thread_being_ended() noexcept { tl_thread_being_ended = true; }

namespace detail {

// Marks the thread as being ended when destroyed before returned() is called. An interpreter call
// throws no C++ exception, so only a forced unwind leaves it without returning.
class EndedUnlessReturned {
public:
    EndedUnlessReturned() noexcept = default;
    ~EndedUnlessReturned() {
        if (!returned_) mark_thread_being_ended();
    }
    EndedUnlessReturned(const EndedUnlessReturned&) = delete;
    EndedUnlessReturned& operator=(const EndedUnlessReturned&) = delete;
    void returned() noexcept { returned_ = true; }

private:
    bool returned_ = false;
};

}  // namespace detail

// Makes `call(arguments...)`, an interpreter call that may run Python code, and returns its
// result. If the thread is ended inside it, the thread is marked before the unwind reaches any
// frame of the module, so that their cleanups leave the interpreter alone. Costs nothing when
// the call returns. Every such call that the module makes goes through here.
template <class Call, class... Arguments>
[[gnu::always_inline]] inline decltype(auto) run_python(Call&& call, Arguments&&... arguments) {
    detail::EndedUnlessReturned watch;
    if constexpr (std::is_void_v<std::invoke_result_t<Call, Arguments...>>) {
        std::forward<Call>(call)(std::forward<Arguments>(arguments)...);
        watch.returned();
    } else {
        auto result = std::forward<Call>(call)(std::forward<Arguments>(arguments)...);
        watch.returned();
        return result;
    }
}

}  // namespace velmora::lib
