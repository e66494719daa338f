// Foreign-key detection: the name rule, value coverage and what gets appended.
#include "graph/fk_detector.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::make_table;
using test::numbers;
using test::strings;

// Pins the rule as the cases show it. A column matches when it equals the key name exactly, or
// when its lower-cased form equals the lower-cased table name, less one trailing lower-case "s",
// plus "id". "StatuId" therefore matches "Status", while "StatusId" does not.
TEST(FKDetectorTest, NameRule) {
    struct Case {
        const char* column;
        const char* table;
        const char* pk;
        bool matches;
    };
    // The two halves treat case differently: "ID" misses the key "id" because that comparison is
    // exact. "USERS" keeps its capital S, so it pairs with "usersid" and not "userid". Only one
    // "s" is dropped, so "boss" gives "bosid", and an underscore is never skipped.
    const Case cases[] = {
        {"userId", "users", "id", true},
        {"userid", "users", "id", true},
        {"USERID", "users", "id", true},
        {"id", "users", "id", true},
        {"user_id", "users", "id", false},
        {"order_id", "orders", "order_id", true},
        {"orderId", "orders", "order_id", true},
        {"StatuId", "Status", "Status_code", true},
        {"StatusId", "Status", "Status_code", false},
        {"usersid", "USERS", "id", true},
        {"userid", "USERS", "id", false},
        {"ID", "users", "id", false},
        {"bossId", "boss", "k", false},
        {"bosId", "boss", "k", true},
        {"Id", "s", "k", true},
        {"Id", "", "k", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FKDetector::name_matches_pk(c.column, c.table, c.pk), c.matches)
            << c.column << " / " << c.table << " / " << c.pk;
    }
}

// Coverage is the share of non-null references found among the keys. Here 1, 2 and 3 count, 1 and
// 2 are found, and the null is left out, which gives 2/3.
TEST(FKDetectorTest, CoverageCountsNonNullValues) {
    const Column pk = numbers("id", {1.0, 2.0, 0.0, std::nullopt});
    EXPECT_DOUBLE_EQ(FKDetector::compute_coverage_numerical(numbers("f", {1.0, std::nullopt, 2.0, 3.0}), pk),
                     2.0 / 3.0);
    // Negative zero must find the key 0.0, so keys have to be compared by value and not by bit
    // pattern.
    EXPECT_EQ(FKDetector::compute_coverage_numerical(numbers("f", {-0.0}), pk), 1.0);
    // With no non-null value there is nothing to divide by; the result is 0.0 and not NaN, and an
    // empty column behaves the same.
    EXPECT_EQ(FKDetector::compute_coverage_numerical(numbers("f", {std::nullopt, std::nullopt}), pk), 0.0);
    EXPECT_EQ(FKDetector::compute_coverage_numerical(numbers("f", {}), pk), 0.0);
    EXPECT_EQ(FKDetector::compute_coverage_string(strings("f", {"a", "b"}, ColumnType::TEXT), strings("k", {"a"})),
              0.5);
}

// users(id 1..100) and orders.userId with `found` of 100 non-null values among the keys.
Database users_and_orders(int found, std::vector<std::pair<std::string, std::string>> declared = {}) {
    std::vector<std::optional<double>> ids;
    for (int i = 1; i <= 100; ++i) ids.push_back(i);
    std::vector<std::optional<double>> refs;
    for (int i = 0; i < 100; ++i) {
        // The first `found` references are the keys 1, 2, 3 and so on; the rest start at 1000 and
        // so miss the range 1..100. With found = 99 the only miss is 1099.
        refs.push_back(i < found ? 1.0 + i % 100 : 1000.0 + i);
        // A null after each value makes 200 rows, so counting nulls would halve the coverage and
        // no case would reach the threshold.
        refs.push_back(std::nullopt);
    }
    Database db;
    db.add_table(make_table("users", {numbers("id", ids)}, "id"));
    db.add_table(make_table("orders", {numbers("userId", refs)}, std::nullopt, std::move(declared)));
    return db;
}

// Brackets the threshold: 0.99 still links and 0.98 does not.
TEST(FKDetectorTest, CoverageThreshold) {
    for (int found : {100, 99, 98}) {
        SCOPED_TRACE(found);
        Database db = users_and_orders(found);
        // detect both returns its findings and appends them to the tables, so the foreign keys are
        // read after this call.
        const std::vector<DetectedFK> detected = FKDetector::detect(db);
        const auto& fks = db.get_table("orders").foreign_keys;
        if (found >= 99) {
            ASSERT_EQ(detected.size(), 1u);
            EXPECT_EQ(detected[0].table, "orders");
            EXPECT_EQ(detected[0].column, "userId");
            EXPECT_EQ(detected[0].ref_table, "users");
            EXPECT_EQ(detected[0].ref_column, "id");
            EXPECT_EQ(detected[0].coverage, found / 100.0);
            // The stored pair is column and target table; the target's key column appears only in
            // the returned record.
            EXPECT_EQ(fks, (std::vector<std::pair<std::string, std::string>>{{"userId", "users"}}));
        } else {
            EXPECT_TRUE(detected.empty());
            EXPECT_TRUE(fks.empty());
        }
    }
}

// The same data links to "users" when nothing is declared. Here userId already points to "people",
// a table that is not in the database, and that alone keeps it from being examined.
TEST(FKDetectorTest, DeclaredColumnsAreNotExamined) {
    Database db = users_and_orders(100, {{"userId", "people"}});
    EXPECT_TRUE(FKDetector::detect(db).empty());
    EXPECT_EQ(db.get_table("orders").foreign_keys.size(), 1u);
}

TEST(FKDetectorTest, SkippedCandidates) {
    Database db;
    // Own key, timestamp columns, self-references, null-only columns and type mismatches never link.
    db.add_table(make_table("users", {numbers("id", {1.0, 2.0}), numbers("userId", {1.0, 2.0})}, "id"));
    // These keys are the strings "1" and "2", so the numeric events.itemId fits by name but not by
    // type.
    db.add_table(make_table("items", {strings("id", {"1", "2"})}, "id"));
    Table events =
        make_table("events",
                   {numbers("id", {7.0, 8.0}),
                    test::make_column("userId", ColumnType::TIMESTAMP, {CellValue{int64_t{1}}, CellValue{int64_t{2}}}),
                    numbers("itemId", {1.0, 2.0}), numbers("USERID", {std::nullopt, std::nullopt})},
                   "id");
    db.add_table(std::move(events));
    EXPECT_TRUE(FKDetector::detect(db).empty());
    for (const auto& name : db.table_names()) EXPECT_TRUE(db.get_table(name).foreign_keys.empty()) << name;
}

// "log" has no key of its own, so its "id" column is open to matching and equals the key name of
// both "a" and "b". Its values 2 and 1 are covered by both key sets, which gives two links from
// one column.
TEST(FKDetectorTest, ColumnWithoutOwnKeyMatchesEveryFittingTarget) {
    Database db;
    db.add_table(make_table("a", {numbers("id", {1.0, 2.0})}, "id"));
    db.add_table(make_table("b", {numbers("id", {1.0, 2.0, 3.0})}, "id"));
    db.add_table(make_table("log", {numbers("id", {2.0, 1.0})}));
    std::vector<DetectedFK> detected = FKDetector::detect(db);
    ASSERT_EQ(detected.size(), 2u);
    std::vector<std::string> targets{detected[0].ref_table, detected[1].ref_table};
    // Sorting keeps the check independent of the order in which the targets are found.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(db.get_table("log").foreign_keys.size(), 2u);
}

// "shopId" fits "shops" through the table name although the key is called "code", and a TEXT
// column may refer to a string key of another type.
TEST(FKDetectorTest, StringKeysAndMissingKeyColumn) {
    Database db;
    db.add_table(make_table("shops", {strings("code", {"x", "y"})}, "code"));
    db.add_table(make_table("sales", {strings("shopId", {"y", "x", "y"}, ColumnType::TEXT)}));
    ASSERT_EQ(FKDetector::detect(db).size(), 1u);
    EXPECT_EQ(db.get_table("sales").foreign_keys.front(), (std::pair<std::string, std::string>{"shopId", "shops"}));

    // The table names "id" as its key but holds only "x". Once the name rule matches, the key
    // column is looked up, and its absence is an error and not a skipped candidate.
    Database broken;
    broken.add_table(make_table("users", {numbers("x", {1.0})}, "id"));
    broken.add_table(make_table("orders", {numbers("userId", {1.0})}));
    test::expect_throw_message<std::runtime_error>([&] { FKDetector::detect(broken); },
                                                   "Table 'users': column 'id' not found");
}

}  // namespace
}  // namespace tavik
