// Ordered views and the summary printout of the heterogeneous graph.
#include "graph/hetero_graph.hpp"

#include "data/console.hpp"

#include <algorithm>
#include <functional>
#include <iostream>

namespace tavik {

// Supplies the graph's edge-type hash, its repeatable listings and its printed summary. The maps
// have no useful order of their own, so node_types and edge_types copy their keys out and sort
// them, and print_summary walks those lists to look up the counts. The hash mixes the three names
// in sequence, so swapping source and destination generally changes it.
size_t EdgeTypeHash::operator()(const EdgeType& edge_type) const {
    const std::hash<std::string> hash;
    // boost::hash_combine with its 32-bit constant; 64-bit arithmetic wraps.
    constexpr uint64_t kMix = 0x9e3779b9u;
    uint64_t h = hash(edge_type.src_type);
    h ^= (h << 6) + (h >> 2) + static_cast<uint64_t>(hash(edge_type.relation)) + kMix;
    h ^= (h << 6) + (h >> 2) + static_cast<uint64_t>(hash(edge_type.dst_type)) + kMix;
    return static_cast<size_t>(h);
}

std::vector<std::string> HeteroGraph::node_types() const {
    std::vector<std::string> names;
    names.reserve(num_nodes.size());
    for (const auto& entry : num_nodes) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<EdgeType> HeteroGraph::edge_types() const {
    std::vector<std::pair<std::string, EdgeType>> keyed;
    keyed.reserve(edges.size());
    for (const auto& entry : edges) keyed.emplace_back(entry.first.key(), entry.first);
    // Sorting compares the joined key, not field by field, and the two can differ: "aB__" comes
    // before "a__" because 'B' precedes '_', though "a" alone precedes "aB".
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<EdgeType> types;
    types.reserve(keyed.size());
    for (auto& entry : keyed) types.push_back(std::move(entry.second));
    return types;
}

// Counts directed edges. GraphBuilder stores each resolved link forward and reversed, so 10 links
// add 20 here.
int64_t HeteroGraph::total_edges() const {
    int64_t total = 0;
    for (const auto& entry : edges) total += static_cast<int64_t>(entry.second.src.size());
    return total;
}

void HeteroGraph::print_summary() const {
    std::ostream& out = std::cout;
    const std::vector<std::string> nodes = node_types();
    const std::vector<EdgeType> types = edge_types();
    out << "HeteroGraph\n" << std::string(60, '=') << "\n";
    out << "Node types (" << nodes.size() << "):\n";
    for (const std::string& name : nodes) {
        out << "  ";
        write_padded(out, name, 28);
        out << num_nodes.at(name) << " nodes\n";
    }
    out << "\nEdge types (" << types.size() << "):\n";
    for (const EdgeType& type : types) {
        out << "  ";
        write_padded(out, type.key(), 48);
        // `type` came from this same map, so at() finds it; operator[] is not available in a const
        // method.
        out << edges.at(type).src.size() << " edges\n";
    }
    out << "\nTotal edges: " << total_edges() << "\n";
}

}  // namespace tavik
