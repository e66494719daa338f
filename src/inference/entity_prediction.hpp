// Prediction from entity references: resolving a primary-key value text to a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <unordered_map>

#include "data/column.hpp"
#include "data/database.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/model.hpp"

namespace tavik {

// The first row whose non-null key equals the value text read as a 64-bit float
// (leading white space skipped, trailing text ignored); keys are compared exactly
// in double precision, so large integer keys stay distinct. Throws
// std::invalid_argument for a text without a number and std::out_of_range for one
// outside the double range, before the column is scanned; a key cell that is not
// a 64-bit float throws the cell accessor's error.
std::optional<size_t> find_entity_row(const Column& pkey, const std::string& value);
// With match_text, a key column of text or categories is matched by the exact cell text instead
// (keys written as text by the caller); a numerical key column is read as above.
std::optional<size_t> find_entity_row(const Column& pkey, const std::string& value, bool match_text);

// A row that need not exist, scored from the mean embedding of the entities it would reference:
// foreign-key column of the task table -> primary-key value text. Runs the whole graph forward.
// match_text: references to text keys are matched by their text (find_entity_row).
float synthesize_prediction(Model& model, const std::unordered_map<std::string, std::string>& entity_refs,
                            const Database& db, const HeteroGraph& graph, bool match_text = false);
// The same from node embeddings computed before (the last level of a serving cache).
float synthesize_prediction(Model& model, const std::unordered_map<std::string, std::string>& entity_refs,
                            const Database& db, const NodeFeatureMap& emb, bool match_text = false);

// Time-consistent models: the same, with every referenced entity embedded as of `as_of` (rows no later
// than it; task rows strictly earlier).
float synthesize_prediction_as_of(Model& model, const std::unordered_map<std::string, std::string>& entity_refs,
                                  const Database& db, const HeteroGraph& graph, int64_t as_of, bool match_text = false);

// Time-consistent models: predictions of task rows, rows[i] embedded as of times[i] (its own time
// gives what predict_all gives for it, bit for bit).
std::vector<float> predict_rows_as_of(Model& model, const Database& db, const HeteroGraph& graph,
                                      const std::vector<int64_t>& rows, const std::vector<int64_t>& times);

// Time-consistent models: the prediction of task row `row` at its own time (as predict_all gives it) or as
// of `time`, from the cells as they are.
float predict_task_row(Model& model, const Database& db, const HeteroGraph& graph, int64_t row,
                       std::optional<int64_t> time);

// The same after the cells `columns` of row `changed_row` of `table` were changed in place, reading that
// row from its cells and everything else from what the model cached before the change (TimeConsistentEmbedder::
// warm): what a fresh pass over the changed cells gives, bit for bit. None when the change cannot be read so
// (it moves a row time or a label, or the table is read through one-hot blocks): the caller re-scores afresh.
std::optional<float> predict_task_row_changed(Model& model, const Database& db, const HeteroGraph& graph, int64_t row,
                                              std::optional<int64_t> time, const std::string& table, size_t changed_row,
                                              const std::vector<std::string>& columns);

// Refuses, with std::invalid_argument naming the operation, a requested time for a model that is not
// time-consistent, and the value reserved for a missing time.
void check_as_of(const std::string& operation, const Model& model, int64_t as_of);

}  // namespace tavik
