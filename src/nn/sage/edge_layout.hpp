// Per-edge-type adjacency lists sorted by destination and by source, each list in edge order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/hetero_graph.hpp"

namespace tavik {

// The edges of one edge type grouped twice: by destination row (for the mean of the incoming
// rows) and by source row (for the scatter of gradients back to the sources). Inside every
// group the edges keep their order in the edge list, so a sum over a group adds in the same
// order as a walk over the edge list does.
struct EdgeLayout {
    size_t num_src = 0;
    size_t num_dst = 0;
    std::vector<uint64_t> dst_offsets;  // num_dst + 1: edges into row i are [dst_offsets[i], dst_offsets[i + 1])
    std::vector<uint32_t> src_of;       // source row of each edge, grouped by destination
    std::vector<uint64_t> src_offsets;  // num_src + 1
    std::vector<uint32_t> dst_of;       // destination row of each edge, grouped by source
    std::vector<float> inv_degree;      // num_dst: 1 / in-degree, 0 for rows without edges

    // Throws std::invalid_argument naming `operation` when an endpoint is out of range or a row
    // count does not fit the 32-bit row indices.
    static EdgeLayout build(const EdgeIndex& edges, size_t num_src, size_t num_dst, const char* operation);
    size_t num_edges() const { return src_of.size(); }
};

using EdgeLayoutMap = std::unordered_map<EdgeType, EdgeLayout, EdgeTypeHash>;

// The layouts of every edge type of one graph, rebuilt only when the graph's edges change.
class GraphEdgeLayouts {
public:
    // Brings the layouts in line with `graph` (a cheap check when nothing changed) and returns
    // the layout of each edge type. Edge types whose endpoint types have no node count get no
    // layout.
    const EdgeLayoutMap& sync(const HeteroGraph& graph, const char* operation);
    void clear();

private:
    struct Stamp {
        const int64_t* src = nullptr;
        const int64_t* dst = nullptr;
        size_t edges = 0;
        size_t num_src = 0;
        size_t num_dst = 0;
        uint64_t digest = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::unordered_map<EdgeType, Stamp, EdgeTypeHash> stamps_;
    EdgeLayoutMap layouts_;
};

}  // namespace tavik
