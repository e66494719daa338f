// Graph builder: node types, edge resolution, warnings and notes.
#include <cmath>
#include <limits>

#include "graph/graph_builder.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::make_table;
using test::numbers;
using test::strings;

// Runs GraphBuilder::build on small in-memory databases and compares node counts, edge lists and
// the exact stderr text. A test describes its tables, make_db adds them in the given order, build
// runs the builder with its output captured, and edges_of picks one edge type from the resulting
// graph. A usable foreign key yields two edge types: one from the referring table to the target,
// named after the column, and its mirror with the prefix "rev_". Edge ends are row positions, not
// key values, so the expected numbers below are indices into the tables as written.
Database make_db(std::vector<Table> tables) {
    Database db;
    db.name = "db";
    for (Table& table : tables) db.add_table(std::move(table));
    return db;
}

// The graph together with the whole stderr text of its build. Tests compare the text in full, so
// an additional or missing line fails them too.
struct BuildResult {
    HeteroGraph graph;
    std::string err;
};

// Both captures must start before the builder runs and be collected after it. An exception from
// the builder would leave them open, and gtest aborts when a stream is captured twice, so the
// builds expected to throw call GraphBuilder::build directly.
BuildResult build(const Database& db, bool fk_note_ignores_nulls = false) {
    BuildResult result;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Without the option, as the core's own callers build it.
    result.graph = fk_note_ignores_nulls ? GraphBuilder::build(db, true) : GraphBuilder::build(db);
    result.err = testing::internal::GetCapturedStderr();
    // Notes and warnings belong on stderr; anything on stdout fails whichever test is running.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return result;
}

// A missing edge type throws out of at() instead of reading as an empty list, so a lookup also
// proves that the type exists. The reference points into the graph, which must outlive it.
const EdgeIndex& edges_of(const HeteroGraph& graph, const std::string& src, const std::string& rel,
                          const std::string& dst) {
    return graph.edges.at(EdgeType{src, rel, dst});
}

// A table without columns has no rows, yet it still gets a node type, with a count of 0.
TEST(GraphBuilderTest, TablesWithoutForeignKeys) {
    Database db = make_db({make_table("a", {numbers("x", {1.0, 2.0})}, "x"), make_table("empty", {})});
    BuildResult r = build(db);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.graph.num_nodes.at("a"), 2);
    EXPECT_EQ(r.graph.num_nodes.at("empty"), 0);
    EXPECT_TRUE(r.graph.edges.empty());
}

TEST(GraphBuilderTest, ResolvesValuesAndCountsUnresolved) {
    // 10 rows: 3 nulls, 2 values without a key, 5 resolvable.
    Database db = make_db(
        {make_table("users", {strings("id", {"u0", "u1", "u2"})}, "id"),
         make_table(
             "orders",
             {strings("user_id", {"u2", std::nullopt, "zz", "u0", std::nullopt, "u1", "yy", "u2", std::nullopt, "u0"},
                      ColumnType::TEXT)},
             std::nullopt, {{"user_id", "users"}})});
    BuildResult r = build(db);
    EXPECT_EQ(r.err, "  Note: 5 unresolved FK values in orders.user_id\n");
    // Edges follow the order of the referring rows. Order 0 holds "u2", which is users row 2, so
    // the first edge is 0 to 2; order 3 holds "u0" and gives 3 to 0. Rows 1, 4 and 8 are null and
    // rows 2 and 6 match no key, which makes the 5 in the note.
    const EdgeIndex& forward = edges_of(r.graph, "orders", "user_id", "users");
    const EdgeIndex& reverse = edges_of(r.graph, "users", "rev_user_id", "orders");
    EXPECT_EQ(forward.src, (std::vector<int64_t>{0, 3, 5, 7, 9}));
    EXPECT_EQ(forward.dst, (std::vector<int64_t>{2, 0, 1, 2, 0}));
    EXPECT_EQ(reverse.src, forward.dst);
    EXPECT_EQ(reverse.dst, forward.src);
    // The total covers both directions: 5 forward edges and 5 reverse ones.
    EXPECT_EQ(r.graph.total_edges(), 10);
}

// A null refers to no row: with fk_note_ignores_nulls the note counts only values that match no key
// (a NaN is a value), and a link whose values are all null or found prints none. The edges are the same.
TEST(GraphBuilderTest, NoteCanLeaveNullsOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<std::optional<double>> refs;
        const char* counted;  // the note by default
        const char* ignoring_nulls;
    };
    const std::vector<Case> cases = {
        {"nulls and found values",
         {std::nullopt, 1.0, std::nullopt, 2.0},
         "  Note: 2 unresolved FK values in r.tId\n",
         ""},
        {"only nulls", {std::nullopt, std::nullopt}, "  Note: 2 unresolved FK values in r.tId\n", ""},
        {"nulls, NaN and unknown values",
         {std::nullopt, 7.0, nan, 1.0, 9.0},
         "  Note: 4 unresolved FK values in r.tId\n",
         "  Note: 3 unresolved FK values in r.tId\n"},
    };
    for (const Case& c : cases) {
        Database db = make_db({make_table("t", {numbers("id", {1.0, 2.0})}, "id"),
                               make_table("r", {numbers("tId", c.refs)}, std::nullopt, {{"tId", "t"}})});
        const BuildResult counted = build(db);
        const BuildResult ignoring = build(db, true);
        EXPECT_EQ(counted.err, c.counted) << c.name;
        EXPECT_EQ(ignoring.err, c.ignoring_nulls) << c.name;
        // The option may change only the note, so the same referring rows must resolve in both
        // builds.
        EXPECT_EQ(edges_of(ignoring.graph, "r", "tId", "t").src, edges_of(counted.graph, "r", "tId", "t").src)
            << c.name;
    }
    // Text keys alike.
    Database db =
        make_db({make_table("users", {strings("id", {"u0", "u1"})}, "id"),
                 make_table("orders", {strings("user_id", {"u1", std::nullopt, "zz", std::nullopt}, ColumnType::TEXT)},
                            std::nullopt, {{"user_id", "users"}})});
    // "u1" resolves; the two nulls and "zz" make 3, and leaving the nulls out keeps only "zz".
    EXPECT_EQ(build(db).err, "  Note: 3 unresolved FK values in orders.user_id\n");
    EXPECT_EQ(build(db, true).err, "  Note: 1 unresolved FK values in orders.user_id\n");
}

// Reference -0.0 finds key 0.0 in row 0. Key 5.0 stands in rows 1 and 3, and the later row 3 wins.
// A NaN reference stays unresolved even though row 2 has a NaN key, because NaN equals nothing,
// itself included.
TEST(GraphBuilderTest, NumericKeysMatchSignedZeroNeverNaNAndLastDuplicateWins) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Database db = make_db({make_table("t", {numbers("id", {0.0, 5.0, nan, 5.0, std::nullopt})}, "id"),
                           make_table("r", {numbers("tId", {-0.0, nan, 5.0})}, std::nullopt, {{"tId", "t"}})});
    BuildResult r = build(db);
    EXPECT_EQ(r.err, "  Note: 1 unresolved FK values in r.tId\n");
    const EdgeIndex& forward = edges_of(r.graph, "r", "tId", "t");
    EXPECT_EQ(forward.src, (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(forward.dst, (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(r.graph.num_nodes.at("t"), 5);  // a null key is still a node
}

// Small whole-number keys and any other key set must resolve the same references to the same rows.
TEST(GraphBuilderTest, WholeNumberKeysResolveLikeAnyOtherKeys) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The references mix hits with values that cannot serve as a position: NaN, a fraction, a
    // negative number and 11, which lies past twice the five rows of the first key set. 1.0 is
    // small and whole but no row has it. Those five are the unresolved ones.
    const std::vector<std::optional<double>> refs = {-0.0, nan, 5.0, 2.5, 11.0, 1.0, 2.0, -1.0, 0.0};
    // The sets share their first five rows, and the sixth key of the longer ones matches no
    // reference, so one expectation fits all three. Key 5.0 resolves to row 2, the later of its
    // two rows.
    const std::vector<std::vector<std::optional<double>>> key_sets = {
        {0.0, 5.0, 5.0, std::nullopt, 2.0},        // whole numbers below twice the row count
        {0.0, 5.0, 5.0, std::nullopt, 2.0, 1e12},  // one large key
        {0.0, 5.0, 5.0, std::nullopt, 2.0, 0.5},   // one fraction
    };
    for (const auto& keys : key_sets) {
        Database db = make_db({make_table("t", {numbers("id", keys)}, "id"),
                               make_table("r", {numbers("tId", refs)}, std::nullopt, {{"tId", "t"}})});
        BuildResult r = build(db);
        EXPECT_EQ(r.err, "  Note: 5 unresolved FK values in r.tId\n") << keys.size();
        const EdgeIndex& forward = edges_of(r.graph, "r", "tId", "t");
        EXPECT_EQ(forward.src, (std::vector<int64_t>{0, 2, 6, 8})) << keys.size();
        EXPECT_EQ(forward.dst, (std::vector<int64_t>{0, 2, 4, 0})) << keys.size();
    }
}

// Row 1 points to key 1.0 in row 0, and row 2 holds its own key, so the edge 2 to 2 comes from the
// data. Row 0 has a null parent and gets no edge, not even one to itself.
TEST(GraphBuilderTest, SelfReferenceAddsNoLoopsOfItsOwn) {
    Database db =
        make_db({make_table("node", {numbers("id", {1.0, 2.0, 3.0}), numbers("parent_id", {std::nullopt, 1.0, 3.0})},
                            "id", {{"parent_id", "node"}})});
    BuildResult r = build(db);
    EXPECT_EQ(r.err, "  Note: 1 unresolved FK values in node.parent_id\n");
    const EdgeIndex& forward = edges_of(r.graph, "node", "parent_id", "node");
    EXPECT_EQ(forward.src, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(forward.dst, (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(edges_of(r.graph, "node", "rev_parent_id", "node").src, (std::vector<int64_t>{0, 2}));
}

// A foreign key that cannot be used costs one warning and leaves no edge type behind, not even an
// empty one; the build itself goes on.
TEST(GraphBuilderTest, UnusableForeignKeysWarnAndSkip) {
    auto ts = [](std::string name) {
        return test::make_column(std::move(name), ColumnType::TIMESTAMP, {CellValue{int64_t{1}}});
    };
    // Tables in extra are added before the referring table t, and fk pairs the column of t with
    // its target table.
    struct Case {
        const char* name;
        std::vector<Table> extra;
        std::pair<std::string, std::string> fk;
        Column fk_column;
        std::string warning;
    };
    std::vector<Case> cases;
    cases.push_back({"missing target",
                     {},
                     {"c", "nowhere"},
                     numbers("c", {1.0}),
                     "Warning: FK target 'nowhere' not found, skipping\n"});
    cases.push_back({"target without key",
                     {make_table("u", {numbers("id", {1.0})})},
                     {"c", "u"},
                     numbers("c", {1.0}),
                     "Warning: table 'u' has no PK, skipping FK\n"});
    cases.push_back({"numerical to categorical",
                     {make_table("u", {strings("id", {"1"})}, "id")},
                     {"c", "u"},
                     numbers("c", {1.0}),
                     "Warning: type mismatch on FK t.c -> u, skipping\n"});
    // Both sides have the same type and the same value 1, so it is the timestamp type itself that
    // is refused as a key.
    cases.push_back({"timestamp to timestamp",
                     {make_table("u", {ts("id")}, "id")},
                     {"c", "u"},
                     ts("c"),
                     "Warning: type mismatch on FK t.c -> u, skipping\n"});
    cases.push_back({"categorical to timestamp",
                     {make_table("u", {ts("id")}, "id")},
                     {"c", "u"},
                     strings("c", {"1"}),
                     "Warning: type mismatch on FK t.c -> u, skipping\n"});
    // The loop variable is not const because the tables and the column are moved out of each case.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Table> tables = std::move(c.extra);
        tables.push_back(make_table("t", {std::move(c.fk_column)}, std::nullopt, {c.fk}));
        BuildResult r = build(make_db(std::move(tables)));
        EXPECT_EQ(r.err, c.warning);
        EXPECT_TRUE(r.graph.edges.empty());
    }
}

// Unlike an unusable foreign key, a valid one whose values all fail to resolve keeps both of its
// edge types, with no edges in them.
TEST(GraphBuilderTest, TypesExistEvenWithoutResolvedEdges) {
    Database db = make_db({make_table("u", {strings("id", {"a"})}, "id"),
                           make_table("t", {strings("u_ref", {"b", std::nullopt})}, std::nullopt, {{"u_ref", "u"}})});
    BuildResult r = build(db);
    EXPECT_EQ(r.err, "  Note: 2 unresolved FK values in t.u_ref\n");
    ASSERT_EQ(r.graph.edges.size(), 2u);
    EXPECT_EQ(r.graph.total_edges(), 0);
}

// Each listing of the foreign key is resolved on its own, and both add to the same edge type. Row
// 0 therefore appears twice, the note is printed twice, and the total is 2 forward plus 2 reverse
// edges.
TEST(GraphBuilderTest, DuplicateEntryAddsEdgesTwice) {
    Database db = make_db({make_table("u", {strings("id", {"a"})}, "id"),
                           make_table("t", {strings("c", {"a", "x"})}, std::nullopt, {{"c", "u"}, {"c", "u"}})});
    BuildResult r = build(db);
    EXPECT_EQ(r.err, "  Note: 1 unresolved FK values in t.c\n  Note: 1 unresolved FK values in t.c\n");
    EXPECT_EQ(edges_of(r.graph, "t", "c", "u").src, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(r.graph.total_edges(), 4);
}

// A declared column that is absent throws, whereas an absent target table only warns. The key
// column is checked even when no foreign key refers to its table, as the first database shows.
TEST(GraphBuilderTest, MissingColumnsEndTheBuild) {
    Database no_key = make_db({make_table("u", {numbers("x", {1.0})}, "id")});
    test::expect_throw_message<std::runtime_error>([&] { GraphBuilder::build(no_key); },
                                                   "Table 'u': column 'id' not found");
    Database no_fk = make_db({make_table("u", {numbers("id", {1.0})}, "id"),
                              make_table("t", {numbers("x", {1.0})}, std::nullopt, {{"uid", "u"}})});
    test::expect_throw_message<std::runtime_error>([&] { GraphBuilder::build(no_fk); },
                                                   "Table 't': column 'uid' not found");
}

}  // namespace
}  // namespace tavik
