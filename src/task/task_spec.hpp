// What a model learns and serves: target, task type, label transform, split and inference settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/database.hpp"
#include "task/label_transform.hpp"
#include "task/task_split.hpp"

namespace tavik {

enum class TaskType : int32_t {
    BINARY_CLASSIFICATION = 0,
    REGRESSION = 1,
    MULTICLASS_CLASSIFICATION = 2,
};

enum class SplitStrategy : int32_t {
    TEMPORAL = 0,
    RANDOM = 1,
};

enum class InferenceMode : int32_t {
    ROW_BASED = 0,
    ENTITY_SYNTHESIS = 1,
};

enum class InferenceAgg : int32_t {
    NONE = 0,
    MEAN = 1,
    FRACTION = 2,
    COUNT = 3,
};

struct RowFilter {
    std::string column;  // a column of the target table
    std::string op;      // "=", "!=", ">", "<", ">=", "<="
    std::string value;   // operand text
};

struct InferenceResult {
    std::vector<uint64_t> rows;  // ascending target-table rows that passed every filter
    std::vector<float> predictions;
    std::optional<float> aggregate;
};

struct TaskSpec {
    std::string target_table;
    std::string target_column;
    TaskType task_type = TaskType::BINARY_CLASSIFICATION;
    LabelTransform label_transform;
    SplitStrategy split_strategy = SplitStrategy::RANDOM;
    // For TEMPORAL; when absent the target table's own time column is used.
    std::optional<std::string> time_col;
    float train_frac = 0.7f;
    float val_frac = 0.15f;
    // Carried with the task; nothing in the library reads it.
    InferenceMode inference_mode = InferenceMode::ROW_BASED;
    std::vector<RowFilter> row_filters;
    InferenceAgg inference_agg = InferenceAgg::NONE;
    std::unordered_map<std::string, std::string> entity_refs;

    size_t output_dim() const;
    // Short stable text identifying target, task type, transform and split strategy.
    std::string fingerprint() const;
    // Not const: under NORMALIZE it stores the training part's mean and std into label_transform.
    TaskSplit build_split(const Database& db);
    // preds holds one prediction per target-table row, row 0 first.
    InferenceResult apply_inference(const Database& db, const std::vector<float>& preds) const;
};

}  // namespace tavik
