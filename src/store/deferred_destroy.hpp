// Bounded nesting of destruction on one thread. Destroying a queue drops its items, and an item
// may be another queue whose destruction drops its items in turn: a chain of queues, each the
// item of the one before, would recurse once per link until the native stack overflows.
// DeferredDestroy lets at most kMaxDepth destructions nest on a thread. One asked for deeper
// than that is put on the thread's deferral list instead, and the outermost destruction of the
// thread destroys the listed nodes one after another once its own work is done. The list is
// intrusive, linked through a field of each node that nothing reads once the node is dead
// (supplied by Link), so deferring allocates nothing and cannot fail. Nothing here knows of the
// interpreter: destroy() is the caller's.
#pragma once

#include <type_traits>

namespace velmora::store {

// Link supplies the intrusive list:
//   static Node* next(Node& node) noexcept;
//   static void set_next(Node& node, Node* next) noexcept;
template <class Node, class Link>
class DeferredDestroy {
public:
    // A fixed depth, since nothing here can ask how much native stack is left. For queues a
    // level is one queue's deallocation, its store's destroy() and the release between them,
    // about 450 bytes of stack in a release build, so 50 levels take some 22 KiB: well within
    // the smallest thread stack Python allows (32 KiB), yet deeper than ordinary data nests.
    // The interpreter bounds its own containers otherwise: 3.10 to 3.12 at a depth of 50 too,
    // 3.13 once at most 50 of its C recursion budget remain, 3.14 once less than 32 KiB of stack
    // remain above the thread's soft limit (64 KiB in debug builds). A chain that mixes queues
    // and containers is bounded by both.
    static constexpr unsigned kMaxDepth = 50;

    // Runs destroy(node) at once, unless this thread already runs kMaxDepth destructions, in
    // which case `node` is listed and destroyed later by the outermost run on this thread. A
    // node is destroyed exactly once either way. Not noexcept: destroy() may be ended by a
    // forced unwind of the thread, which passes through. When destroy() throws while the
    // outermost run drains the list, the nodes not yet destroyed stay listed and the next
    // outermost run on this thread destroys them.
    template <class Destroy>
    static void run(Node* node, Destroy&& destroy);

    // Nodes listed and not yet destroyed, and destructions running; for tests.
    static bool has_deferred() noexcept { return tl_state.deferred != nullptr; }
    static unsigned depth() noexcept { return tl_state.depth; }

private:
    struct ThreadState {
        unsigned depth = 0;        // destructions running on this thread, at most kMaxDepth
        Node* deferred = nullptr;  // the most recently listed node; each links to the one before
    };
    // Nothing may run when a thread ends: one that the interpreter ends at exit goes there from
    // inside an interpreter call, without an unwind on Windows and macOS.
    static_assert(std::is_trivially_destructible_v<ThreadState>);

    // Counts one running destruction. Only integers: safe during any unwind.
    class Nesting {
    public:
        explicit Nesting(ThreadState& state) noexcept : state_(state) { ++state_.depth; }
        ~Nesting() { --state_.depth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        ThreadState& state_;
    };

    static inline thread_local ThreadState tl_state;
};

template <class Node, class Link>
template <class Destroy>
void DeferredDestroy<Node, Link>::run(Node* node, Destroy&& destroy) {
    ThreadState& state = tl_state;
    if (state.depth >= kMaxDepth) [[unlikely]] {
        Link::set_next(*node, state.deferred);
        state.deferred = node;
        return;
    }
    Nesting nesting(state);
    destroy(node);
    if (state.depth != 1) return;
    // The outermost destruction: each listed node is destroyed from here, one level deep, so
    // what it destroys in turn nests at most kMaxDepth deep again. A node is unlinked before it
    // is destroyed, so that a destroy() that throws leaves only untouched nodes listed.
    while (Node* listed = state.deferred) {
        state.deferred = Link::next(*listed);
        destroy(listed);
    }
}

}  // namespace velmora::store
