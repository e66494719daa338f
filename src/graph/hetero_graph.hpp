// Heterogeneous graph: node types are tables, edge types are directed foreign-key relations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavik {

struct EdgeType {
    std::string src_type;
    std::string relation;
    std::string dst_type;

    std::string key() const { return src_type + "__" + relation + "__" + dst_type; }
    bool operator==(const EdgeType&) const = default;
};

struct EdgeTypeHash {
    size_t operator()(const EdgeType& edge_type) const;
};

struct EdgeIndex {
    std::vector<int64_t> src;
    std::vector<int64_t> dst;

    void add_edge(int64_t s, int64_t d) {
        src.push_back(s);
        dst.push_back(d);
    }
    size_t num_edges() const { return src.size(); }
};

struct HeteroGraph {
    std::unordered_map<std::string, int64_t> num_nodes;
    std::unordered_map<EdgeType, EdgeIndex, EdgeTypeHash> edges;

    // Every ordered walk over the graph goes through these two sorted lists.
    std::vector<std::string> node_types() const;
    std::vector<EdgeType> edge_types() const;
    int64_t total_edges() const;
    void print_summary() const;
};

}  // namespace tavik
