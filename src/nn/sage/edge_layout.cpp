// Counting sorts of an edge list by destination and by source, and their per-graph cache.
#include "nn/sage/edge_layout.hpp"

#include <limits>
#include <stdexcept>

namespace tavik {

namespace {

// A digest of the whole edge list, so that a graph whose edges were rewritten in place (same
// storage, same length) is never served stale layouts.
uint64_t digest_of(const EdgeIndex& edges) {
    // Sources and destinations of even and odd edges go into separate lanes, so no step within a
    // pair of edges waits for another. The multiplication after each XOR makes the digest depend
    // on edge order, which the layouts depend on too.
    uint64_t lanes[4] = {0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL, 0x94d049bb133111ebULL, 0x2545f4914f6cdd1dULL};
    const size_t n = edges.src.size();
    const int64_t* s = edges.src.data();
    const int64_t* d = edges.dst.data();
    size_t e = 0;
    for (; e + 2 <= n; e += 2) {
        lanes[0] = (lanes[0] ^ static_cast<uint64_t>(s[e])) * 0x100000001b3ULL;
        lanes[1] = (lanes[1] ^ static_cast<uint64_t>(d[e])) * 0x100000001b3ULL;
        lanes[2] = (lanes[2] ^ static_cast<uint64_t>(s[e + 1])) * 0x100000001b3ULL;
        lanes[3] = (lanes[3] ^ static_cast<uint64_t>(d[e + 1])) * 0x100000001b3ULL;
    }
    // Takes the last edge of an odd-length list: for 5 edges the loop above handles 0 to 3 and
    // edge 4 lands here.
    for (; e < n; ++e) {
        lanes[0] = (lanes[0] ^ static_cast<uint64_t>(s[e])) * 0x100000001b3ULL;
        lanes[1] = (lanes[1] ^ static_cast<uint64_t>(d[e])) * 0x100000001b3ULL;
    }
    // Different shifts keep two equal lanes from cancelling each other in the XOR.
    return lanes[0] ^ (lanes[1] << 1) ^ (lanes[2] << 2) ^ (lanes[3] << 3) ^ n;
}

// Stable counting sort of the edges by `key`: offsets of num_keys + 1 entries, and the other
// endpoint of each edge in edge order within its group.
void group_by(const int64_t* key, const int64_t* other, size_t n, size_t num_keys, std::vector<uint64_t>& offsets,
              std::vector<uint32_t>& grouped) {
    // Counts are stored one slot to the right, so the running sum turns them into group starts.
    // Keys {1, 0, 1} with others {5, 6, 7} and 2 keys count to {0, 1, 2}, sum to {0, 1, 3} and
    // group to {6, 5, 7}.
    offsets.assign(num_keys + 1, 0);
    for (size_t e = 0; e < n; ++e) offsets[static_cast<size_t>(key[e]) + 1] += 1;
    for (size_t i = 0; i < num_keys; ++i) offsets[i + 1] += offsets[i];
    // A separate write cursor per group, since advancing offsets itself would destroy the group
    // starts.
    std::vector<uint64_t> next(offsets.begin(), offsets.end() - 1);
    grouped.resize(n);
    for (size_t e = 0; e < n; ++e) grouped[next[static_cast<size_t>(key[e])]++] = static_cast<uint32_t>(other[e]);
}

}  // namespace

EdgeLayout EdgeLayout::build(const EdgeIndex& edges, size_t num_src, size_t num_dst, const char* operation) {
    constexpr size_t limit = std::numeric_limits<uint32_t>::max();
    if (num_src > limit || num_dst > limit) {
        throw std::invalid_argument(std::string(operation) + ": node counts above " + std::to_string(limit) +
                                    " are not supported");
    }
    if (edges.src.size() != edges.dst.size()) {
        throw std::invalid_argument(std::string(operation) + ": edge list holds " + std::to_string(edges.src.size()) +
                                    " sources and " + std::to_string(edges.dst.size()) + " destinations");
    }
    const size_t n = edges.src.size();
    // group_by uses the endpoints as unchecked indices, so each one is tested first. The sign test
    // precedes the cast, which would turn a negative value into a huge one.
    for (size_t e = 0; e < n; ++e) {
        if (edges.src[e] < 0 || static_cast<uint64_t>(edges.src[e]) >= num_src || edges.dst[e] < 0 ||
            static_cast<uint64_t>(edges.dst[e]) >= num_dst) {
            throw std::invalid_argument(std::string(operation) + ": edge " + std::to_string(e) + " (" +
                                        std::to_string(edges.src[e]) + " -> " + std::to_string(edges.dst[e]) +
                                        ") lies outside " + std::to_string(num_src) + " source and " +
                                        std::to_string(num_dst) + " destination rows");
        }
    }
    EdgeLayout layout;
    layout.num_src = num_src;
    layout.num_dst = num_dst;
    // The same sort with the roles swapped: first the sources per destination, then the
    // destinations per source.
    group_by(edges.dst.data(), edges.src.data(), n, num_dst, layout.dst_offsets, layout.src_of);
    group_by(edges.src.data(), edges.dst.data(), n, num_src, layout.src_offsets, layout.dst_of);
    // Rows without incoming edges keep 0, which avoids a division by zero; a row with 4 edges gets
    // 0.25.
    layout.inv_degree.assign(num_dst, 0.0f);
    for (size_t i = 0; i < num_dst; ++i) {
        const uint64_t degree = layout.dst_offsets[i + 1] - layout.dst_offsets[i];
        // The count as the 32-bit counter of the edge-order kernel holds it.
        if (degree != 0) layout.inv_degree[i] = 1.0f / static_cast<float>(static_cast<int32_t>(degree));
    }
    return layout;
}

const EdgeLayoutMap& GraphEdgeLayouts::sync(const HeteroGraph& graph, const char* operation) {
    // Stamps are taken for the whole graph before anything is compared, and the digest reads each
    // edge, so even an unchanged graph costs one walk over its edges.
    std::unordered_map<EdgeType, Stamp, EdgeTypeHash> stamps;
    for (const auto& [type, edges] : graph.edges) {
        const auto src_count = graph.num_nodes.find(type.src_type);
        const auto dst_count = graph.num_nodes.find(type.dst_type);
        if (src_count == graph.num_nodes.end() || dst_count == graph.num_nodes.end()) continue;
        if (src_count->second < 0 || dst_count->second < 0) continue;
        stamps.emplace(
            type, Stamp{edges.src.data(), edges.dst.data(), edges.src.size(), static_cast<size_t>(src_count->second),
                        static_cast<size_t>(dst_count->second), digest_of(edges)});
    }
    // The maps are compared as a whole, so a change in one edge type rebuilds the layouts of all
    // of them.
    if (stamps == stamps_) return layouts_;
    // Built in a local map first: if build throws, layouts_ and stamps_ still hold the previous
    // matching pair.
    EdgeLayoutMap layouts;
    for (const auto& [type, edges] : graph.edges) {
        const auto stamp = stamps.find(type);
        if (stamp == stamps.end()) continue;
        layouts.emplace(type, EdgeLayout::build(edges, stamp->second.num_src, stamp->second.num_dst, operation));
    }
    layouts_ = std::move(layouts);
    stamps_ = std::move(stamps);
    return layouts_;
}

// Both go together; with the stamps left behind, the next sync of the same graph would match them
// and return an empty map.
void GraphEdgeLayouts::clear() {
    stamps_.clear();
    layouts_.clear();
}

}  // namespace tavik
