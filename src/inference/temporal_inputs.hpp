// Inputs of the time-consistent path: the graph view with row times and labels, slot features, option checks.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/database.hpp"
#include "encoding/hetero_encoder.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/model_config.hpp"
#include "nn/temporal/temporal_sage.hpp"
#include "task/task_spec.hpp"

namespace tavik {

// Refuses option combinations that cannot work, with std::invalid_argument: label history or relative
// time without time-consistent passing, and time-consistent passing without a time for the task rows.
void check_temporal_options(const ModelConfig& config, const Database& db);

// Times of a table's rows from a timestamp or numerical column; kNoTime where null or out of range.
// Throws std::invalid_argument for a column of another type.
std::vector<int64_t> read_times(const Table& table, const std::string& column_name);

// The name of the column that gives the task rows their times; empty when there is none.
std::string task_time_column(const TaskSpec& task, const Database& db);

// The column that gives a table's rows their times (the task table's by its task); empty when none.
std::string row_time_column(const TaskSpec& task, const Database& db, const std::string& type);

// The node types whose rows have times: the task table (by its task's time column), every table with a time
// column, and with inherit_times every table that links to such a table's rows, directly or through rows of
// other tables without a time column (an order's lines: a row cannot exist before the rows it refers to).
std::vector<std::string> timed_types(const Database& db, const HeteroGraph& graph, const TaskSpec& task,
                                     bool inherit_times = false);

// Of those, the types whose times are inherited, in node type order.
std::vector<std::string> inheriting_time_types(const Database& db, const HeteroGraph& graph, const TaskSpec& task);

// Row times of every table with a time column (with inherit_times, of the tables that inherit theirs too: the
// latest time of the rows a row links to), neighbour lists sorted by time, and, when with_labels, the task rows'
// (transformed label, indicator) inputs; with label_values the first of the pair is the target's own value,
// standardised (label_value).
TemporalGraph build_temporal_graph(const Database& db, const HeteroGraph& graph, const TaskSpec& task, bool with_labels,
                                   bool label_values = false, bool inherit_times = false);

// The timed node types whose rows link to `target`'s rows by a foreign key, directly or through rows of other
// types (an invoice's lines, a line's adjustments); `target` itself is not among them.
std::unordered_set<std::string> timed_types_linking_to(const TemporalGraph& graph, const std::string& target);

// The age feature of a timestamp cell seen at time t: signed log1p of the difference in days, divided
// by log1p of ten years' days.
float relative_age(int64_t seen_at, int64_t stamp);

// Rows slots.row of `whole` (dense rows and hot positions) into `out`, whose buffers are reused.
void gather_raw_rows(const RawFeatures& whole, const SlotSet& slots, RawFeatures& out);

// A timestamp column's year feature, which relative time replaces by the cell's age as of a slot's time,
// and its place in the dense raw row.
struct AgePosition {
    const Column* column;
    size_t position;
};
std::vector<AgePosition> age_positions(HeteroEncoder& encoder, const std::string& table_name, const Table& table,
                                       const std::vector<DenseRun>& runs);

// Raw feature rows of the given slots, laid out as the encoder lays out its table (dense columns,
// and wide categorical blocks as hot positions), with each timestamp block's year feature replaced
// by the cell's age as of the slot's time when relative.
RawFeatures slot_raw_features(HeteroEncoder& encoder, const std::string& table_name, const Table& table,
                              const SlotSet& slots, bool relative);

}  // namespace tavik
