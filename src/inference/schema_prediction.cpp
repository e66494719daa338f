// Schema-driven prediction: request checks, row lookup by key values, and typed cell matching.
#include "inference/schema_prediction.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <algorithm>
#include <limits>

#include "inference/entity_prediction.hpp"
#include "inference/temporal_inputs.hpp"

namespace tavik {

namespace {

// Exact, case-sensitive comparison with every input of the schema, whatever its role; predict uses
// it to refuse request keys that the schema doesn't list.
bool is_schema_field(const InferenceSchema& schema, const std::string& name) {
    for (const InferenceField& field : schema.inputs) {
        if (field.field == name) return true;
    }
    return false;
}

// The epoch seconds a text stands for: an integer text itself, anything else read as a
// local calendar date; none when it is neither.
std::optional<int64_t> timestamp_key(const std::string& text) {
    int64_t seconds = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, seconds);
    // The number must use up the whole text. For "2024-01-05" from_chars reads 2024 and stops at
    // the first dash, so the text goes on to the date branch instead of counting as 2024 seconds.
    if (error == std::errc() && stop == end) return seconds;

    // The zeroed fields leave hour, minute and second at 0, so a date stands for local midnight
    // and its epoch value depends on the time zone of the process.
    std::tm fields{};
    std::istringstream in(text);
    in >> std::get_time(&fields, "%Y-%m-%d");
    if (in.fail()) return std::nullopt;
    fields.tm_isdst = -1;  // let the local rules decide
    return static_cast<int64_t>(std::mktime(&fields));
}

// Goes through the same timestamp_key as candidate_rows, so the index and the cell check read a
// text alike; a text that is no time matches no cell.
bool timestamp_matches(int64_t cell, const std::string& text) {
    const std::optional<int64_t> key = timestamp_key(text);
    return key && *key == cell;
}

// Sorts the cells by the kind of value they hold, then keeps only the part that fits the column's
// declared type. A cell holding none of the three kinds enters no list and so can't be found
// through the index.
ColumnIndex build_index(const Column& column) {
    ColumnIndex index;
    std::vector<std::pair<double, uint32_t>> numbers;
    std::vector<std::pair<int64_t, uint32_t>> timestamps;
    for (size_t i = 0; i < column.values.size(); ++i) {
        const CellValue& cell = column.values[i];
        const auto row = static_cast<uint32_t>(i);
        if (const double* v = std::get_if<double>(&cell)) {
            // NaN has no place in an ordering by <, so it would spoil both the sort and the binary
            // searches. Leaving it out loses no match, since a comparison with NaN fails in
            // cell_matches too.
            if (!std::isnan(*v)) numbers.emplace_back(*v, row);
        } else if (const int64_t* t = std::get_if<int64_t>(&cell)) {
            timestamps.emplace_back(*t, row);
        } else if (const std::string* text = std::get_if<std::string>(&cell)) {
            // Rows are visited in ascending order, so each string's list is already ascending.
            index.strings[*text].push_back(row);
        }
    }
    // Stable: equal values keep ascending rows.
    std::stable_sort(numbers.begin(), numbers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(timestamps.begin(), timestamps.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // rows runs parallel to the sorted values: cells 5, 3, 5 in rows 0, 1, 2 give numbers 3, 5, 5
    // and rows 1, 0, 2. Only one of the two branches fills rows, so a position always belongs to a
    // single value list.
    if (column.type == ColumnType::NUMERICAL) {
        for (const auto& [value, row] : numbers) {
            index.numbers.push_back(value);
            index.rows.push_back(row);
        }
    } else if (column.type == ColumnType::TIMESTAMP) {
        for (const auto& [value, row] : timestamps) {
            index.timestamps.push_back(value);
            index.rows.push_back(row);
        }
    }
    // Strings were gathered whatever the column's type; candidate_rows looks them up only for
    // categorical and text columns.
    if (!is_string_type(column.type)) index.strings.clear();
    return index;
}

// Rows whose cell may match the text (a superset of those cell_matches accepts), ascending;
// none when the text cannot match any cell. False when the index cannot narrow the search.
bool candidate_rows(const ColumnIndex& index, const Column& column, const std::string& text,
                    std::vector<uint32_t>& rows) {
    // Cleared first, so that returning true early means an empty answer: no row can match, and no
    // scan is needed.
    rows.clear();
    switch (column.type) {
        case ColumnType::NUMERICAL: {
            double x = 0.0;
            try {
                // The same conversion as in cell_matches: a text that throws here would throw
                // there as well and count as no match.
                x = std::stod(text);
            } catch (const std::exception&) {
                return true;  // unreadable: no cell matches
            }
            // With an infinite or NaN x the bounds below would not be usable for a binary search,
            // so the caller scans the rows instead.
            if (!std::isfinite(x)) return false;
            // |cell - x| < 1e-6 in double arithmetic needs the cell well within this band.
            const double band = 2e-6 + std::fabs(x) * 1e-15;
            // The relative part of the band matters for large values: near 1e12 neighbouring
            // doubles lie about 1.2e-4 apart, so 2e-6 alone would be lost in rounding, while the
            // band there is about 1e-3. Rows let in by the wider band are sorted out later by
            // cell_matches.
            const auto first = std::lower_bound(index.numbers.begin(), index.numbers.end(), x - band);
            const auto last = std::upper_bound(index.numbers.begin(), index.numbers.end(), x + band);
            for (auto it = first; it != last; ++it)
                rows.push_back(index.rows[static_cast<size_t>(it - index.numbers.begin())]);
            break;
        }
        case ColumnType::TIMESTAMP: {
            const std::optional<int64_t> key = timestamp_key(text);
            if (!key) return true;
            // Timestamps are whole seconds compared exactly, so no band is needed.
            const auto range = std::equal_range(index.timestamps.begin(), index.timestamps.end(), *key);
            for (auto it = range.first; it != range.second; ++it) {
                rows.push_back(index.rows[static_cast<size_t>(it - index.timestamps.begin())]);
            }
            break;
        }
        case ColumnType::CATEGORICAL:
        case ColumnType::TEXT: {
            const auto found = index.strings.find(text);
            if (found != index.strings.end()) rows = found->second;
            break;
        }
        default: return false;
    }
    // Candidates come in value order, but the caller takes the first one that passes. Row order
    // makes that the lowest row, the same one a full scan would find.
    std::sort(rows.begin(), rows.end());
    return true;
}

// A row of the task table that stands for the entity, and the time it is to be scored at, which
// replaces the row's own.
struct RowAsOf {
    size_t row;
    int64_t time;
};

// The time a request text names in the units of the task's time column: whole seconds or a date for a
// timestamp column, a number for a numerical one; none when it names no time.
std::optional<int64_t> request_time(const Column& column, const std::string& text) {
    if (column.type == ColumnType::TIMESTAMP) return timestamp_key(text);
    if (column.type == ColumnType::NUMERICAL) {
        double value = 0.0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        // The whole text must be one number, so "12 days" is refused. The bounds stay inside the
        // int64_t range, about 9.223e18 either way, because converting a double beyond it is
        // undefined.
        if (error != std::errc() || stop != end || !std::isfinite(value) || value <= -9.2e18 || value >= 9.2e18) {
            return std::nullopt;
        }
        // The fraction is cut off towards zero: 12.7 becomes 12 and -12.7 becomes -12.
        return static_cast<int64_t>(value);  // as the row times are read
    }
    return std::nullopt;
}

// A time-consistent model answers a request whose time matches no row of its entity: the row found by
// the other keys is scored as of the requested time (the task's time column among the temporal keys).
// None when the request gives no such time; a text that is no time is refused.
std::optional<RowAsOf> find_row_as_of(const Model& model, const InferenceSchema& schema,
                                      const std::unordered_map<std::string, std::string>& inputs, const Database& db,
                                      const Table& table, ServingCache* cache) {
    const std::string time_column = task_time_column(model.task(), db);
    if (time_column.empty() || !table.has_column(time_column)) return std::nullopt;
    std::optional<std::string> text;
    for (const InferenceField* field : schema.fields_by_role("temporal_key")) {
        const auto it = inputs.find(field->field);
        // The time is taken only if the schema lists the task's time column as a temporal key;
        // other temporal keys stay ordinary lookup conditions.
        if (field->field == time_column && it != inputs.end()) text = it->second;
    }
    if (!text) return std::nullopt;
    const std::optional<int64_t> time = request_time(table.get_column(time_column), *text);
    // kNoTime is refused along with unreadable texts, since it can't serve as a requested time.
    // This throws, whereas the empty returns let predict_row report that no row matched.
    if (!time || *time == kNoTime) {
        throw std::invalid_argument("Trainer::predict_row: temporal key '" + time_column + "' = '" + *text +
                                    "' is not a time (" +
                                    (table.get_column(time_column).type == ColumnType::TIMESTAMP
                                         ? "whole seconds since 1970 or a YYYY-MM-DD date"
                                         : "a number in the column's units") +
                                    ")");
    }
    std::vector<std::pair<std::string, std::string>> conditions;
    for (auto& condition : lookup_conditions(schema, inputs)) {
        // The caller has already failed to find a row with the time included, so only the
        // remaining keys are searched.
        if (condition.first != time_column) conditions.push_back(std::move(condition));
    }
    // A time alone identifies no entity, and an empty condition list would match the first row of
    // the table.
    if (conditions.empty()) return std::nullopt;
    // An entity may have several rows at different times; the lowest one is taken, and the
    // requested time is paired with it.
    const std::optional<size_t> row = find_matching_row(table, conditions, cache);
    if (!row) return std::nullopt;
    return RowAsOf{*row, *time};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> lookup_conditions(
    const InferenceSchema& schema, const std::unordered_map<std::string, std::string>& inputs) {
    std::vector<std::pair<std::string, std::string>> conditions;
    // Entity keys come before temporal ones, so the first condition, the one find_matching_row
    // looks up in its index, is an entity key whenever the request gives one. Fields the request
    // leaves out add no condition.
    for (const char* role : {"entity_key", "temporal_key"}) {
        for (const InferenceField* field : schema.fields_by_role(role)) {
            auto it = inputs.find(field->field);
            if (it != inputs.end()) conditions.emplace_back(field->field, it->second);
        }
    }
    return conditions;
}

// Returns the lowest row that meets all conditions, with or without a cache. An empty list is met
// by every row, so predict_row and find_row_as_of check for it before calling.
std::optional<size_t> find_matching_row(const Table& table,
                                        const std::vector<std::pair<std::string, std::string>>& conditions,
                                        ServingCache* cache) {
    std::vector<const Column*> columns;
    for (const auto& condition : conditions) {
        // A condition on a column the table lacks can't be met, so the answer is no row rather
        // than an error.
        if (!table.has_column(condition.first)) return std::nullopt;
        columns.push_back(&table.get_column(condition.first));
    }
    const auto all_match = [&](size_t i) {
        for (size_t c = 0; c < conditions.size(); ++c) {
            if (!cell_matches(*columns[c], i, conditions[c].second)) return false;
        }
        return true;
    };
    // The index stores rows as uint32_t; a table with more rows than that can number is scanned.
    if (cache != nullptr && !conditions.empty() && table.num_rows() <= std::numeric_limits<uint32_t>::max()) {
        // Indexes are built on first use and kept under the column name alone, so one cache must
        // serve lookups in one table only, and the indexed cells must stay as they were when the
        // index was built.
        auto index = cache->column_indexes.find(conditions[0].first);
        if (index == cache->column_indexes.end()) {
            index = cache->column_indexes.emplace(conditions[0].first, build_index(*columns[0])).first;
        }
        std::vector<uint32_t> rows;
        if (candidate_rows(index->second, *columns[0], conditions[0].second, rows)) {
            for (uint32_t i : rows) {
                // The index covers only the first condition, and loosely for numbers, so every
                // condition is checked again, the first included.
                if (all_match(i)) return i;
            }
            // The candidates include every row that could meet the first condition, so a scan
            // would find nothing more.
            return std::nullopt;
        }
    }
    for (size_t i = 0; i < table.num_rows(); ++i) {
        if (all_match(i)) return i;
    }
    return std::nullopt;
}

bool cell_matches(const Column& column, size_t row, const std::string& text) {
    if (row >= column.values.size()) {
        throw std::out_of_range("Trainer::cell_matches: row " + std::to_string(row) + " is outside column '" +
                                column.name + "' (" + std::to_string(column.values.size()) + " rows)");
    }
    // A null cell matches no text, not even an empty one.
    if (column.is_null(row)) return false;
    const CellValue& cell = column.values[row];
    try {
        switch (column.type) {
            case ColumnType::NUMERICAL: {
                const double* value = std::get_if<double>(&cell);
                // Numbers match within a strict tolerance: a cell of 3 matches "3.0000005" but not
                // "3.00001". An unreadable text makes stod throw, which ends in the catch below.
                return value != nullptr && std::fabs(*value - std::stod(text)) < 1e-6;
            }
            case ColumnType::TIMESTAMP: {
                const int64_t* value = std::get_if<int64_t>(&cell);
                return value != nullptr && timestamp_matches(*value, text);
            }
            case ColumnType::CATEGORICAL:
            case ColumnType::TEXT: {
                const std::string* value = std::get_if<std::string>(&cell);
                // Strings must be equal byte for byte, with no trimming or case folding.
                return value != nullptr && *value == text;
            }
        }
    } catch (const std::exception&) {
        // A text that does not read as the column's type simply does not match.
    }
    return false;
}

float predict(Model& model, const InferenceSchema& schema, const std::unordered_map<std::string, std::string>& inputs,
              const Database& db, const HeteroGraph& graph, ServingCache* cache) {
    // Both checks run before any lookup or scoring, so a bad request fails with the name of its
    // field rather than as a missing row.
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
    // The schema decides the path, not the request: if it has temporal keys, the request is
    // answered from a task-table row even when it gives none of them.
    if (!schema.fields_by_role("temporal_key").empty()) return predict_row(model, schema, inputs, db, graph, cache);

    std::unordered_map<std::string, std::string> refs;
    for (const InferenceField* field : schema.fields_by_role("entity_key")) {
        auto it = inputs.find(field->field);
        if (it != inputs.end()) refs[field->field] = it->second;
    }
    // With a filled cache the embeddings of its last level are passed on; otherwise the graph is
    // handed over in their place.
    if (cache != nullptr && !cache->levels.empty()) return synthesize_prediction(model, refs, db, cache->levels.back());
    return synthesize_prediction(model, refs, db, graph);
}

float predict_row(Model& model, const InferenceSchema& schema,
                  const std::unordered_map<std::string, std::string>& inputs, const Database& db,
                  const HeteroGraph& graph, ServingCache* cache) {
    const Table& table = db.get_table(model.task().target_table);
    const auto conditions = lookup_conditions(schema, inputs);
    if (conditions.empty()) {
        throw std::runtime_error("Trainer::predict_row: no entity_key or temporal_key values provided");
    }
    std::optional<size_t> row = find_matching_row(table, conditions, cache);
    // An exact row wins, so its own stored time is used; only a time-consistent model goes on to
    // score the entity at a time that has no row.
    if (!row && model.is_time_consistent()) {
        if (const std::optional<RowAsOf> as_of = find_row_as_of(model, schema, inputs, db, table, cache)) {
            return predict_rows_as_of(model, db, graph, {static_cast<int64_t>(as_of->row)}, {as_of->time})[0];
        }
    }
    if (!row) {
        throw std::runtime_error("Trainer::predict_row: no matching row found in '" + table.name +
                                 "' for the given inputs.\nOnly rows present in the task table at training time "
                                 "can be looked up.");
    }
    const size_t width = cache != nullptr ? cache->output_width : 0;
    // Without a cache the whole task table is scored to answer for one row; with one, its stored
    // head outputs are read and this pass is skipped.
    const std::vector<float> predictions = cache != nullptr ? std::vector<float>() : model.predict_all(db, graph);
    // head_output holds width values per row, so 1200 values at width 3 mean 400 scored rows. A
    // width of 0 counts as no scored rows and avoids a division by zero.
    const size_t scored = cache != nullptr ? (width == 0 ? 0 : cache->head_output.size() / width) : predictions.size();
    // Only a database other than the one the model was built on can make these differ.
    if (*row >= scored) {
        throw std::runtime_error("Trainer::predict_row: row " + std::to_string(*row) + " of '" + table.name +
                                 "' has no prediction (" + std::to_string(scored) + " scored)");
    }
    // The row's outputs start at row times width: row 5 at width 3 begins at value 15. They still
    // have to be turned into user form, which the values from predict_all already are.
    if (cache != nullptr) return model.prediction_from_output(cache->head_output.data() + *row * width);
    return predictions[*row];
}

}  // namespace tavik
