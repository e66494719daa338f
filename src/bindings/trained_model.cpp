// TrainedModel's Python-facing operations: schema requests, database introspection, perturbed scoring.
#include "bindings/trained_model.hpp"

#include <stdexcept>
#include <utility>

#include "bindings/py_convert.hpp"
#include "inference/perturbed_prediction.hpp"
#include "inference/schema_prediction.hpp"
#include "inference/time_consistent_embedder.hpp"

namespace py = pybind11;

using tavik::CellValue;
using tavik::Column;
using tavik::ColumnType;

namespace {

py::object cell_to_python(const Column& column, size_t row) {
    const CellValue& cell = column.values[row];
    if (column.is_null(row)) return py::none();
    switch (column.type) {
        case ColumnType::NUMERICAL: return py::float_(column.get_numerical(row));
        case ColumnType::TIMESTAMP: return py::int_(column.get_timestamp(row));
        case ColumnType::CATEGORICAL:
        case ColumnType::TEXT: return py::str(std::get<std::string>(cell));
    }
    // A type outside the known ones: the value as it is held.
    if (const double* value = std::get_if<double>(&cell)) return py::float_(*value);
    if (const int64_t* value = std::get_if<int64_t>(&cell)) return py::int_(*value);
    return py::str(std::get<std::string>(cell));
}

// Overrides convert as the tables dictionary does: a float is refused for a timestamp.
void set_cell(Column& column, size_t row, const py::handle& value) {
    if (value.is_none()) {
        column.values[row] = CellValue{};
        return;
    }
    switch (column.type) {
        case ColumnType::NUMERICAL:
            column.values[row] = CellValue{std::in_place_index<1>, py::cast<double>(value)};
            break;
        case ColumnType::TIMESTAMP:
            column.values[row] = CellValue{std::in_place_index<3>, py::cast<int64_t>(value)};
            break;
        case ColumnType::CATEGORICAL:
        case ColumnType::TEXT:
            column.values[row] = CellValue{std::in_place_index<2>, py::cast<std::string>(value)};
            break;
    }
}

// Holds the original cells of one row while overrides are in place, and on leaving
// scope (return or exception alike) puts them back; counts the perturbations under way.
class PerturbedRow {
public:
    PerturbedRow(size_t row, tavik::Model& model) : row_(row), model_(model) { model_.begin_perturbation(); }
    PerturbedRow(const PerturbedRow&) = delete;
    PerturbedRow& operator=(const PerturbedRow&) = delete;
    ~PerturbedRow() {
        // Moving cells back cannot throw.
        for (auto& entry : saved_) entry.second.column->values[row_] = std::move(entry.second.cell);
        model_.end_perturbation();
    }

    // Keeps the cell as it was before the column's first override of this call.
    void save(Column& column) {
        if (saved_.count(column.name) != 0) return;
        saved_.emplace(column.name, Saved{&column, column.values[row_]});
    }

private:
    struct Saved {
        Column* column;
        CellValue cell;
    };
    size_t row_;
    tavik::Model& model_;
    std::unordered_map<std::string, Saved> saved_;
};

// Empties the encoder's raw matrices and the time-consistent graph view (row times, labels) on
// entry and on leaving scope, so that a whole pass reads the cells as they are and leaves no
// overridden value behind.
class FreshEncoding {
public:
    explicit FreshEncoding(tavik::Model& model) : model_(model) { model_.forget_cells(); }
    FreshEncoding(const FreshEncoding&) = delete;
    FreshEncoding& operator=(const FreshEncoding&) = delete;
    ~FreshEncoding() { model_.forget_cells(); }

private:
    tavik::Model& model_;
};

}  // namespace

float TrainedModel::predict(const py::dict& inputs) {
    if (!inference_schema) throw std::runtime_error("No inference schema attached. Pass inference_schema= to train().");
    std::unordered_map<std::string, std::string> request;
    tavik::for_each_dict_item(inputs, [&](const py::handle& name, const py::handle& value) {
        std::string key = py::cast<std::string>(name);
        // str() itself, not py::str: a str subclass's own __str__ decides its text.
        const py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
        if (!text) throw py::error_already_set();
        request[std::move(key)] = py::cast<std::string>(text);
    });
    model->fresh_view();
    return tavik::predict(*model, *inference_schema, request, database, graph, usable_cache());
}

std::vector<float> TrainedModel::predict_all() {
    model->fresh_view();
    if (!model->cache_usable()) return model->predict_all(database, graph);
    return tavik::cached_predictions(*model, model->serving(database, graph));
}

std::vector<float> TrainedModel::predict_all_outputs() {
    model->fresh_view();
    if (model->cache_usable()) return model->serving(database, graph).head_output;
    size_t rows = 0;
    return model->head_outputs_all(database, graph, rows);
}

float TrainedModel::predict_entity(const std::unordered_map<std::string, std::string>& entity_refs,
                                   std::optional<int64_t> as_of, bool match_text) {
    if (as_of) {
        tavik::check_as_of("predict_entity", *model, *as_of);
        model->fresh_view();
        return tavik::synthesize_prediction_as_of(*model, entity_refs, database, graph, *as_of, match_text);
    }
    // A time-consistent model keeps no embeddings of the whole graph: refused there.
    if (!model->cache_usable() || model->is_time_consistent()) {
        return tavik::synthesize_prediction(*model, entity_refs, database, graph, match_text);
    }
    return tavik::synthesize_prediction(*model, entity_refs, database, model->serving(database, graph).levels.back(),
                                        match_text);
}

py::dict TrainedModel::get_table_info(const std::string& table_name) const {
    const tavik::Table& table = database.get_table(table_name);
    py::list columns;
    for (const Column& column : table.columns) {
        py::dict entry;
        entry["name"] = py::str(column.name);
        entry["type"] = py::str(tavik::column_type_word(column.type));
        columns.append(std::move(entry));
    }
    py::dict info;
    info["columns"] = std::move(columns);
    info["num_rows"] = py::int_(table.num_rows());
    info["pkey_col"] = table.pkey_col ? py::object(py::str(*table.pkey_col)) : py::object(py::none());
    return info;
}

py::list TrainedModel::get_column_values(const std::string& table_name, const std::string& col_name) const {
    const Column& column = database.get_table(table_name).get_column(col_name);
    py::list values(column.values.size());
    for (size_t i = 0; i < column.values.size(); ++i) {
        PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i), cell_to_python(column, i).release().ptr());
    }
    return values;
}

py::dict TrainedModel::get_row(const std::string& table_name, uint64_t row_idx) const {
    const tavik::Table& table = database.get_table(table_name);
    if (row_idx >= table.num_rows()) {
        throw std::out_of_range("Row index " + std::to_string(row_idx) + " >= table size " +
                                std::to_string(table.num_rows()));
    }
    py::dict row;
    for (const Column& column : table.columns) row[py::str(column.name)] = cell_to_python(column, row_idx);
    return row;
}

float TrainedModel::predict_row_perturbed(const std::string& table_name, uint64_t row_idx, const py::dict& overrides,
                                          std::optional<int64_t> as_of) {
    tavik::Table& table = database.get_table(table_name);
    if (row_idx >= table.num_rows()) throw std::out_of_range("Row index " + std::to_string(row_idx) + " out of range.");
    if (as_of) tavik::check_as_of("predict_row_perturbed", *model, *as_of);
    tavik::TimeConsistentEmbedder* temporal = model->time_consistent();

    // Built, when needed, on the cells as they are between calls.
    if (model->cache_usable()) {
        model->serving(database, graph);
        if (temporal != nullptr) temporal->warm(database, graph);
    }
    PerturbedRow perturbed(row_idx, *model);
    std::vector<std::string> changed_columns;
    tavik::for_each_dict_item(overrides, [&](const py::handle& name, const py::handle& value) {
        const std::string key = py::cast<std::string>(name);
        if (!table.has_column(key)) return;
        Column& column = table.get_column(key);
        perturbed.save(column);
        set_cell(column, row_idx, value);
        changed_columns.push_back(key);
    });
    // Python code run by a conversion may have called into the model: the cache describes the
    // cells as they are apart from this row only when no other perturbation is under way and
    // it still matches the model.
    tavik::ServingCache* cache = model->current_serving_cache(database);
    const bool alone = model->perturbations() == 1 && cache != nullptr;
    if (temporal != nullptr) {
        // The task row of that index, at its own time or as of the requested one.
        const size_t task_rows = database.get_table(model->task().target_table).num_rows();
        if (row_idx >= task_rows) return 0.0f;
        const auto row = static_cast<int64_t>(row_idx);
        if (alone) {
            const std::optional<float> changed = tavik::predict_task_row_changed(*model, database, graph, row, as_of,
                                                                                 table_name, row_idx, changed_columns);
            if (changed) return *changed;
        }
        FreshEncoding fresh(*model);
        return tavik::predict_task_row(*model, database, graph, row, as_of);
    }
    // A table with hot-position blocks is projected in another order of additions than one dense
    // row gives, so its rows are re-scored by the whole pass to keep the full pass's bits.
    if (!alone || model->encoder().has_one_hot_blocks(table_name)) {
        FreshEncoding fresh(*model);
        const std::vector<float> predictions = model->predict_all(database, graph);
        return row_idx < predictions.size() ? predictions[row_idx] : 0.0f;
    }
    try {
        return tavik::predict_perturbed(*model, *cache, database, graph, table_name, row_idx, row_idx);
    } catch (...) {
        model->drop_serving_cache();
        throw;
    }
}
