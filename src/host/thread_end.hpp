// A thread that the interpreter ends while the module runs on it: the marker that keeps the
// module's frames from touching the interpreter on the way out, the wrapper that sets it, and how
// such a thread's unwind looks to a catch handler. The rules these serve are stated once, in
// docs/design.md ("Threads ended at exit"); in short: from CPython 3.10 to 3.13, a daemon thread
// that takes the interpreter lock back while the interpreter finalises is ended inside that
// call, which may be any interpreter call that may run Python code. With glibc that is a forced
// unwind (pthread_exit), which passes every frame of the module between that call and the entry
// point; on Windows (_endthreadex), macOS and musl (whose pthread_exit unwinds nothing) the
// thread stops there and no frame of the module runs again. From 3.14 on, such a thread stays
// blocked in that call instead, and the code assumes none of these behaviours.
#pragma once

#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#if __has_include(<features.h>)
#include <features.h>  // __GLIBC__, on glibc
#endif

namespace velmora::host {

// initial-exec on glibc, because the flag below is read on every release of a reference, on the
// fast path too: the general model, usual for a module loaded with dlopen, makes each read a
// call into the dynamic loader. One byte fits the room that glibc keeps for such modules'
// initial-exec variables. musl keeps none: its loader refuses to load a module with one
// ("initial-exec TLS resolves to dynamic definition"), so elsewhere the general model stays.
#if defined(__GLIBC__)
#define VELMORA_FAST_THREAD_LOCAL __attribute__((tls_model("initial-exec")))
#else
#define VELMORA_FAST_THREAD_LOCAL
#endif

// Set, for good, once an interpreter call on this thread was left by a forced unwind. The thread
// does not hold the interpreter lock and never will again, so nothing may touch the interpreter,
// not even a reference count.
constinit inline thread_local bool tl_thread_being_ended VELMORA_FAST_THREAD_LOCAL = false;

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

// The forced unwind as a catch handler meets it. Handlers for a named type never match it, and
// the C++ runtimes differ over `catch (...)`: libstdc++ hands it to `catch (...)`, and to
// `catch (abi::__forced_unwind&)` before that, where the handler must rethrow it; libc++ hands
// it to `catch (...)` as a foreign exception whose rethrow ends the process. So `catch (...)` is
// used only where VELMORA_CATCH_ALL_IS_SAFE, behind a `catch (ForcedUnwind&)` that rethrows.
// Only glibc starts such an unwind; libstdc++ elsewhere (mingw-w64, musl) keeps the type and the
// handlers, which then never meet it. libc++ (macOS) and MSVC's runtime get neither: the module
// has no `catch (...)` there, and no unwind of this kind ever reaches it on those systems.
#if defined(__GLIBCXX__)
#define VELMORA_CATCH_ALL_IS_SAFE 1
using ForcedUnwind = abi::__forced_unwind;
#else
#define VELMORA_CATCH_ALL_IS_SAFE 0
#endif

}  // namespace velmora::host
