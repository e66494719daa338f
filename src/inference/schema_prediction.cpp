// Schema-driven prediction: request checks, row lookup by key values, and typed cell matching.
#include "inference/schema_prediction.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "training/trainer.hpp"

namespace tavik {

namespace {

bool is_schema_field(const InferenceSchema& schema, const std::string& name) {
    for (const InferenceField& field : schema.inputs) {
        if (field.field == name) return true;
    }
    return false;
}

// An integer text is compared as epoch seconds; anything else is read as a local calendar date.
bool timestamp_matches(int64_t cell, const std::string& text) {
    int64_t seconds = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, seconds);
    if (error == std::errc() && stop == end) return seconds == cell;

    std::tm fields{};
    std::istringstream in(text);
    in >> std::get_time(&fields, "%Y-%m-%d");
    if (in.fail()) return false;
    fields.tm_isdst = -1;  // let the local rules decide
    return static_cast<int64_t>(std::mktime(&fields)) == cell;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> lookup_conditions(
    const InferenceSchema& schema, const std::unordered_map<std::string, std::string>& inputs) {
    std::vector<std::pair<std::string, std::string>> conditions;
    for (const char* role : {"entity_key", "temporal_key"}) {
        for (const InferenceField* field : schema.fields_by_role(role)) {
            auto it = inputs.find(field->field);
            if (it != inputs.end()) conditions.emplace_back(field->field, it->second);
        }
    }
    return conditions;
}

std::optional<size_t> find_matching_row(const Table& table,
                                        const std::vector<std::pair<std::string, std::string>>& conditions) {
    std::vector<const Column*> columns;
    for (const auto& condition : conditions) {
        if (!table.has_column(condition.first)) return std::nullopt;
        columns.push_back(&table.get_column(condition.first));
    }
    for (size_t i = 0; i < table.num_rows(); ++i) {
        bool all = true;
        for (size_t c = 0; c < conditions.size() && all; ++c) {
            all = Trainer::cell_matches(*columns[c], i, conditions[c].second);
        }
        if (all) return i;
    }
    return std::nullopt;
}

bool Trainer::cell_matches(const Column& column, size_t row, const std::string& text) {
    if (row >= column.values.size()) {
        throw std::out_of_range("Trainer::cell_matches: row " + std::to_string(row) + " is outside column '" +
                                column.name + "' (" + std::to_string(column.values.size()) + " rows)");
    }
    if (column.is_null(row)) return false;
    const CellValue& cell = column.values[row];
    try {
        switch (column.type) {
            case ColumnType::NUMERICAL: {
                const double* value = std::get_if<double>(&cell);
                return value != nullptr && std::fabs(*value - std::stod(text)) < 1e-6;
            }
            case ColumnType::TIMESTAMP: {
                const int64_t* value = std::get_if<int64_t>(&cell);
                return value != nullptr && timestamp_matches(*value, text);
            }
            case ColumnType::CATEGORICAL:
            case ColumnType::TEXT: {
                const std::string* value = std::get_if<std::string>(&cell);
                return value != nullptr && *value == text;
            }
        }
    } catch (const std::exception&) {
        // A text that does not read as the column's type simply does not match.
    }
    return false;
}

float Trainer::predict(const InferenceSchema& schema, const std::unordered_map<std::string, std::string>& inputs,
                       const Database& db, const HeteroGraph& graph) {
    for (const InferenceField& field : schema.inputs) {
        if (field.required && inputs.count(field.field) == 0) {
            throw std::runtime_error("Trainer::predict: missing required field '" + field.field + "'");
        }
    }
    for (const auto& entry : inputs) {
        if (!is_schema_field(schema, entry.first)) {
            throw std::runtime_error("Trainer::predict: unknown input field '" + entry.first + "'");
        }
    }
    if (!schema.fields_by_role("temporal_key").empty()) return predict_row(schema, inputs, db, graph);

    std::unordered_map<std::string, std::string> refs;
    for (const InferenceField* field : schema.fields_by_role("entity_key")) {
        auto it = inputs.find(field->field);
        if (it != inputs.end()) refs[field->field] = it->second;
    }
    return synthesize_prediction(refs, db, graph);
}

float Trainer::predict_row(const InferenceSchema& schema, const std::unordered_map<std::string, std::string>& inputs,
                           const Database& db, const HeteroGraph& graph) {
    const Table& table = db.get_table(config.task.target_table);
    const auto conditions = lookup_conditions(schema, inputs);
    if (conditions.empty()) {
        throw std::runtime_error("Trainer::predict_row: no entity_key or temporal_key values provided");
    }
    const std::optional<size_t> row = find_matching_row(table, conditions);
    if (!row) {
        throw std::runtime_error("Trainer::predict_row: no matching row found in '" + table.name +
                                 "' for the given inputs.\nOnly rows present in the task table at training time "
                                 "can be looked up.");
    }
    const std::vector<float> predictions = predict_all(db, graph);
    // Only a database other than the one the model was built on can make these differ.
    if (*row >= predictions.size()) {
        throw std::runtime_error("Trainer::predict_row: row " + std::to_string(*row) + " of '" + table.name +
                                 "' has no prediction (" + std::to_string(predictions.size()) + " scored)");
    }
    return predictions[*row];
}

}  // namespace tavik
