// Slot planning: timed rows once at their own time, static rows at each time a row above asks for them.
#include "nn/temporal_slots.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "data/checked_at.hpp"

namespace tavik {

// Plans, from the output depth down to the input depth, which (row, time) pairs each layer must
// have computed below it. The query rows fill the top depth; each lower depth then collects the
// slots above it again plus the neighbours those slots read. Timed rows gather as one mark per
// row, static rows as a list of pairs that is sorted and stripped of repeats. Both end in
// ascending (row, time) order, which the binary search in find depends on.
size_t SlotSet::find(int64_t r, int64_t t) const {
    size_t lo = 0, hi = row.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        // Row decides first and time breaks ties. Among (2,50), (2,100), (7,100), looking for
        // (2,100) narrows to [0,1) at mid 1, then to lo = 1 at mid 0.
        if (row[mid] < r || (row[mid] == r && time[mid] < t)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // The size test comes first, so an empty set or a pair beyond the last slot throws instead of
    // reading past the end.
    if (lo == row.size() || row[lo] != r || time[lo] != t) {
        throw std::logic_error("SlotSet::find: no slot for row " + std::to_string(r) + " at time " + std::to_string(t));
    }
    return lo;
}

std::vector<SlotLevel> plan_temporal_slots(const TemporalGraph& graph, size_t num_layers,
                                           const std::string& query_type, const std::vector<int64_t>& query_rows) {
    std::vector<SlotLevel> levels(num_layers + 1);
    const std::vector<int64_t>& query_time = checked_at(graph.row_time, query_type);
    SlotSet& top = levels[num_layers][query_type];
    for (int64_t r : query_rows) {
        // Checked once here, since the loops below index marks and offsets with these rows
        // directly.
        if (r < 0 || static_cast<size_t>(r) >= query_time.size()) {
            throw std::out_of_range("plan_temporal_slots: row " + std::to_string(r) + " is outside '" + query_type +
                                    "'");
        }
        // Queries keep their given order and repeats, so top slot i belongs to query i; unlike the
        // depths below, this set need not be sorted.
        top.row.push_back(r);
        top.time.push_back(query_time[static_cast<size_t>(r)]);
    }
    // Tests before decrementing, so the unsigned depth runs from num_layers - 1 to 0 without
    // wrapping; with no layers only the query slots are returned.
    for (size_t depth = num_layers; depth-- > 0;) {
        const SlotLevel& above = levels[depth + 1];
        SlotLevel& level = levels[depth];
        std::unordered_map<std::string, std::vector<std::pair<int64_t, int64_t>>> pairs;
        // Timed rows: those the depth above reads, that is its own timed slots and the visible prefix
        // of every timed neighbour list it aggregates. Static rows: (row, time) pairs, collected below.
        std::unordered_map<std::string, std::vector<char>> needed;
        for (const std::string& type : graph.node_types) {
            if (graph.timed(type)) {
                std::vector<char>& mark = needed[type];
                mark.assign(graph.row_time.at(type).size(), 0);
                const auto own = above.find(type);
                if (own != above.end()) {
                    for (int64_t r : own->second.row) mark[static_cast<size_t>(r)] = 1;
                }
            } else {
                // Creates an empty list, so that a static type nobody asks for still gets a slot
                // set at this depth.
                pairs[type];
            }
        }
        for (const EdgeType& edge : graph.edge_types) {
            if (!graph.timed(edge.src_type)) continue;
            const auto dst = above.find(edge.dst_type);
            if (dst == above.end()) continue;
            const TemporalAdjacency& adj = checked_at(graph.incoming, edge.key());
            const bool strict = edge.src_type == graph.strict_type;
            std::vector<char>& mark = needed.at(edge.src_type);
            const SlotSet& slots = dst->second;
            for (size_t i = 0; i < slots.size(); ++i) {
                const int64_t base = adj.offsets[static_cast<size_t>(slots.row[i])];
                const int32_t k = visible_prefix(adj, slots.row[i], slots.time[i], strict);
                // The visible neighbours are the first k entries of the slot's list, so marking
                // stops there.
                for (int32_t j = 0; j < k; ++j) mark[static_cast<size_t>(adj.src[static_cast<size_t>(base + j)])] = 1;
            }
        }
        for (auto& [type, mark] : needed) {
            const std::vector<int64_t>& times = graph.row_time.at(type);
            SlotSet& slots = level[type];
            // With no zero mark, the scan below places row r at slot r; a table without rows also
            // counts as complete.
            slots.all_rows = std::find(mark.begin(), mark.end(), 0) == mark.end();
            for (size_t r = 0; r < mark.size(); ++r) {
                if (mark[r] == 0) continue;
                slots.row.push_back(static_cast<int64_t>(r));
                slots.time.push_back(times[r]);
            }
        }
        for (const auto& [type, slots] : above) {
            if (!graph.timed(type)) {
                auto& own = pairs[type];
                // A static slot is needed again at its own time one depth down, beside its
                // neighbours.
                for (size_t i = 0; i < slots.size(); ++i) own.emplace_back(slots.row[i], slots.time[i]);
            }
        }
        for (const EdgeType& edge : graph.edge_types) {
            if (graph.timed(edge.src_type)) continue;
            const auto dst = above.find(edge.dst_type);
            if (dst == above.end()) continue;
            const TemporalAdjacency& adj = checked_at(graph.incoming, edge.key());
            auto& out = pairs[edge.src_type];
            const SlotSet& slots = dst->second;
            for (size_t i = 0; i < slots.size(); ++i) {
                const size_t v = static_cast<size_t>(slots.row[i]);
                for (int64_t j = adj.offsets[v]; j < adj.offsets[v + 1]; ++j) {
                    // A static neighbour takes the time of the slot that reads it: slot (5,100)
                    // with neighbours 2 and 7 adds (2,100) and (7,100).
                    out.emplace_back(adj.src[static_cast<size_t>(j)], slots.time[i]);
                }
            }
        }
        for (auto& [type, list] : pairs) {
            // Sorting brings equal pairs together for unique, so a row shared by several slots at
            // one time is computed once, while different times stay separate slots.
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
            SlotSet& slots = level[type];
            slots.row.reserve(list.size());
            slots.time.reserve(list.size());
            for (const auto& [r, t] : list) {
                slots.row.push_back(r);
                slots.time.push_back(t);
            }
        }
    }
    return levels;
}

}  // namespace tavik
