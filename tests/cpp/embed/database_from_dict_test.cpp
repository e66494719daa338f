// Tables-dictionary ingestion, driven from an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <string>

#include "bindings/database_from_dict.hpp"

namespace py = pybind11;

namespace tavik {
namespace {

Database ingest(const std::string& python_expression) {
    // Evaluation needs the interpreter that `main` keeps alive. An error raised in Python surfaces
    // here as `py::error_already_set`.
    py::dict tables = py::eval(python_expression);
    return database_from_dict(tables);
}

TEST(DatabaseFromDictTest, ConvertsTablesKeysAndCells) {
    // The input mixes the accepted shapes: values as a list or a tuple, columns as a one-shot
    // iterator, foreign keys as a tuple or a list. The second table leaves out `pkey_col`, and the
    // first gives `time_col` as None.
    Database db = ingest(R"({
        "users": {"pkey_col": "id", "time_col": None, "columns": [
            {"name": "id", "type": "numerical", "values": [1, 2.5, True, None, float("nan")]},
            {"name": "signup", "type": "timestamp", "values": (10, -3, False, None, 2**62)},
            {"name": "city", "type": "categorical", "values": ["Oslo", b"Bergen", bytearray(b"x"), None, "\u00e9"]},
            {"name": "bio", "type": "Categorical", "values": ["a", "b", "c", "d", "e"]},
        ]},
        "orders": {"time_col": "ts", "foreign_keys": [("user", "users"), ["shop", "shops", "extra"]],
                   "columns": iter([{"name": "user", "type": "numerical", "values": []}])},
    })");
    // The dictionary carries no database name, so a fixed one is used.
    EXPECT_EQ(db.name, "python_db");
    ASSERT_EQ(db.tables.size(), 2u);

    const Table& users = db.get_table("users");
    EXPECT_EQ(users.pkey_col, std::optional<std::string>("id"));
    // An explicit None counts as not given, just like the missing `pkey_col` of the orders table.
    EXPECT_FALSE(users.time_col.has_value());
    EXPECT_TRUE(users.foreign_keys.empty());
    ASSERT_EQ(users.columns.size(), 4u);
    const Column& id = users.columns[0];
    EXPECT_EQ(id.type, ColumnType::NUMERICAL);
    EXPECT_EQ(id.get_numerical(0), 1.0);
    EXPECT_EQ(id.get_numerical(1), 2.5);
    // Python's bool is a kind of int, so True is read as 1 here, and False as timestamp 0 below.
    EXPECT_EQ(id.get_numerical(2), 1.0);
    EXPECT_TRUE(id.is_null(3));
    // Only None becomes a null cell. A NaN is stored as an ordinary number, so null checks do not
    // catch it.
    EXPECT_TRUE(std::isnan(id.get_numerical(4)));
    const Column& signup = users.columns[1];
    EXPECT_EQ(signup.type, ColumnType::TIMESTAMP);
    EXPECT_EQ(signup.get_timestamp(1), -3);
    EXPECT_EQ(signup.get_timestamp(2), 0);
    EXPECT_TRUE(signup.is_null(3));
    // 2**62 still fits a signed 64-bit integer; 2**64 is among the rejected inputs of a later
    // test.
    EXPECT_EQ(signup.get_timestamp(4), int64_t{1} << 62);
    const Column& city = users.columns[2];
    EXPECT_EQ(city.type, ColumnType::CATEGORICAL);
    EXPECT_EQ(city.get_categorical(1), "Bergen");
    EXPECT_EQ(city.get_categorical(2), "x");
    // Text is stored as UTF-8, so the single character U+00E9 takes two bytes, C3 A9.
    EXPECT_EQ(city.get_categorical(4), "\xc3\xa9");
    // Type names are matched with case, and "Categorical" matches none of them. The column
    // silently becomes TEXT instead of failing.
    EXPECT_EQ(users.columns[3].type, ColumnType::TEXT);

    const Table& orders = db.get_table("orders");
    EXPECT_FALSE(orders.pkey_col.has_value());
    EXPECT_EQ(orders.time_col, std::optional<std::string>("ts"));
    // The first two items of each entry make the pair; the third item, "extra", is dropped.
    EXPECT_EQ(orders.foreign_keys,
              (std::vector<std::pair<std::string, std::string>>{{"user", "users"}, {"shop", "shops"}}));
    EXPECT_EQ(orders.num_rows(), 0u);
}

TEST(DatabaseFromDictTest, AcceptsMappingLikeDescriptions) {
    // Lists of key and value pairs stand in for dictionaries at both levels. The values are a
    // plain string, which iterates by character, so "ab" becomes two cells.
    Database db = ingest(R"({"t": [("columns", [[("name", "c"), ("type", "text"), ("values", "ab")]])]})");
    const Column& c = db.get_table("t").get_column("c");
    EXPECT_EQ(c.values.size(), 2u);
    EXPECT_EQ(c.get_text(1), "b");
}

struct ErrorCase {
    const char* name;
    const char* tables;
    PyObject* const* python_type;  // address of the PyExc_* global
    const char* message;           // exact message, or nullptr when the wording is Python's or pybind11's
};

TEST(DatabaseFromDictTest, RejectsBadInputWithThePythonTypeExpected) {
    // The expected type follows from the kind of mistake: KeyError for a missing key, TypeError
    // for a value of the wrong shape, IndexError for a foreign key with one item, RuntimeError for
    // a value that cannot be converted. 10**400 is beyond the range of a double (about 1.8e308),
    // and a lone surrogate such as U+DCFF has no UTF-8 form.
    const ErrorCase cases[] = {
        {"missing columns", R"({"t": {}})", &PyExc_KeyError, nullptr},
        {"missing name", R"({"t": {"columns": [{"type": "text", "values": []}]}})", &PyExc_KeyError, nullptr},
        {"missing type", R"({"t": {"columns": [{"name": "c", "values": []}]}})", &PyExc_KeyError, nullptr},
        {"missing values", R"({"t": {"columns": [{"name": "c", "type": "text"}]}})", &PyExc_KeyError, nullptr},
        {"table not a mapping", R"({"t": 5})", &PyExc_TypeError, nullptr},
        {"columns not iterable", R"({"t": {"columns": 3}})", &PyExc_TypeError, nullptr},
        {"foreign_keys None", R"({"t": {"foreign_keys": None, "columns": []}})", &PyExc_TypeError, nullptr},
        {"foreign key entry not iterable", R"({"t": {"foreign_keys": [7], "columns": []}})", &PyExc_TypeError, nullptr},
        {"short foreign key entry", R"({"t": {"foreign_keys": [("a",)], "columns": []}})", &PyExc_IndexError, nullptr},
        {"number in categorical", R"({"t": {"columns": [{"name": "c", "type": "categorical", "values": [1]}]}})",
         &PyExc_RuntimeError, nullptr},
        {"float in timestamp", R"({"t": {"columns": [{"name": "c", "type": "timestamp", "values": [1.0]}]}})",
         &PyExc_RuntimeError, nullptr},
        {"huge timestamp", R"({"t": {"columns": [{"name": "c", "type": "timestamp", "values": [2**64]}]}})",
         &PyExc_RuntimeError, nullptr},
        {"text in numerical", R"({"t": {"columns": [{"name": "c", "type": "numerical", "values": ["1"]}]}})",
         &PyExc_RuntimeError, nullptr},
        {"huge int in numerical", R"({"t": {"columns": [{"name": "c", "type": "numerical", "values": [10**400]}]}})",
         &PyExc_RuntimeError, nullptr},
        {"unencodable text", R"({"t": {"columns": [{"name": "c", "type": "text", "values": ["\udcff"]}]}})",
         &PyExc_RuntimeError, nullptr},
        {"table name not a string", R"({1: {"columns": []}})", &PyExc_RuntimeError, nullptr},
        {"pkey_col not a string", R"({"t": {"pkey_col": 3, "columns": []}})", &PyExc_RuntimeError, nullptr},
        {"size mismatch", R"({"tab": {"columns": [{"name": "a", "type": "numerical", "values": [1, 2]},
                                                 {"name": "b", "type": "numerical", "values": [1]}]}})",
         &PyExc_RuntimeError, "Column size mismatch in table 'tab'"},
    };
    // Called through a bound function, so that exceptions are translated exactly
    // as they are at the module's boundary.
    py::cpp_function convert([](const py::dict& tables) { database_from_dict(tables); });
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The expression is evaluated inside the `try` too, so a typo in a test case would
            // show up as a mismatched exception type.
            convert(py::eval(c.tables));
            ADD_FAILURE() << "no exception";
        } catch (py::error_already_set& e) {
            // `matches` follows the rules of a Python `except` clause, so a subclass of the
            // expected type passes as well.
            EXPECT_TRUE(e.matches(*c.python_type)) << e.what();
            if (c.message != nullptr) {
                EXPECT_EQ(py::str(e.value()).cast<std::string>(), c.message);
            }
        }
    }
}

TEST(DatabaseFromDictTest, ConversionCodeMayMutateTheInput) {
    // A __float__ that empties the values list and the tables dict while they are being read.
    py::dict scope;
    // `scope` serves as the globals of the script, so `__float__` finds `values` and `tables`
    // there when it is called during the conversion.
    py::exec(R"(
class Evil:
    def __float__(self):
        values.clear()
        tables.clear()
        return 4.0
values = [Evil(), 1.0, 2.0]
tables = {"t": {"columns": [{"name": "c", "type": "numerical", "values": values}]}, "u": {"columns": []}}
)",
             scope);
    Database db = database_from_dict(scope["tables"].cast<py::dict>());
    // The first cell's conversion empties the list, so reading must check the current length at
    // each step. The cell being converted is kept and the other two are gone.
    EXPECT_EQ(db.get_table("t").get_column("c").values.size(), 1u);
    // Table "u" is still converted although the dictionary was emptied while "t" was being read,
    // so the entries have to be held independently of the dictionary.
    EXPECT_TRUE(db.has_table("u"));
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The interpreter has to exist before the first test touches Python and outlive the last one.
    // As a local it is shut down only after `RUN_ALL_TESTS` has returned.
    py::scoped_interpreter interpreter;
    return RUN_ALL_TESTS();
}
