// Heterogeneous graph: hashing, sorted views and the summary printout.
#include <functional>

#include "graph/hetero_graph.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

TEST(EdgeTypeTest, HashCombinesWithThe32BitConstant) {
    const std::hash<std::string> h;
    const EdgeType type{"orders", "user_id", "users"};
    // The first field's hash is the starting value and is not mixed with the constant; only the
    // two later fields are.
    uint64_t expected = h("orders");
    // The right side is computed from the old value before the xor is applied. Sums wrap modulo
    // 2^64, which is well defined for unsigned integers.
    expected ^= (expected << 6) + (expected >> 2) + h("user_id") + 0x9e3779b9ULL;
    expected ^= (expected << 6) + (expected >> 2) + h("users") + 0x9e3779b9ULL;
    EXPECT_EQ(EdgeTypeHash{}(type), expected);
    // Swapping the two node types must change the hash, so the fields cannot be combined
    // symmetrically.
    EXPECT_NE(EdgeTypeHash{}(type), EdgeTypeHash{}(EdgeType{"users", "user_id", "orders"}));
    EXPECT_EQ(type.key(), "orders__user_id__users");
}

TEST(HeteroGraphTest, NodeTypesSortBytewise) {
    HeteroGraph graph;
    graph.num_nodes = {{"orders", 1}, {"order", 2}, {"Users", 3}};
    // Upper case sorts before lower case in byte order, and "order" comes before "orders" because
    // it is a prefix of it.
    EXPECT_EQ(graph.node_types(), (std::vector<std::string>{"Users", "order", "orders"}));
}

TEST(HeteroGraphTest, EdgeTypesSortByJoinedKey) {
    HeteroGraph graph;
    // Indexing alone creates an entry with no edges added, and such edge types must still be
    // listed. The keys go in out of order on purpose.
    graph.edges[EdgeType{"a_b", "x", "c"}];
    graph.edges[EdgeType{"a", "x", "b"}];
    graph.edges[EdgeType{"a", "w", "z"}];
    const std::vector<EdgeType> types = graph.edge_types();
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0].key(), "a__w__z");
    EXPECT_EQ(types[1].key(), "a__x__b");
    // This key comes last because its third character 'b' is greater than the '_' found there in
    // the other two.
    EXPECT_EQ(types[2].key(), "a_b__x__c");
}

TEST(HeteroGraphTest, EmptySummary) {
    HeteroGraph graph;
    // The headings and the total are printed even when there is nothing to list.
    EXPECT_EQ(test::capture_stdout([&] { graph.print_summary(); }), "HeteroGraph\n" + std::string(60, '=') +
                                                                        "\nNode types (0):\n"
                                                                        "\nEdge types (0):\n"
                                                                        "\nTotal edges: 0\n");
}

TEST(HeteroGraphTest, SummaryListsSortedTypesAndCounts) {
    HeteroGraph graph;
    // The long name must be printed whole, which leaves no gap before its count, and a type with
    // zero nodes is still listed.
    graph.num_nodes = {{"users", 2}, {"a_table_name_of_thirty_chars__", 0}, {"orders", 3}};
    // This reference is used after the next line inserts another entry, so the edge container must
    // keep references valid on insertion.
    EdgeIndex& forward = graph.edges[EdgeType{"orders", "user_id", "users"}];
    EdgeIndex& reverse = graph.edges[EdgeType{"users", "rev_user_id", "orders"}];
    for (int64_t j = 0; j < 3; ++j) {
        // Links orders 0, 1 and 2 to users 0, 1 and 0, within the node counts above; the reverse
        // type holds the same pairs swapped.
        forward.add_edge(j, j % 2);
        reverse.add_edge(j % 2, j);
    }
    // Both directions count, so 3 + 3 gives 6.
    EXPECT_EQ(graph.total_edges(), 6);
    const std::string expected = "HeteroGraph\n" + std::string(60, '=') +
                                 "\nNode types (3):\n"
                                 "  a_table_name_of_thirty_chars__0 nodes\n"
                                 "  orders                      3 nodes\n"
                                 "  users                       2 nodes\n"
                                 "\nEdge types (2):\n"
                                 "  orders__user_id__users                          3 edges\n"
                                 "  users__rev_user_id__orders                      3 edges\n"
                                 "\nTotal edges: 6\n";
    EXPECT_EQ(test::capture_stdout([&] { graph.print_summary(); }), expected);
}

}  // namespace
}  // namespace tavik
