// What a push or pop holds on its instance while it runs (docs/design.md, "A call's hold on its
// instance"). Chosen at compile time:
//
// - With a GIL, SharedCallBorrow: the instance's borrow counter, raised for the call, and a
//   reference to the receiver of the call's own. Both are cheap there: one thread runs at a time,
//   and the reference count is a plain word.
// - Free-threaded, ThreadCallBorrow: no write to the instance at all. The caller's own reference
//   keeps the instance alive for the call (the interpreter holds `self` for the whole of every
//   call path into a method), so the call takes none; and the calls inside a queue are counted
//   on the calling thread, a chain through the calls' own frames, which deallocation consults.
//   On that build an atomic on the instance is a write to a cache line that every thread calling
//   the queue shares, and the receiver's count is the shared one, since the calling thread is
//   rarely the instance's owner: each moved the line between cores on every call.
#pragma once

#include <atomic>
#include <type_traits>

#include "host/owned_ref.hpp"
#include "host/python.hpp"
#include "surface/queue_object.hpp"

namespace velmora::surface {

// Marks the instance as in use and holds a reference to it for one method call. On the way
// out the borrow goes first, then the reference. Not noexcept to destroy: releasing the
// reference may run code.
class SharedCallBorrow {
public:
    SharedCallBorrow(PriorityQueueObject* queue, PyObject* receiver) noexcept
        : queue_(take_borrow(queue)), receiver_(host::OwnedRef::share(receiver)) {}
    ~SharedCallBorrow() { queue_->borrow_count.fetch_sub(1, std::memory_order_release); }
    SharedCallBorrow(const SharedCallBorrow&) = delete;
    SharedCallBorrow& operator=(const SharedCallBorrow&) = delete;

private:
    static PriorityQueueObject* take_borrow(PriorityQueueObject* queue) noexcept {
        queue->borrow_count.fetch_add(1, std::memory_order_acquire);
        return queue;
    }

    PriorityQueueObject* queue_;  // initialised first: the borrow is taken before the reference
    host::OwnedRef receiver_;     // a member, so it is released after the destructor's body
};

static_assert(!std::is_nothrow_destructible_v<SharedCallBorrow>);

// Records the call on its thread for its lifetime: the innermost call of the thread links to
// the one it runs inside (a nested call from a priority's __index__, or from a finaliser), so
// that inside() can tell whether any call on this thread is using a queue.
class ThreadCallBorrow {
public:
    ThreadCallBorrow(PriorityQueueObject* queue, PyObject* /* kept alive by the caller */) noexcept
        : queue_(queue), outer_(tl_innermost) {
        tl_innermost = this;
    }
    ~ThreadCallBorrow() { tl_innermost = outer_; }
    ThreadCallBorrow(const ThreadCallBorrow&) = delete;
    ThreadCallBorrow& operator=(const ThreadCallBorrow&) = delete;

    // Whether a push or pop on `queue` is running on the calling thread.
    static bool inside(const PriorityQueueObject* queue) noexcept {
        for (const ThreadCallBorrow* call = tl_innermost; call != nullptr; call = call->outer_) {
            if (call->queue_ == queue) return true;
        }
        return false;
    }

private:
    const PriorityQueueObject* queue_;
    const ThreadCallBorrow* outer_;
    // The initial-exec model: a fixed offset from the thread pointer, where the default for a
    // shared object is a call into the dynamic loader on every access. The free-threaded wheels
    // are for glibc, which keeps room for a module's few bytes of such storage at dlopen.
    [[gnu::tls_model("initial-exec")]] static constinit inline thread_local const ThreadCallBorrow*
        tl_innermost = nullptr;
};

using CallBorrow = std::conditional_t<host::kFreeThreaded, ThreadCallBorrow, SharedCallBorrow>;

}  // namespace velmora::surface
