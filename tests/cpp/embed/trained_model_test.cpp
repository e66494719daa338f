// TrainedModel's perturbed scoring and introspection, driven from an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <memory>
#include <stdexcept>

#include "../model_fixture.hpp"
#include "bindings/trained_model.hpp"

namespace py = pybind11;

namespace tavik {
namespace {

// Takes the fixture apart and reassembles it as the object the bindings expose. Each call gives a
// separate model, so a test may alter cells or the task without affecting another test.
std::shared_ptr<TrainedModel> make_model() {
    test::ShopModel shop;
    auto model = std::make_shared<TrainedModel>();
    model->database = std::move(shop.db);
    model->graph = std::move(shop.graph);
    // Has to run before the next statement, which moves shop.model away and leaves nothing here to
    // read the task from.
    model->task = shop.model->task();
    model->model = std::move(shop.model);
    return model;
}

// Compares cell contents exactly, so a null equals a null but a number never equals text. Columns
// are paired by position, and their names and types are not compared. A table name that b lacks
// makes get_table throw and does not return false.
bool same_cells(const Database& a, const Database& b) {
    // With equal counts, finding each name of a in b is enough to show that both hold the same set
    // of tables.
    if (a.tables.size() != b.tables.size()) return false;
    for (const auto& [name, table] : a.tables) {
        const Table& other = b.get_table(name);
        if (table.columns.size() != other.columns.size()) return false;
        for (size_t c = 0; c < table.columns.size(); ++c) {
            // Comparing the vectors also covers the row count.
            if (table.columns[c].values != other.columns[c].values) return false;
        }
    }
    return true;
}

// The prediction of task row `row` by a full pass with one cell set by hand.
float predict_with_cell(TrainedModel& model, const std::string& table, const std::string& column, size_t row,
                        CellValue value) {
    Column& target = model.database.get_table(table).get_column(column);
    CellValue saved = target.values[row];
    target.values[row] = std::move(value);
    // The encoder keeps raw inputs from earlier passes. Without this the pass would score the old
    // cell and the expected value would equal the unperturbed one.
    model.model->encoder().clear_raw_cache();
    const float result = model.model->predict_all(model.database, model.graph).at(row);
    target.values[row] = std::move(saved);
    // Cleared a second time so that inputs built from the temporary cell do not leak into later
    // predictions.
    model.model->encoder().clear_raw_cache();
    return result;
}

// Compares predict_row_perturbed with a full pass over a database that really holds the changed
// cell. Equality is exact, so scoring one row must give the same bits as scoring all of them.
TEST(PerturbedPredictionTest, ScoresTheOverriddenRowAndPutsItBack) {
    auto model = make_model();
    // A copy taken before any call, against which the restored cells are checked at the end.
    const Database original = model->database;
    const std::vector<float> before = model->predict_all();

    EXPECT_EQ(model->predict_row_perturbed("orders", 2, py::dict()), before[2]);
    // An override for an unknown column is ignored and does not raise, so the result is the plain
    // prediction.
    EXPECT_EQ(model->predict_row_perturbed("orders", 2, py::eval("{'no_such_column': 1.5}")), before[2]);

    const float by_hand = predict_with_cell(*model, "orders", "quantity", 2, CellValue{40.0});
    // Guards the comparison below: if the new quantity did not move the prediction, ignoring the
    // override would pass as well.
    ASSERT_NE(by_hand, before[2]);
    EXPECT_EQ(model->predict_row_perturbed("orders", 2, py::eval("{'quantity': 40}")), by_hand);
    // Two keys naming one column: the later value is used, the first original is restored.
    EXPECT_EQ(model->predict_row_perturbed("orders", 2, py::eval("{'quantity': 7.5, b'quantity': 40.0}")), by_hand);

    // Another table's row: the task prediction of the same index reports its effect.
    const float neighbour = predict_with_cell(*model, "customers", "x", 4, CellValue{});
    ASSERT_NE(neighbour, before[4]);
    // None writes a null cell, the counterpart of the empty CellValue set by hand above.
    EXPECT_EQ(model->predict_row_perturbed("customers", 4, py::eval("{'x': None}")), neighbour);

    const float timestamp = predict_with_cell(*model, "orders", "ts", 5, CellValue{int64_t{1800000000}});
    EXPECT_EQ(model->predict_row_perturbed("orders", 5, py::eval("{'ts': 1800000000}")), timestamp);
    const float category = predict_with_cell(*model, "orders", "code", 5, CellValue{std::string("p9")});
    // A bytearray is accepted for a categorical cell and stored as the text p9.
    EXPECT_EQ(model->predict_row_perturbed("orders", 5, py::eval("{'code': bytearray(b'p9')}")), category);

    EXPECT_TRUE(same_cells(model->database, original));
    EXPECT_EQ(model->predict_all(), before);
}

// The call writes into the live database, so a failure at any stage must undo what was written.
// Three stages are tried: converting the overrides, the full pass, and the checks made up front.
TEST(PerturbedPredictionTest, FailedCallsLeaveTheModelAsItWas) {
    auto model = make_model();
    const Database original = model->database;
    const std::vector<float> before = model->predict_all();
    // The last part of the test expects this cache to survive, which would mean nothing if it were
    // empty from the start.
    ASSERT_FALSE(model->model->encoder().raw_cache.empty());

    // Defined in the interpreter's main namespace, where the eval calls below look names up by
    // default.
    py::exec(R"(
class Boom:
    def __float__(self):
        raise ZeroDivisionError("boom")
)");
    // Each dict starts with a valid quantity. Python dicts keep insertion order, so the bad entry
    // comes second, when a good override may already have been applied.
    const char* bad_overrides[] = {
        "{'quantity': 40.0, 'ts': 1.5}",          // a float refused for a timestamp, after a good override
        "{'quantity': 40.0, 'code': 3}",          // a number refused for a category
        "{'quantity': 40.0, 'amount': 'x'}",      // a string refused for a number
        "{'quantity': 40.0, 'amount': Boom()}",   // a conversion that raises
        "{'quantity': 40.0, 7: 1.0}",             // a key that is not a string
        "{'quantity': 40.0, 'ts': 2**70}",        // an integer beyond 64 bits
        "{'quantity': 40.0, 'code': '\\ud800'}",  // text that is not UTF-8 encodable
    };
    for (const char* overrides : bad_overrides) {
        // The one C++ type covers all the refusals, including the ZeroDivisionError raised inside
        // __float__ and the integer overflow.
        EXPECT_THROW(model->predict_row_perturbed("orders", 3, py::eval(overrides)), py::cast_error) << overrides;
        EXPECT_TRUE(same_cells(model->database, original)) << overrides;
        // Refused while converting: the cells are back and the serving cache stays.
        EXPECT_TRUE(model->model->has_serving_cache()) << overrides;
        EXPECT_EQ(model->predict_all(), before) << overrides;
    }

    // A failure in the full pass that builds the serving cache: no cell changed, nothing cached.
    const std::string target = model->model->task().target_table;
    // Points the model at a table that does not exist, so the pass itself fails although both
    // overrides are valid.
    model->model->task().target_table = "gone";
    EXPECT_THROW(model->predict_row_perturbed("orders", 3, py::eval("{'quantity': 40.0, 'customer_id': None}")),
                 std::out_of_range);
    // Put back before the final checks, because predict_all needs the real target table.
    model->model->task().target_table = target;
    EXPECT_TRUE(same_cells(model->database, original));
    EXPECT_FALSE(model->model->has_serving_cache());
    // Scoring runs the head in evaluation mode. The flag has to return to training even when an
    // exception ends the pass.
    EXPECT_TRUE(model->model->head().training);
    EXPECT_EQ(model->predict_all(), before);

    // Checks before anything changes.
    test::expect_throw_message<std::out_of_range>(
        [&] { model->predict_row_perturbed("orders", 6, py::eval("{'quantity': 40.0}")); },
        "Row index 6 out of range.");
    // orders has six rows, so index 6 above is the first invalid one. Here the table name is wrong
    // and the overrides are empty, so an unknown table is an error even with nothing to change.
    test::expect_throw_message<std::runtime_error>([&] { model->predict_row_perturbed("nope", 0, py::dict()); },
                                                   "Database: table 'nope' not found");
    EXPECT_FALSE(model->model->encoder().raw_cache.empty());
    EXPECT_TRUE(same_cells(model->database, original));
}

// Shows how cells cross into Python: numerical cells become floats, even for ids, timestamps
// become ints, categories become str and nulls become None.
TEST(IntrospectionTest, RowsAndColumnsAsPythonValues) {
    auto model = make_model();
    Table& orders = model->database.get_table("orders");
    // One null in each of the three column types, since each type is converted in its own way.
    orders.get_column("quantity").values[1] = CellValue{};
    orders.get_column("ts").values[1] = CellValue{};
    orders.get_column("code").values[1] = CellValue{};

    const py::dict row = model->get_row("orders", 1);
    EXPECT_TRUE(
        row.attr("__eq__")(
               py::eval("{'order_id': 1.0, 'customer_id': 30.0, 'referrer_id': 20.0, 'code': None, 'store_id': 2.0,"
                        " 'warehouse_id': 1.0, 'blank_id': 1.0, 'ts': None, 'quantity': None, 'amount': 2.0}"))
            .cast<bool>());
    // Dict equality ignores order, so the key order, which must follow the table's columns, is
    // checked separately.
    EXPECT_EQ(py::str(py::list(row.attr("keys")())).cast<std::string>(),
              "['order_id', 'customer_id', 'referrer_id', 'code', 'store_id', 'warehouse_id', 'blank_id', 'ts', "
              "'quantity', 'amount']");
    const py::list ts = model->get_column_values("orders", "ts");
    EXPECT_EQ(py::repr(ts).cast<std::string>(), "[1700000000, None, 1700000200, 1700000300, 1700000400, 1700000500]");
    EXPECT_EQ(py::repr(model->get_column_values("orders", "code")).cast<std::string>(),
              "['p1', None, 'p1', 'p1', 'p2', 'p2']");
    EXPECT_EQ(py::repr(model->get_table_info("products")).cast<std::string>(),
              "{'columns': [{'name': 'code', 'type': 'categorical'}, {'name': 'price', 'type': 'numerical'}], "
              "'num_rows': 2, 'pkey_col': 'code'}");
    // A table without a primary key still has the pkey_col entry, holding None, so Python callers
    // need not test for the key.
    EXPECT_EQ(py::repr(model->get_table_info("stores")["pkey_col"]).cast<std::string>(), "None");

    test::expect_throw_message<std::out_of_range>([&] { model->get_row("orders", 6); }, "Row index 6 >= table size 6");
    // The last valid index, next to the first invalid one above.
    EXPECT_NO_THROW(model->get_row("orders", 5));
    test::expect_throw_message<std::runtime_error>([&] { model->get_column_values("orders", "nope"); },
                                                   "Table 'orders': column 'nope' not found");
    test::expect_throw_message<std::runtime_error>([&] { model->get_table_info("nope"); },
                                                   "Database: table 'nope' not found");

    // Bytes that are not UTF-8 come back as Python's decoding error.
    orders.get_column("code").values[0] = CellValue{std::string("\xff")};
    try {
        model->get_column_values("orders", "code");
        ADD_FAILURE() << "expected UnicodeDecodeError";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_UnicodeDecodeError));
    }
}

}  // namespace
}  // namespace tavik
