// Serving cache: the full evaluation pass with every level kept, and its validity check.
#include "inference/serving_cache.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "inference/eval_mode.hpp"
#include "inference/model.hpp"
#include "inference/time_consistent_embedder.hpp"
#include "util/checked_at.hpp"

namespace tavik {

ServingCache build_serving_cache(Model& model, const Database& db, const HeteroGraph& graph) {
    for (const auto& [name, table] : db.tables) {
        if (table.num_rows() > std::numeric_limits<uint32_t>::max()) {
            throw std::runtime_error("build_serving_cache: table '" + name + "' has more rows than 2^32 - 1");
        }
    }
    ServingCache cache;
    if (model.is_time_consistent()) {
        // Every task row as of its own time, as Model::predict_all scores them; a row asked at another time,
        // or with changed cells, is embedded alone (its bits do not depend on the rows scored with it).
        size_t rows = 0;
        cache.head_output = model.head_outputs_all(db, graph, rows, &cache.own_time);
        cache.output_width = model.task().output_dim();
        cache.target_table = model.task().target_table;
    } else {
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
        if (model.is_time_consistent()) break;  // read by the full-graph re-scoring only
        const EdgeIndex& edges = checked_at(graph.edges, type, "build_serving_cache");
        const auto src_nodes = static_cast<size_t>(checked_at(graph.num_nodes, type.src_type, "build_serving_cache"));
        const auto dst_nodes = static_cast<size_t>(checked_at(graph.num_nodes, type.dst_type, "build_serving_cache"));
        cache.adjacency.emplace(type.key(), EdgeLayout::build(edges, src_nodes, dst_nodes, "build_serving_cache"));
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

}  // namespace tavik
