// Serving cache: the full evaluation pass with every level kept, its validity check, and exact row products.
#include "inference/serving_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "inference/eval_mode.hpp"
#include "inference/model.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

// Below this many output floats (out_dim x rows) the BLAS may take its small-matrix kernel,
// which sums in another order than the blocked kernel of large products.
constexpr size_t kSmallProductFloats = 1200;

uint32_t node_index(int64_t i, size_t bound, const char* what) {
    if (i < 0 || static_cast<size_t>(i) >= bound) {
        throw std::runtime_error(std::string("build_serving_cache: ") + what + " index " + std::to_string(i) +
                                 " is outside its node type (" + std::to_string(bound) + " nodes)");
    }
    return static_cast<uint32_t>(i);
}

// Groups edge positions by one endpoint, keeping edge order within a group (a counting sort).
void group_edges(const std::vector<int64_t>& key, const std::vector<int64_t>& other, size_t key_nodes,
                 size_t other_nodes, std::vector<uint32_t>& offsets, std::vector<uint32_t>& grouped) {
    offsets.assign(key_nodes + 1, 0);
    for (int64_t k : key) ++offsets[node_index(k, key_nodes, "edge endpoint") + 1];
    for (size_t i = 0; i < key_nodes; ++i) offsets[i + 1] += offsets[i];
    grouped.assign(key.size(), 0);
    std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t e = 0; e < key.size(); ++e) {
        grouped[next[static_cast<size_t>(key[e])]++] = node_index(other[e], other_nodes, "edge endpoint");
    }
}

}  // namespace

ServingCache build_serving_cache(Model& model, const Database& db, const HeteroGraph& graph) {
    for (const auto& [name, table] : db.tables) {
        if (table.num_rows() > std::numeric_limits<uint32_t>::max()) {
            throw std::runtime_error("build_serving_cache: table '" + name + "' has more rows than 2^32 - 1");
        }
    }
    ServingCache cache;
    {
        // The same calls as Model::predict_all, with every layer's output kept.
        EvalMode eval_mode(model.head());
        cache.levels.push_back(model.encoder().transform(db));
        const size_t count = model.network().layers.size();
        for (size_t i = 0; i < count; ++i) {
            cache.levels.push_back(
                model.network().layers[i].forward_inference(cache.levels.back(), graph, i + 1 < count));
        }
        const NodeFeatures& target = checked_at(cache.levels.back(), model.task().target_table, "build_serving_cache");
        const size_t n = target.num_nodes;
        std::vector<TaskSample> samples(n);
        for (size_t i = 0; i < n; ++i) samples[i] = TaskSample{i, 0.0f};
        cache.head_output = model.head().forward(model.gather(target, samples), n);
        cache.output_width = model.task().output_dim();
        cache.target_table = model.task().target_table;
    }
    for (const auto& [name, table] : db.tables) cache.table_rows.emplace(name, table.num_rows());
    for (const Parameter* p : model.parameters()) cache.weights.push_back(p->data);
    for (const EdgeType& type : graph.edge_types()) {
        const EdgeIndex& edges = checked_at(graph.edges, type, "build_serving_cache");
        const auto src_nodes = static_cast<size_t>(checked_at(graph.num_nodes, type.src_type, "build_serving_cache"));
        const auto dst_nodes = static_cast<size_t>(checked_at(graph.num_nodes, type.dst_type, "build_serving_cache"));
        EdgeAdjacency& a = cache.adjacency[type.key()];
        group_edges(edges.dst, edges.src, dst_nodes, src_nodes, a.in_offsets, a.in_src);
        group_edges(edges.src, edges.dst, src_nodes, dst_nodes, a.out_offsets, a.out_dst);
    }
    return cache;
}

bool serving_cache_matches(const ServingCache& cache, const Model& model, const Database& db) {
    if (cache.weights.size() != model.parameters().size() || cache.table_rows.size() != db.tables.size() ||
        cache.target_table != model.task().target_table || cache.output_width != model.task().output_dim()) {
        return false;
    }
    for (size_t i = 0; i < cache.weights.size(); ++i) {
        const std::vector<float>& now = model.parameters()[i]->data;
        const std::vector<float>& then = cache.weights[i];
        if (now.size() != then.size()) return false;
        // Compared as bytes, so that a NaN weight matches itself.
        if (!now.empty() && std::memcmp(now.data(), then.data(), now.size() * sizeof(float)) != 0) return false;
    }
    for (const auto& [name, table] : db.tables) {
        const auto it = cache.table_rows.find(name);
        if (it == cache.table_rows.end() || it->second != table.num_rows()) return false;
    }
    return true;
}

std::vector<float> cached_predictions(const Model& model, const ServingCache& cache) {
    const size_t k = cache.output_width;
    const size_t n = k == 0 ? 0 : cache.head_output.size() / k;
    // The cache matches the model, so its rows are output_dim() wide.
    return model.predictions_from_outputs(cache.head_output.data(), n);
}

std::vector<float> linear_rows(const Linear& lin, const float* x, size_t count, const std::vector<uint32_t>& row_ids,
                               size_t full_rows) {
    const size_t in = lin.in_dim;
    const size_t out = lin.out_dim;
    std::vector<float> y(count * out);
    if (count == 0) return y;
    const size_t small_rows = out == 0 ? full_rows : kSmallProductFloats / out + 1;
    if (full_rows <= small_rows) {
        // The full pass's own shape, each row at its own index.
        std::vector<float> padded_x(full_rows * in, 0.0f);
        std::vector<float> padded_y(full_rows * out, 0.0f);
        for (size_t r = 0; r < count; ++r) std::copy_n(x + r * in, in, padded_x.data() + row_ids[r] * in);
        lin.apply(padded_x.data(), full_rows, padded_y.data());
        for (size_t r = 0; r < count; ++r) std::copy_n(padded_y.data() + row_ids[r] * out, out, y.data() + r * out);
        return y;
    }
    const size_t rows = std::max(count, small_rows);
    if (rows == count) {
        lin.apply(x, count, y.data());
        return y;
    }
    std::vector<float> padded_x(rows * in, 0.0f);
    std::vector<float> padded_y(rows * out, 0.0f);
    std::copy_n(x, count * in, padded_x.data());
    lin.apply(padded_x.data(), rows, padded_y.data());
    std::copy_n(padded_y.data(), count * out, y.data());
    return y;
}

}  // namespace tavik
