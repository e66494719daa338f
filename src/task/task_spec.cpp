// Task output width, fingerprint and filtered inference over whole-table predictions.
#include "task/task_spec.hpp"

#include <algorithm>
#include <sstream>

namespace tavik {

namespace {

// Indexed by the numeric value of TaskType, so the order here must match the enum.
const char* const kTaskTypeShortNames[3] = {"bin", "reg", "cls"};

// Default stream formatting keeps six significant digits, so 0.5 becomes "0.5" and values that
// differ only beyond that give the same text.
std::string format_float(float value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string transform_token(const LabelTransform& transform) {
    switch (transform.kind) {
        case LabelTransformKind::THRESHOLD:
            return "thr:" + format_float(transform.threshold) + (transform.inclusive ? ">=" : ">");
        case LabelTransformKind::IDENTITY: return "id";
        case LabelTransformKind::NORMALIZE: return "nrm";
        case LabelTransformKind::BUCKETS: {
            std::string token = "bkt:";
            for (float boundary : transform.buckets) token += format_float(boundary) + ",";
            return token;
        }
    }
    return "";
}

std::string split_token(SplitStrategy strategy) {
    switch (strategy) {
        case SplitStrategy::TEMPORAL: return "temp";
        case SplitStrategy::RANDOM: return "rand";
    }
    return "";
}

// An operator outside the six listed accepts every value.
bool compare_numbers(float v, const std::string& op, float u) {
    if (op == "=") return v == u;
    if (op == "!=") return v != u;
    if (op == ">") return v > u;
    if (op == "<") return v < u;
    if (op == ">=") return v >= u;
    if (op == "<=") return v <= u;
    return true;
}

// A filter on a column the table lacks lets the row through, while a null cell rejects it whatever
// the operator, even "!=".
bool row_passes(const Table& table, size_t row, const RowFilter& filter) {
    if (!table.has_column(filter.column)) return true;
    const Column& column = table.get_column(filter.column);
    if (column.is_null(row)) return false;
    switch (column.type) {
        case ColumnType::CATEGORICAL:
        case ColumnType::TEXT: {
            const std::string s = column.get_categorical(row);
            if (filter.op == "=") return s == filter.value;
            if (filter.op == "!=") return s != filter.value;
            // Text has no ordering here: "<" and the like accept every non-null cell.
            return true;
        }
        case ColumnType::NUMERICAL:
            // Both sides are compared in single precision, so a cell of 0.1 equals the operand
            // "0.1". std::stof throws when the operand does not start with a number.
            return compare_numbers(static_cast<float>(column.get_numerical(row)), filter.op, std::stof(filter.value));
        case ColumnType::TIMESTAMP:
            // The cell is not read: timestamps compare as 0 until a unit for the operand is defined.
            return compare_numbers(0.0f, filter.op, std::stof(filter.value));
    }
    return true;
}

}  // namespace

size_t TaskSpec::output_dim() const {
    // Boundaries separate classes, so three of them give four outputs; build_split holds
    // multiclass labels below this number.
    return task_type == TaskType::MULTICLASS_CLASSIFICATION ? label_transform.buckets.size() + 1 : 1;
}

std::string TaskSpec::fingerprint() const {
    const auto type_index = static_cast<int32_t>(task_type);
    const std::string type_name = (type_index >= 0 && type_index < 3) ? kTaskTypeShortNames[type_index] : "";
    const std::string text = target_table + "|" + target_column + "|" + type_name + "|" +
                             transform_token(label_transform) + "|" + split_token(split_strategy);
    // djb2 with XOR: stable across platforms and runs, unlike std::hash.
    uint64_t h = 5381;
    // Unsigned bytes keep non-ASCII names from sign-extending, and overflow wraps modulo 2^64. A
    // first byte 'a' (97) turns 5381 into 177573 ^ 97 = 177604.
    for (unsigned char byte : text) h = (h * 33) ^ byte;
    std::ostringstream out;
    out << std::hex << h;
    return out.str();
}

InferenceResult TaskSpec::apply_inference(const Database& db, const std::vector<float>& preds) const {
    const Table& table = db.get_table(target_table);
    InferenceResult result;
    // Rows without a prediction, and predictions without a row, are ignored.
    const size_t n = std::min(table.num_rows(), preds.size());
    for (size_t i = 0; i < n; ++i) {
        bool passed = true;
        // Filters combine with AND; with none, every row is kept.
        for (const RowFilter& filter : row_filters) {
            if (!row_passes(table, i, filter)) {
                passed = false;
                break;
            }
        }
        if (!passed) continue;
        result.rows.push_back(i);
        result.predictions.push_back(preds[i]);
    }
    // The aggregate stays unset when nothing passed, which also keeps the divisions below away
    // from zero.
    if (inference_agg == InferenceAgg::NONE || result.predictions.empty()) return result;

    const auto count = static_cast<float>(result.predictions.size());
    size_t positives = 0;
    float sum = 0.0f;
    for (float p : result.predictions) {
        sum += p;
        if (p >= 0.5f) ++positives;
    }
    // Kept predictions 0.2, 0.5 and 0.9 give MEAN 0.533, FRACTION 0.667 and COUNT 2, since 0.5
    // itself counts as positive.
    switch (inference_agg) {
        case InferenceAgg::MEAN: result.aggregate = sum / count; break;
        case InferenceAgg::FRACTION: result.aggregate = static_cast<float>(positives) / count; break;
        case InferenceAgg::COUNT: result.aggregate = static_cast<float>(positives); break;
        case InferenceAgg::NONE: break;
    }
    return result;
}

}  // namespace tavik
