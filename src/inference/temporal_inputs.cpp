// Inputs of the time-consistent path: row times, time-sorted neighbour lists, label inputs, slot features.
#include "inference/temporal_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "nn/sage/edge_layout.hpp"
#include "task/label_values.hpp"
#include "util/checked_at.hpp"

namespace tavik {

// The result has one entry per value of the column, so callers can index it by row number. Each
// entry starts as kNoTime and is overwritten only when the cell gives a usable time.
std::vector<int64_t> read_times(const Table& table, const std::string& column_name) {
    const Column& column = table.get_column(column_name);
    if (column.type != ColumnType::TIMESTAMP && column.type != ColumnType::NUMERICAL) {
        throw std::invalid_argument("Trainer: time column '" + column_name + "' of table '" + table.name +
                                    "' must be TIMESTAMP or NUMERICAL");
    }
    std::vector<int64_t> times(column.values.size(), kNoTime);
    for (size_t r = 0; r < times.size(); ++r) {
        if (column.is_null(r)) continue;
        if (column.type == ColumnType::TIMESTAMP) {
            times[r] = column.get_timestamp(r);
        } else {
            // Numerical times are truncated toward zero, so 12.9 reads as 12. The bounds sit just
            // inside the int64 limits of about 9.22e18, because casting a double beyond them is
            // undefined; NaN and infinities fail the finite test first.
            const double value = column.get_numerical(r);
            // Out of range reads as unknown: such a row is never seen by another.
            if (std::isfinite(value) && value > -9.2e18 && value < 9.2e18) times[r] = static_cast<int64_t>(value);
        }
    }
    return times;
}

// The task's own time_col wins over the one declared by the target table. An unknown target table
// also gives an empty name instead of an error, because the table is looked up with find.
std::string task_time_column(const TaskSpec& task, const Database& db) {
    if (task.time_col) return *task.time_col;
    const auto table = db.tables.find(task.target_table);
    if (table != db.tables.end() && table->second.time_col) return *table->second.time_col;
    return "";
}

// The option dependencies are checked before the database is touched, and the first broken one is
// thrown. The order matters: later checks build on what earlier ones have already refused.
void check_temporal_options(const ModelConfig& config, const Database& db) {
    if (config.label_history && !config.time_consistent) {
        throw std::invalid_argument(
            "Trainer: label_history needs time_consistent=True (labels of earlier rows are "
            "only defined as of a time)");
    }
    // time_consistent needs no test here: label_history without it was refused above, so requiring
    // label_history requires both.
    if (config.label_history_values && !config.label_history) {
        throw std::invalid_argument(
            "Trainer: label_history_values needs label_history=True (it says what the label history reads)");
    }
    // A delay of 0 counts as not set and is accepted without a label history.
    if (config.label_delay > 0 && !config.label_history) {
        throw std::invalid_argument(
            "Trainer: label_delay needs label_history=True (it says when the label history may read a label)");
    }
    // Up to a million years, as recent_days: a query time minus the delay stays inside 64 bits.
    if (config.label_delay > 31'536'000'000'000ULL) {
        // The limit is 365,000,000 days of 86,400 seconds, the same span as the 3.65e8 days
        // allowed for recent_days.
        throw std::invalid_argument("Trainer: label_delay must be at most 31536000000000 seconds, got " +
                                    std::to_string(config.label_delay));
    }
    if (config.relative_time && !config.time_consistent) {
        throw std::invalid_argument(
            "Trainer: relative_time needs time_consistent=True (an age is taken as of the "
            "time a row is seen)");
    }
    if (config.neighbor_counts && !config.time_consistent) {
        throw std::invalid_argument(
            "Trainer: neighbor_counts needs time_consistent=True (a row's neighbours are counted as of a time)");
    }
    // Up to a million years: the window in seconds stays far inside 64 bits.
    if (!(config.recent_days >= 0.0f && config.recent_days <= 3.65e8f)) {
        // The condition is written as a negated range so that NaN, which fails both comparisons,
        // is refused here too instead of reaching the conversion to whole seconds.
        throw std::invalid_argument("Trainer: recent_days must be between 0 and 3.65e8, got " +
                                    std::to_string(config.recent_days));
    }
    // Zero means no window, so only a positive value asks for time-consistent passing.
    if (config.recent_days > 0.0f && !config.time_consistent) {
        throw std::invalid_argument(
            "Trainer: recent_days needs time_consistent=True (a neighbour's age is taken as of the time a row is "
            "seen)");
    }
    if (config.recent_neighbors > 0 && !config.time_consistent) {
        throw std::invalid_argument(
            "Trainer: recent_neighbors needs time_consistent=True (which neighbours are the latest depends on the "
            "time a row is seen)");
    }
    if (config.inherit_row_times && !config.time_consistent) {
        throw std::invalid_argument(
            "Trainer: inherit_row_times needs time_consistent=True (it gives rows the times they are seen from)");
    }
    if (config.strict_linked_rows && !config.time_consistent) {
        throw std::invalid_argument(
            "Trainer: strict_linked_rows needs time_consistent=True (it says which rows are visible as of a time)");
    }
    if (config.project_means && !config.time_consistent) {
        throw std::invalid_argument(
            "Trainer: project_means needs time_consistent=True (the means it projects are "
            "taken over the rows visible as of a time)");
    }
    // What follows concerns the task table's time column, which only the time-consistent path
    // requires; other configurations return without looking at the database.
    if (!config.time_consistent) return;
    const std::string column = task_time_column(config.task, db);
    if (column.empty()) {
        throw std::invalid_argument("Trainer: time_consistent needs a time column for the task table '" +
                                    config.task.target_table + "' (the task's time_col or the table's own)");
    }
    const Table& table = db.get_table(config.task.target_table);
    if (!table.has_column(column)) {
        throw std::invalid_argument("Trainer: time column '" + column + "' not found in table '" + table.name + "'");
    }
    // The times are thrown away; the call is made for its exception, so that a wrong column type
    // shows up with the options and not later, while the graph view is built.
    read_times(table, column);  // refuses a time column of another type
}

// The task's time_col applies to the target table alone. For example, a task that names a cutoff
// column changes the times of its own rows, while every other table keeps its declared time
// column.
std::string row_time_column(const TaskSpec& task, const Database& db, const std::string& type) {
    if (type == task.target_table) return task_time_column(task, db);
    return db.get_table(type).time_col.value_or(std::string());
}

namespace {

// A foreign-key column gives an edge from the referring table and one named rev_<column> back: an edge with its
// reverse present runs from the referring rows to the rows they refer to.
std::vector<EdgeType> link_edges(const std::vector<EdgeType>& types) {
    // The keys of all edges are collected first, so a reverse edge is found wherever it stands in
    // the list.
    std::unordered_set<std::string> keys;
    for (const EdgeType& edge : types) keys.insert(edge.key());
    std::vector<EdgeType> links;
    for (const EdgeType& edge : types) {
        // With orders -customer_id-> customers and its reverse customers -rev_customer_id->
        // orders, the first is kept because its reverse exists. The second would need an edge
        // named rev_rev_customer_id, so it is left out.
        if (keys.count(EdgeType{edge.dst_type, "rev_" + edge.relation, edge.src_type}.key()) != 0) {
            links.push_back(edge);
        }
    }
    return links;
}

// The types without times of their own that take them from the rows they link to: those with a link to a timed
// type or to another such type, in `node_types` order.
std::vector<std::string> inheriting_types(const std::vector<EdgeType>& links,
                                          const std::vector<std::string>& node_types,
                                          const std::unordered_set<std::string>& own_timed) {
    std::unordered_set<std::string> timed = own_timed;
    // Passes repeat until one adds nothing, because a chain can be listed in any order. If
    // adjustments link to lines and lines to timed invoices, but the adjustments edge comes first,
    // lines join in pass one and adjustments in pass two. Each further pass needs a new type, so
    // the loop ends.
    for (bool grew = true; grew;) {
        grew = false;
        for (const EdgeType& link : links) {
            // Times spread only from the referred table to the referring one. An untimed customers
            // table gains nothing from timed orders that point at it.
            if (timed.count(link.dst_type) != 0 && timed.count(link.src_type) == 0) {
                timed.insert(link.src_type);
                grew = true;
            }
        }
    }
    std::vector<std::string> out;
    for (const std::string& type : node_types) {
        // Types with times of their own only seeded the search and are dropped here; walking
        // node_types gives a fixed order, which the set would not.
        if (timed.count(type) != 0 && own_timed.count(type) == 0) out.push_back(type);
    }
    return out;
}

// Gives every inheriting type's rows the latest time of the rows they link to (kNoTime if one of those is never
// visible, kAlways without any): a row cannot exist before the rows it refers to.
void inherit_row_times(const HeteroGraph& graph, TemporalGraph& out) {
    const std::vector<EdgeType> links = link_edges(out.edge_types);
    std::unordered_set<std::string> own;
    // Whatever is in row_time on entry counts as a type's own times, so the caller must have
    // filled in all own times before this runs.
    for (const auto& [type, times] : out.row_time) own.insert(type);
    std::vector<std::string> pending = inheriting_types(links, out.node_types, own);
    const auto is_pending = [&](const std::string& type) {
        return std::find(pending.begin(), pending.end(), type) != pending.end();
    };
    // Each round removes one type from pending, so the loop ends even when the types link to each
    // other in a circle.
    while (!pending.empty()) {
        // A type whose linked types all have their times goes first; in a cycle of such types the first in
        // order goes with the times known so far.
        auto next = std::find_if(pending.begin(), pending.end(), [&](const std::string& type) {
            // A link from a type to itself is not counted, since a type waiting for itself would
            // never be ready.
            return std::none_of(links.begin(), links.end(), [&](const EdgeType& link) {
                return link.src_type == type && link.dst_type != type && is_pending(link.dst_type);
            });
        });
        // No type is free of pending links, so there is a cycle. Taking the first keeps the choice
        // the same on every run.
        if (next == pending.end()) next = pending.begin();
        // The name is copied before the erase, which destroys the string that next points to.
        const std::string type = *next;
        pending.erase(next);
        // kAlways is the starting value of the maximum taken below, so a row that no link edge
        // mentions keeps it.
        std::vector<int64_t> times(out.num_nodes.at(type), kAlways);
        for (const EdgeType& link : links) {
            if (link.src_type != type) continue;
            const auto parent = out.row_time.find(link.dst_type);
            // A linked type may have no times: it is untimed, or it belongs to a cycle and is
            // still pending. Self-links are skipped here as well, because this type's own times
            // are stored only after the loop.
            if (parent == out.row_time.end()) continue;
            const EdgeIndex& edges = checked_at(graph.edges, link, "build_temporal_graph");
            for (size_t j = 0; j < edges.num_edges(); ++j) {
                // In a link edge the source is the referring row and the destination the row
                // referred to. Both are signed, so negative values are ruled out before they are
                // cast to indexes.
                const int64_t child = edges.src[j], row = edges.dst[j];
                if (child < 0 || static_cast<size_t>(child) >= times.size() || row < 0 ||
                    static_cast<size_t>(row) >= parent->second.size()) {
                    throw std::out_of_range("build_temporal_graph: an edge of '" + link.key() +
                                            "' ends outside its tables");
                }
                // A row that links to rows with times 100 and 250 ends up at 250, whichever link
                // type or edge comes first.
                times[static_cast<size_t>(child)] =
                    std::max(times[static_cast<size_t>(child)], parent->second[static_cast<size_t>(row)]);
            }
        }
        // Storing the times now lets the types still pending that link to this one read them in a
        // later round.
        out.row_time.emplace(type, std::move(times));
    }
}

// The types whose rows have times of their own: the task table by its task, others by their time column.
std::unordered_set<std::string> own_timed_types(const Database& db, const HeteroGraph& graph, const TaskSpec& task) {
    std::unordered_set<std::string> own;
    for (const std::string& type : graph.node_types()) {
        // Only the column's name is asked for; no times are read, so this works before any graph
        // view exists.
        if (!row_time_column(task, db, type).empty()) own.insert(type);
    }
    return own;
}

}  // namespace

// This needs only declared columns and edge types, and follows the same rules by which
// build_temporal_graph fills row_time. The two must stay in step, since the embedder sizes its
// temporal layers from this list and runs them on that graph.
std::vector<std::string> timed_types(const Database& db, const HeteroGraph& graph, const TaskSpec& task,
                                     bool inherit_times) {
    std::vector<std::string> timed;
    const std::unordered_set<std::string> own = own_timed_types(db, graph, task);
    std::unordered_set<std::string> all = own;
    if (inherit_times) {
        for (const std::string& type : inheriting_types(link_edges(graph.edge_types()), graph.node_types(), own)) {
            all.insert(type);
        }
    }
    for (const std::string& type : graph.node_types()) {
        if (all.count(type) != 0) timed.push_back(type);
    }
    return timed;
}

std::vector<std::string> inheriting_time_types(const Database& db, const HeteroGraph& graph, const TaskSpec& task) {
    return inheriting_types(link_edges(graph.edge_types()), graph.node_types(), own_timed_types(db, graph, task));
}

// The steps depend on each other: own times first, then inherited times, then the neighbour lists,
// which are sorted by both kinds. The label inputs come last and rely on none of these.
TemporalGraph build_temporal_graph(const Database& db, const HeteroGraph& graph, const TaskSpec& task, bool with_labels,
                                   bool label_values, bool inherit_times) {
    TemporalGraph out;
    out.node_types = graph.node_types();
    out.edge_types = graph.edge_types();
    out.strict_type = task.target_table;
    for (const std::string& type : out.node_types) {
        out.num_nodes[type] = static_cast<size_t>(checked_at(graph.num_nodes, type, "build_temporal_graph"));
        const Table& table = db.get_table(type);
        const std::string column = row_time_column(task, db, type);
        if (column.empty()) continue;
        std::vector<int64_t> times = read_times(table, column);
        // Times are later indexed by node number, so the table must still have as many rows as the
        // graph has nodes of this type.
        if (times.size() != out.num_nodes[type]) {
            throw std::invalid_argument("Trainer: table '" + type + "' changed its row count");
        }
        out.row_time.emplace(type, std::move(times));
    }
    // This has to come before the neighbour lists: sources of an inheriting type are sorted by the
    // times filled in here.
    if (inherit_times) inherit_row_times(graph, out);
    for (const EdgeType& type : out.edge_types) {
        const EdgeIndex& edges = checked_at(graph.edges, type, "build_temporal_graph");
        const size_t num_dst = out.num_nodes.at(type.dst_type);
        // The endpoints are checked as the full pass's layouts check them.
        const EdgeLayout layout =
            EdgeLayout::build(edges, out.num_nodes.at(type.src_type), num_dst, "build_temporal_graph");
        TemporalAdjacency adj{layout.dst_offsets, layout.src_of, {}};
        // Sources without times keep the layout's order and leave src_time empty.
        const auto timed = out.row_time.find(type.src_type);
        if (timed != out.row_time.end()) {
            const std::vector<int64_t>& times = timed->second;
            for (size_t d = 0; d < num_dst; ++d) {
                const auto begin = adj.src.begin() + static_cast<ptrdiff_t>(adj.offsets[d]);
                const auto end = adj.src.begin() + static_cast<ptrdiff_t>(adj.offsets[d + 1]);
                // Each destination's sources are sorted separately, so the rows up to a given time
                // form a prefix of its list. Sources 7, 3, 5 with times 30, 10, 30 become 3, 7, 5:
                // the stable sort keeps 7 before 5, which makes ties reproducible.
                std::stable_sort(begin, end, [&](uint32_t a, uint32_t b) { return times[a] < times[b]; });
            }
            adj.src_time.resize(adj.src.size());
            // src_time runs parallel to src and is filled after the sort, so position j describes
            // the same source in both; the example above gives 10, 30, 30.
            for (size_t j = 0; j < adj.src.size(); ++j) adj.src_time[j] = times[adj.src[j]];
        }
        out.incoming.emplace(type.key(), std::move(adj));
    }
    if (with_labels) {
        const Table& table = db.get_table(task.target_table);
        const Column& target = table.get_column(task.target_column);
        // Each row has two floats, the label and an indicator. A null target keeps (0, 0), while a
        // known label that happens to be 0 reads as (0, 1), so the two can be told apart.
        out.label_input.assign(table.num_rows() * 2, 0.0f);
        for (size_t r = 0; r < table.num_rows(); ++r) {
            if (target.is_null(r)) continue;
            const auto value = static_cast<float>(target.get_numerical(r));
            out.label_input[r * 2] =
                label_values ? label_value(task.label_transform, value) : task.label_transform.apply(value);
            out.label_input[r * 2 + 1] = 1.0f;
        }
    }
    return out;
}

// The search starts at the target and follows links backwards until nothing new is reached. Types
// without times are walked through too, so a timed type behind an untimed one is still found.
std::unordered_set<std::string> timed_types_linking_to(const TemporalGraph& graph, const std::string& target) {
    const std::vector<EdgeType> links = link_edges(graph.edge_types);
    std::unordered_set<std::string> reached{target};
    for (bool grew = true; grew;) {
        grew = false;
        for (const EdgeType& link : links) {
            // Skips links whose destination is not reached yet, which a later pass may change, and
            // links whose source is already in the set.
            if (reached.count(link.dst_type) == 0 || reached.count(link.src_type) != 0) continue;
            reached.insert(link.src_type);
            grew = true;
        }
    }
    // The target was put in only as the starting point.
    reached.erase(target);
    std::unordered_set<std::string> timed;
    for (const std::string& type : reached) {
        // Untimed types served as steps on the way; rows without times cannot be hidden by time,
        // so they are not returned.
        if (graph.timed(type)) timed.insert(type);
    }
    return timed;
}

float relative_age(int64_t seen_at, int64_t stamp) {
    // An unknown viewing time gives 0, the same value as a stamp seen at its own moment.
    if (seen_at == kNoTime) return 0.0f;
    // The subtraction is done in doubles because the difference of two extreme int64 times could
    // overflow. A stamp ten days old gives log1p(10) / log1p(3652.5), about 2.398 / 8.203 = 0.292.
    const double days = (static_cast<double>(seen_at) - static_cast<double>(stamp)) / 86400.0;
    // Scaled so that ten years read as 1, like the other standardised features.
    const double magnitude = std::log1p(std::fabs(days)) / std::log1p(3652.5);
    // The logarithm was taken of the absolute difference, since log1p is undefined at -1 and
    // below; the sign is put back here. A stamp ten days after the viewing time reads as about
    // -0.292.
    return static_cast<float>(days < 0.0 ? -magnitude : magnitude);
}

// Row i of the result copies row slots.row[i], so a table row held by several slots is copied
// several times. The slot times are not used. out must be a different object from whole, because
// its sizes are overwritten before the rows are read.
void gather_raw_rows(const RawFeatures& whole, const SlotSet& slots, RawFeatures& out) {
    const size_t n = slots.size();
    const size_t width = whole.dense_width;
    out.rows = n;
    out.width = whole.width;
    out.dense_width = width;
    out.runs = whole.runs;
    out.matrix.resize(n * width);  // every element is written below
    for (size_t i = 0; i < n; ++i) {
        // With a dense width of 12, slot 2 holding row 7 copies floats 84 to 95 of the whole
        // matrix to places 24 to 35.
        std::copy_n(whole.matrix.data() + static_cast<size_t>(slots.row[i]) * width, width,
                    out.matrix.data() + i * width);
    }
    out.blocks.resize(whole.blocks.size());
    for (size_t b = 0; b < whole.blocks.size(); ++b) {
        const OneHotBlock& block = whole.blocks[b];
        OneHotBlock& gathered = out.blocks[b];
        gathered.offset = block.offset;
        gathered.width = block.width;
        gathered.hot.resize(n);
        // Wide categorical blocks store one hot position per row instead of a column per category,
        // so gathering them takes one value per slot.
        for (size_t i = 0; i < n; ++i) gathered.hot[i] = block.hot[static_cast<size_t>(slots.row[i])];
    }
}

std::vector<AgePosition> age_positions(HeteroEncoder& encoder, const std::string& table_name, const Table& table,
                                       const std::vector<DenseRun>& runs) {
    // Where an input column sits in the dense matrix; timestamp blocks are always dense.
    const auto dense_column = [&runs](size_t input) {
        // Runs map stretches of the full input to the dense matrix. With a run of length 5 from
        // input 20 to dense 8, input column 22 lies at dense column 10.
        for (const DenseRun& run : runs) {
            if (input >= run.input_offset && input < run.input_offset + run.length) {
                return run.dense_offset + (input - run.input_offset);
            }
        }
        return input;  // no runs: the matrix is the whole input
    };
    std::vector<AgePosition> positions;
    for (const EncodedBlock& block : encoder.encoded_blocks(table_name, table)) {
        // A held column reads as a null, which has no age.
        if (block.column->type != ColumnType::TIMESTAMP || block.encoder->timestamp->held) continue;
        positions.push_back({block.column, dense_column(block.offset + 4)});  // the calendar year's place
    }
    return positions;
}

RawFeatures slot_raw_features(HeteroEncoder& encoder, const std::string& table_name, const Table& table,
                              const SlotSet& slots, bool relative) {
    RawFeatures out;
    // The encoder's rows are gathered first and then patched, so the cells other than the year
    // features are the encoder's values unchanged.
    gather_raw_rows(encoder.raw_features(table_name, table), slots, out);
    if (!relative) return out;
    for (const AgePosition& age : age_positions(encoder, table_name, table, out.runs)) {
        const Column& column = *age.column;
        for (size_t i = 0; i < slots.size(); ++i) {
            const size_t r = static_cast<size_t>(slots.row[i]);
            // The target cell is addressed by slot i but the timestamp by table row r. One row
            // held by two slots with different times therefore gets two different ages.
            out.matrix[i * out.dense_width + age.position] =
                column.is_null(r) ? 0.0f : relative_age(slots.time[i], column.get_timestamp(r));
        }
    }
    return out;
}

}  // namespace tavik
