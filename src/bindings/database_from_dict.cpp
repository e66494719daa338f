// Ingestion of the db_tables dictionary: tables, key metadata, typed cells.
#include "bindings/database_from_dict.hpp"

#include <cstdint>
#include <string>

#include "bindings/numpy_column.hpp"
#include "bindings/py_convert.hpp"

namespace py = pybind11;

namespace tavik {

namespace {

// Turns nested Python dictionaries into a Database by descending from tables to columns to cells.
// Each level builds its object completely before moving it into the one above, and an exception at
// any depth unwinds through all of them, so the caller never gets a partial result. A type word
// that matches none of the three tested here is read as text rather than refused.
ColumnType column_type_from_string(const std::string& text) {
    if (text == "numerical") return ColumnType::NUMERICAL;
    if (text == "categorical") return ColumnType::CATEGORICAL;
    if (text == "timestamp") return ColumnType::TIMESTAMP;
    return ColumnType::TEXT;
}

Column column_from_object(const std::string& table_name, const py::handle& description) {
    py::dict desc = as_dict(description);
    Column column;
    column.name = py::cast<std::string>(desc["name"]);
    column.type = column_type_from_string(py::cast<std::string>(desc["type"]));
    py::object given = desc["values"];
    // A true result means the cells are already in column.values. Otherwise the values are taken
    // as a list and converted one by one according to the column's type.
    if (cells_from_numpy(given, column.type, table_name, column.name, column.values)) return column;
    py::list values = as_list(given);
    column.values.reserve(static_cast<size_t>(PyList_GET_SIZE(values.ptr())));
    for_each_item(values,
                  [&](const py::object& item) { column.values.push_back(cell_from_object(item, column.type)); });
    return column;
}

Table table_from_object(std::string name, const py::handle& description) {
    py::dict desc = as_dict(description);
    Table table;
    table.name = std::move(name);
    // A missing key and an explicit None mean the same: the table keeps its default of no primary
    // key.
    if (desc.contains("pkey_col") && !desc["pkey_col"].is_none()) {
        table.pkey_col = py::cast<std::string>(desc["pkey_col"]);
    }
    if (desc.contains("time_col") && !desc["time_col"].is_none()) {
        table.time_col = py::cast<std::string>(desc["time_col"]);
    }
    if (desc.contains("foreign_keys")) {
        for_each_item(as_list(desc["foreign_keys"]), [&](const py::object& entry) {
            // A tuple is borrowed as it is; another iterable, such as a list, is first converted
            // to one.
            py::tuple pair =
                py::isinstance<py::tuple>(entry) ? py::reinterpret_borrow<py::tuple>(entry) : py::tuple(entry);
            // Only the first two elements are used, and longer entries are accepted. The exception
            // reaches Python as an IndexError.
            if (pair.size() < 2) throw py::index_error("foreign key entry needs (column, target table)");
            table.foreign_keys.emplace_back(py::cast<std::string>(pair[0]), py::cast<std::string>(pair[1]));
        });
    }
    // The table name is already set here, because each column conversion receives it.
    for_each_item(as_list(desc["columns"]),
                  [&](const py::object& column) { table.add_column(column_from_object(table.name, column)); });
    return table;
}

}  // namespace

Database database_from_dict(const py::dict& db_tables) {
    Database db;
    db.name = "python_db";
    for_each_dict_item(db_tables, [&](const py::handle& name, const py::handle& table) {
        db.add_table(table_from_object(py::cast<std::string>(name), table));
    });
    return db;
}

}  // namespace tavik
