// Slot planning: timed rows once at their own time, static rows at each time a row above asks for them.
#include "nn/temporal/temporal_slots.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "util/checked_at.hpp"

namespace tavik {

namespace {

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// A slot set is indexed by row when its type has at most this many rows per slot.
constexpr size_t kIndexedRowsPerSlot = 8;
// Marked rows are sorted when at most one row of the type in this many is marked; otherwise all are scanned.
constexpr size_t kSortedMarksPerRow = 8;

void sort_unique(Pairs& pairs) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

void fill_from_pairs(SlotSet& slots, const Pairs& pairs) {
    slots.row.reserve(pairs.size());
    slots.time.reserve(pairs.size());
    for (const auto& [r, t] : pairs) {
        slots.row.push_back(r);
        slots.time.push_back(t);
    }
}

void check_top(const TemporalGraph& graph, const SlotLevel& top) {
    for (const auto& [type, slots] : top) {
        const auto count = graph.num_nodes.find(type);
        if (count == graph.num_nodes.end()) {
            throw std::out_of_range("plan_temporal_slots: no node type '" + type + "'");
        }
        if (slots.time.size() != slots.row.size()) {
            throw std::invalid_argument("plan_temporal_slots: queries of '" + type + "' need one time per row");
        }
        for (int64_t r : slots.row) {
            if (r < 0 || static_cast<size_t>(r) >= count->second) {
                throw std::out_of_range("plan_temporal_slots: row " + std::to_string(r) + " is outside '" + type + "'");
            }
        }
    }
}

}  // namespace

size_t SlotSet::find(int64_t r, int64_t t) const {
    size_t lo = 0, hi = row.size();
    if (r >= 0 && static_cast<size_t>(r) + 1 < row_begin.size()) {
        lo = static_cast<size_t>(row_begin[static_cast<size_t>(r)]);
        hi = static_cast<size_t>(row_begin[static_cast<size_t>(r) + 1]);
        if (hi - lo == 1 && time[lo] == t) return lo;
    }
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (row[mid] < r || (row[mid] == r && time[mid] < t)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == row.size() || row[lo] != r || time[lo] != t) {
        throw std::logic_error("SlotSet::find: no slot for row " + std::to_string(r) + " at time " + std::to_string(t));
    }
    return lo;
}

void SlotSet::index_rows(size_t num_rows) {
    // An index over a whole table for a few of its rows costs more than the searches it saves.
    if (num_rows > kIndexedRowsPerSlot * row.size()) {
        row_begin.clear();
        return;
    }
    row_begin.assign(num_rows + 1, 0);
    for (int64_t r : row) row_begin[static_cast<size_t>(r) + 1] += 1;
    for (size_t r = 0; r < num_rows; ++r) row_begin[r + 1] += row_begin[r];
}

std::vector<SlotLevel> plan_temporal_slots(const TemporalGraph& graph, size_t num_layers, const std::string& query_type,
                                           const std::vector<int64_t>& query_rows, SlotPlanScratch* scratch) {
    const std::vector<int64_t>& query_time = checked_at(graph.row_time, query_type, "plan_temporal_slots");
    SlotLevel top;
    SlotSet& queries = top[query_type];
    queries.row.reserve(query_rows.size());
    queries.time.reserve(query_rows.size());
    for (int64_t r : query_rows) {
        if (r < 0 || static_cast<size_t>(r) >= query_time.size()) {
            throw std::out_of_range("plan_temporal_slots: row " + std::to_string(r) + " is outside '" + query_type +
                                    "'");
        }
        queries.row.push_back(r);
        queries.time.push_back(query_time[static_cast<size_t>(r)]);
    }
    return plan_temporal_slots(graph, num_layers, std::move(top), scratch);
}

namespace {

using PairMap = std::unordered_map<std::string, Pairs>;

// The marks of one timed type: cleared where the previous use marked them (all of them when the
// type's row count changed), so that a plan cut short by an exception leaves nothing behind either.
struct Marks {
    std::vector<char>& mark;
    std::vector<int64_t>& marked;

    Marks(SlotPlanScratch& scratch, const std::string& type) : mark(scratch.mark[type]), marked(scratch.marked[type]) {}

    void clear(size_t num_rows) {
        if (mark.size() != num_rows) {
            mark.assign(num_rows, 0);
        } else {
            for (const int64_t r : marked) mark[static_cast<size_t>(r)] = 0;
        }
        marked.clear();
    }
    void set(size_t r) {
        if (mark[r] != 0) return;
        mark[r] = 1;
        marked.push_back(static_cast<int64_t>(r));
    }
    // The marked rows in ascending order.
    const std::vector<int64_t>& sorted_rows() {
        if (marked.size() * kSortedMarksPerRow > mark.size()) {
            // Many marks: a pass over them all is cheaper than a sort.
            marked.clear();
            for (size_t r = 0; r < mark.size(); ++r) {
                if (mark[r] != 0) marked.push_back(static_cast<int64_t>(r));
            }
        } else {
            std::sort(marked.begin(), marked.end());
        }
        return marked;
    }
};

// Timed rows the depth above reads as its own slots at their own time are marked; a slot asked at
// another time keeps its (row, time) in off_time. Static types get an empty pair list.
void mark_own_slots(const TemporalGraph& graph, const SlotLevel& above, SlotPlanScratch& needed, PairMap& off_time,
                    PairMap& pairs) {
    for (const std::string& type : graph.node_types) {
        if (!graph.timed(type)) {
            pairs[type];
            continue;
        }
        const std::vector<int64_t>& times = graph.row_time.at(type);
        Marks mark(needed, type);
        mark.clear(times.size());
        const auto own = above.find(type);
        if (own == above.end()) continue;
        const SlotSet& slots = own->second;
        for (size_t i = 0; i < slots.size(); ++i) {
            const size_t r = static_cast<size_t>(slots.row[i]);
            if (slots.time[i] == times[r]) {
                mark.set(r);
            } else {
                off_time[type].emplace_back(slots.row[i], slots.time[i]);
            }
        }
    }
}

// Marks the visible prefix of every timed neighbour list the depth above aggregates.
void mark_visible_sources(const TemporalGraph& graph, size_t depth, const SlotLevel& above, SlotPlanScratch& needed) {
    for (const EdgeType& edge : graph.edge_types) {
        if (!graph.timed(edge.src_type)) continue;
        if (depth == 0 && graph.given_first_means.count(edge.key()) != 0) continue;
        const auto dst = above.find(edge.dst_type);
        if (dst == above.end()) continue;
        const TemporalAdjacency& adj = checked_at(graph.incoming, edge.key(), "plan_temporal_slots");
        const bool strict = graph.strict(edge.src_type);
        Marks mark(needed, edge.src_type);
        const SlotSet& slots = dst->second;
        // Consecutive slots of one row share the start of their prefixes: mark only what is new.
        int64_t run_row = -1;
        int32_t run_k = 0;
        for (size_t i = 0; i < slots.size(); ++i) {
            const int64_t v = slots.row[i];
            const int32_t k = visible_prefix(adj, v, slots.time[i], strict);
            int32_t from = 0;
            if (v == run_row) {
                from = run_k;
                run_k = std::max(run_k, k);
            } else {
                run_row = v;
                run_k = k;
            }
            const size_t base = adj.offsets[static_cast<size_t>(v)];
            for (int32_t j = from; j < k; ++j) mark.set(adj.src[base + static_cast<size_t>(j)]);
        }
    }
}

// The slots of every timed type: its marked rows at their own time, plus its off-time pairs.
void fill_timed_slots(const TemporalGraph& graph, SlotPlanScratch& needed, PairMap& off_time, SlotLevel& level) {
    for (const std::string& type : graph.node_types) {
        if (!graph.timed(type)) continue;
        Marks mark(needed, type);
        const std::vector<int64_t>& rows = mark.sorted_rows();
        const std::vector<int64_t>& times = graph.row_time.at(type);
        SlotSet& slots = level[type];
        const auto extra = off_time.find(type);
        if (extra == off_time.end()) {
            slots.all_rows = rows.size() == mark.mark.size();
            slots.row.reserve(rows.size());
            slots.time.reserve(rows.size());
            for (const int64_t r : rows) {
                slots.row.push_back(r);
                slots.time.push_back(times[static_cast<size_t>(r)]);
            }
        } else {
            Pairs& list = extra->second;
            for (const int64_t r : rows) list.emplace_back(r, times[static_cast<size_t>(r)]);
            sort_unique(list);
            fill_from_pairs(slots, list);
        }
    }
}

// Static rows are read as of the reader's time: the depth above's own static slots, and every
// static neighbour of its slots at that slot's time.
void collect_static_pairs(const TemporalGraph& graph, const SlotLevel& above, PairMap& pairs) {
    for (const auto& [type, slots] : above) {
        if (graph.timed(type)) continue;
        auto& own = pairs[type];
        for (size_t i = 0; i < slots.size(); ++i) own.emplace_back(slots.row[i], slots.time[i]);
    }
    for (const EdgeType& edge : graph.edge_types) {
        if (graph.timed(edge.src_type)) continue;
        const auto dst = above.find(edge.dst_type);
        if (dst == above.end()) continue;
        const TemporalAdjacency& adj = checked_at(graph.incoming, edge.key(), "plan_temporal_slots");
        auto& out = pairs[edge.src_type];
        const SlotSet& slots = dst->second;
        for (size_t i = 0; i < slots.size(); ++i) {
            const size_t v = static_cast<size_t>(slots.row[i]);
            for (uint64_t j = adj.offsets[v]; j < adj.offsets[v + 1]; ++j) {
                out.emplace_back(adj.src[j], slots.time[i]);
            }
        }
    }
}

}  // namespace

SlotSet unknown_slots(const TemporalGraph& graph, const KnownSlots& known, size_t d, const std::string& type,
                      const SlotSet& slots) {
    const KnownSlots::Rows* rows = known.rows(d, type);
    const auto times = graph.row_time.find(type);
    if (rows == nullptr || times == graph.row_time.end()) return slots;
    SlotSet out;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (rows->holds(static_cast<size_t>(slots.row[i]), slots.time[i], times->second)) continue;
        out.row.push_back(slots.row[i]);
        out.time.push_back(slots.time[i]);
    }
    return out;
}

std::vector<SlotLevel> plan_temporal_slots(const TemporalGraph& graph, size_t num_layers, SlotLevel top,
                                           SlotPlanScratch* scratch, const KnownSlots* known) {
    check_top(graph, top);
    std::vector<SlotLevel> levels(num_layers + 1);
    levels[num_layers] = std::move(top);
    SlotPlanScratch own;
    SlotPlanScratch& needed = scratch != nullptr ? *scratch : own;
    SlotLevel unknown;  // the slots of the depth above that are computed, when some are known
    for (size_t depth = num_layers; depth-- > 0;) {
        // Known slots of the depth above are read as they are: nothing below them is planned.
        if (known != nullptr && depth + 1 < num_layers) {
            unknown.clear();
            for (const auto& [type, slots] : levels[depth + 1]) {
                unknown.emplace(type, unknown_slots(graph, *known, depth + 1, type, slots));
            }
        }
        const SlotLevel& above = known != nullptr && depth + 1 < num_layers ? unknown : levels[depth + 1];
        SlotLevel& level = levels[depth];
        PairMap pairs;
        PairMap off_time;
        mark_own_slots(graph, above, needed, off_time, pairs);
        mark_visible_sources(graph, depth, above, needed);
        fill_timed_slots(graph, needed, off_time, level);
        collect_static_pairs(graph, above, pairs);
        for (auto& [type, list] : pairs) {
            sort_unique(list);
            fill_from_pairs(level[type], list);
        }
        for (auto& [type, slots] : level) slots.index_rows(graph.num_nodes.at(type));
    }
    return levels;
}

}  // namespace tavik
