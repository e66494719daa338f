// Columns, tables and database: getters, validation, lookups and printouts.
#include <variant>

#include "test_util.hpp"

namespace tavik {
namespace {

using test::capture_stdout;
using test::expect_throw_message;
using test::kNull;
using test::make_column;

TEST(ColumnTest, TypeNames) {
    EXPECT_EQ(column_type_to_string(ColumnType::NUMERICAL), "NUMERICAL");
    EXPECT_EQ(column_type_to_string(ColumnType::CATEGORICAL), "CATEGORICAL");
    EXPECT_EQ(column_type_to_string(ColumnType::TIMESTAMP), "TIMESTAMP");
    EXPECT_EQ(column_type_to_string(ColumnType::TEXT), "TEXT");
    // Values outside the enumeration, above as well as below, get a fallback name instead of an
    // exception.
    EXPECT_EQ(column_type_to_string(static_cast<ColumnType>(4)), "UNKNOWN");
    EXPECT_EQ(column_type_to_string(static_cast<ColumnType>(-1)), "UNKNOWN");
}

TEST(ColumnTest, GettersReadTheCellNotTheDeclaredType) {
    Column text = make_column("t", ColumnType::TEXT, {CellValue{std::string("hello")}});
    // Categories and text share the string alternative, so both getters can read the same cell.
    EXPECT_EQ(text.get_categorical(0), "hello");
    EXPECT_EQ(text.get_text(0), "hello");

    Column mixed =
        make_column("m", ColumnType::NUMERICAL, {CellValue{2.5}, CellValue{int64_t{-7}}, CellValue{std::string("x")}});
    EXPECT_EQ(mixed.get_numerical(0), 2.5);
    EXPECT_EQ(mixed.get_timestamp(1), -7);
    EXPECT_EQ(mixed.get_text(2), "x");
    EXPECT_THROW(mixed.get_numerical(2), std::bad_variant_access);
    // No numeric conversion takes place: a double cell is not readable as a timestamp, even though
    // the value could be cast.
    EXPECT_THROW(mixed.get_timestamp(0), std::bad_variant_access);
}

TEST(ColumnTest, NullCellsNameTheGetterAndRow) {
    // The nulls are read through all four getters although the column is NUMERICAL. Each getter
    // must test for null before it touches the variant, otherwise the error would be
    // `std::bad_variant_access` without a row.
    Column column = make_column("c", ColumnType::NUMERICAL, std::vector<CellValue>(8, kNull));
    EXPECT_TRUE(column.is_null(7));
    expect_throw_message<std::runtime_error>([&] { column.get_numerical(7); }, "Column::get_numerical: null at row 7");
    expect_throw_message<std::runtime_error>([&] { column.get_categorical(0); },
                                             "Column::get_categorical: null at row 0");
    expect_throw_message<std::runtime_error>([&] { column.get_timestamp(3); }, "Column::get_timestamp: null at row 3");
    expect_throw_message<std::runtime_error>([&] { column.get_text(5); }, "Column::get_text: null at row 5");
}

TEST(TableTest, AddColumnChecksLengthAndLeavesTableUnchanged) {
    Table table;
    table.name = "orders";
    EXPECT_EQ(table.num_rows(), 0u);
    // The first column sets the row count; later ones have to match it.
    table.add_column(test::numbers("a", {1.0, 2.0}));
    expect_throw_message<std::runtime_error>(
        [&] {
            // Three cells against two rows. The length check has to come before the column is
            // stored, since the table must still have one column and two rows after the throw.
            table.add_column(test::numbers("b", {1.0, 2.0, 3.0}));
        },
        "Column size mismatch in table 'orders'");
    ASSERT_EQ(table.columns.size(), 1u);
    EXPECT_EQ(table.num_rows(), 2u);

    Table empty;
    // A first column without cells is valid and gives a table with zero rows.
    empty.add_column(test::numbers("z", {}));
    EXPECT_EQ(empty.num_rows(), 0u);
}

TEST(TableTest, LookupFindsFirstOfDuplicateNames) {
    // Duplicate column names are accepted when the table is built. Lookup goes by position, so the
    // first x, holding 1.0, hides the second. Names are case-sensitive.
    Table table = test::make_table("t", {test::numbers("x", {1.0}), test::numbers("x", {2.0})});
    EXPECT_TRUE(table.has_column("x"));
    EXPECT_FALSE(table.has_column("X"));
    EXPECT_EQ(table.get_column("x").get_numerical(0), 1.0);
    expect_throw_message<std::runtime_error>([&] { table.get_column("X"); }, "Table 't': column 'X' not found");
}

TEST(TableTest, PrintSchema) {
    // `user_id` appears in two foreign keys, so its line carries two tags, in the order of the
    // list.
    Table table =
        test::make_table("orders",
                         {test::strings("order_id", {"a", "b"}), test::numbers("user_id", {1.0, 2.0}),
                          make_column("created", ColumnType::TIMESTAMP, {CellValue{int64_t{1}}, CellValue{int64_t{2}}}),
                          test::strings("a_column_name_longer_than_thirty", {"x", "y"}, ColumnType::TEXT)},
                         "order_id", {{"user_id", "users"}, {"user_id", "people"}});
    table.time_col = "created";
    // Names are padded to 30 characters with no separator after the padding. The last name has 32,
    // so its type follows directly.
    const std::string expected =
        "Table: orders (2 rows, 4 cols)\n"
        "  order_id                      CATEGORICAL  [PK]\n"
        "  user_id                       NUMERICAL  [FK -> users]  [FK -> people]\n"
        "  created                       TIMESTAMP  [TIME]\n"
        "  a_column_name_longer_than_thirtyTEXT\n";
    EXPECT_EQ(capture_stdout([&] { table.print_schema(); }), expected);
}

TEST(TableTest, PrintHead) {
    Table table = test::make_table(
        "t", {test::numbers("price", {3.14159265, std::nullopt, 1234567.0, 0.0001}),
              make_column("ts", ColumnType::TIMESTAMP,
                          {CellValue{int64_t{-5}}, CellValue{int64_t{1700000000}}, kNull, CellValue{int64_t{0}}}),
              test::strings("name_of_sixteen_", {"a", "b", "a_very_long_value_here", std::nullopt}, ColumnType::TEXT)});
    // Each cell is padded to 15 characters and followed by one space, and the rule has 16 dashes
    // per column. Longer text is not cut: the 16-character heading overhangs the rule by one.
    // Numbers show six significant digits, so 1234567 prints as 1.23457e+06.
    const std::string expected =
        "price           ts              name_of_sixteen_ \n"
        "------------------------------------------------\n"
        "3.14159         -5              a               \n"
        "NULL            1700000000      b               \n"
        "1.23457e+06     NULL            a_very_long_value_here \n";
    // The table has four rows, so a limit of 3 drops the last one. A limit of 0 leaves the heading
    // and the rule.
    EXPECT_EQ(capture_stdout([&] { table.print_head(3); }), expected);
    EXPECT_EQ(capture_stdout([&] { table.print_head(0); }),
              "price           ts              name_of_sixteen_ \n"
              "------------------------------------------------\n");

    Table no_columns;
    // Without columns the heading and the rule are both empty, which leaves just their line
    // breaks.
    EXPECT_EQ(capture_stdout([&] { no_columns.print_head(5); }), "\n\n");
}

TEST(DatabaseTest, TablesByName) {
    Database db;
    db.name = "shop";
    db.add_table(test::make_table("users", {test::numbers("id", {1.0})}));
    // A second table under a taken name is ignored without an error: the first one stays, as the
    // `id` column shows below.
    db.add_table(test::make_table("users", {test::numbers("other", {1.0, 2.0})}));
    ASSERT_EQ(db.tables.size(), 1u);
    EXPECT_TRUE(db.get_table("users").has_column("id"));
    EXPECT_FALSE(db.has_table("orders"));
    expect_throw_message<std::runtime_error>([&] { db.get_table("orders"); }, "Database: table 'orders' not found");
    EXPECT_EQ(db.table_names(), std::vector<std::string>{"users"});
}

TEST(DatabaseTest, PrintSchema) {
    Database db;
    db.name = "python_db";
    db.add_table(test::make_table("users", {test::numbers("id", {1.0})}, "id"));
    // The rule is 60 characters wide, and a blank line follows the table. The count is printed
    // with the word "tables" even for one.
    const std::string expected = "Database: python_db (1 tables)\n" + std::string(60, '=') +
                                 "\n"
                                 "Table: users (1 rows, 1 cols)\n"
                                 "  id                            NUMERICAL  [PK]\n"
                                 "\n";
    EXPECT_EQ(capture_stdout([&] { db.print_schema(); }), expected);
}

}  // namespace
}  // namespace tavik
