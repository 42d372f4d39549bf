// Bounded nesting of destruction: nodes that destroy their children in turn, as queues drop
// queues, checked for the depth reached, for each node destroyed exactly once, for the order
// within one node, and for what a throwing destroy leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "store/deferred_destroy.hpp"

namespace velmora::test {
namespace {

struct Forest;

struct Node {
    Forest* forest = nullptr;             // what destroys it: whichever run drains it
    std::vector<std::uint32_t> children;  // indices into the forest
    Node* link = nullptr;                 // the deferral list's field
    std::uint32_t destroyed = 0;
};

struct NodeLink {
    static Node* next(Node& node) noexcept { return node.link; }
    static void set_next(Node& node, Node* next) noexcept { node.link = next; }
};

using Destroy = store::DeferredDestroy<Node, NodeLink>;

void destroy_node(Node* node);

// Destroys nodes of one forest, logging (node, child) for every child dropped and keeping the
// deepest nesting seen.
struct Forest {
    std::vector<Node> nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;
    unsigned deepest = 0;
    std::int64_t throw_at = -1;  // a node whose destruction throws once, after its children

    std::uint32_t index(const Node* node) const {
        return static_cast<std::uint32_t>(node - nodes.data());
    }

    void destroy(Node* node) {
        ++node->destroyed;
        deepest = std::max(deepest, Destroy::depth());
        for (std::uint32_t child : node->children) {
            dropped.emplace_back(index(node), child);
            Destroy::run(&nodes[child], destroy_node);
        }
        if (throw_at == index(node)) {
            throw_at = -1;
            throw std::runtime_error("destroy failed");
        }
    }
    void run(std::uint32_t root) { Destroy::run(&nodes[root], destroy_node); }
    void resize(std::size_t count) {
        nodes.resize(count);
        for (Node& node : nodes) node.forest = this;
    }
    void expect_each_destroyed_once() const {
        for (std::size_t k = 0; k < nodes.size(); ++k)
            ASSERT_EQ(nodes[k].destroyed, 1u) << "node " << k;
        EXPECT_EQ(Destroy::depth(), 0u);
        EXPECT_FALSE(Destroy::has_deferred());
    }
};

void destroy_node(Node* node) { node->forest->destroy(node); }

// Node k holds node k+1 only.
void make_chain(Forest& forest, std::uint32_t length) {
    forest.resize(length);
    for (std::uint32_t k = 0; k + 1 < length; ++k) forest.nodes[k].children = {k + 1};
}

TEST(DeferredDestroy, ChainOfAMillionNestsAtMostTheBound) {
    Forest forest;
    make_chain(forest, 1'000'000);
    forest.run(0);
    forest.expect_each_destroyed_once();
    EXPECT_EQ(forest.deepest, Destroy::kMaxDepth);
    EXPECT_EQ(forest.dropped.size(), 999'999u);
}

TEST(DeferredDestroy, WithinTheBoundNothingIsDeferred) {
    Forest forest;
    make_chain(forest, Destroy::kMaxDepth);
    forest.run(0);
    forest.expect_each_destroyed_once();
    EXPECT_EQ(forest.deepest, Destroy::kMaxDepth);
    for (const Node& node : forest.nodes) EXPECT_EQ(node.link, nullptr);
}

// A wide tree of deep branches: every node's children are dropped in their own order, and each
// node is destroyed once, however the deferrals interleave.
TEST(DeferredDestroy, TreeOfDeepBranchesKeepsEachNodesOrder) {
    Forest forest;
    constexpr std::uint32_t kBranches = 20, kBranchLength = 500;
    forest.resize(1 + kBranches * kBranchLength);
    for (std::uint32_t b = 0; b < kBranches; ++b) {
        const std::uint32_t first = 1 + b * kBranchLength;
        forest.nodes[0].children.push_back(first);
        for (std::uint32_t k = first; k + 1 < first + kBranchLength; ++k)
            forest.nodes[k].children = {k + 1};
    }
    forest.run(0);
    forest.expect_each_destroyed_once();
    EXPECT_LE(forest.deepest, Destroy::kMaxDepth);
    std::vector<std::uint32_t> roots_children;
    for (auto [node, child] : forest.dropped) {
        if (node == 0) roots_children.push_back(child);
    }
    EXPECT_EQ(roots_children, forest.nodes[0].children);
}

// A destroy that throws while the outermost run drains the list: the nodes not yet destroyed
// stay listed, and the next outermost run on the thread destroys them, each once.
TEST(DeferredDestroy, ThrowWhileDrainingLeavesTheRestForTheNextRun) {
    Forest forest;
    make_chain(forest, 10 * Destroy::kMaxDepth);
    forest.throw_at = 3 * Destroy::kMaxDepth;  // a node that was deferred
    EXPECT_THROW(forest.run(0), std::runtime_error);
    EXPECT_EQ(Destroy::depth(), 0u);
    EXPECT_TRUE(Destroy::has_deferred());
    EXPECT_EQ(forest.nodes.back().destroyed, 0u);

    Forest other;
    make_chain(other, 3);
    other.run(0);
    other.expect_each_destroyed_once();
    forest.expect_each_destroyed_once();
}

}  // namespace
}  // namespace velmora::test
