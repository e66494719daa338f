// Full-graph embeddings of task rows, and the factory that chooses the way of embedding.
#include "inference/full_graph_embedder.hpp"

#include <stdexcept>
#include <string>

#include "inference/time_consistent_embedder.hpp"
#include "util/checked_at.hpp"

namespace tavik {

std::unique_ptr<Embedder> make_embedder(const ModelConfig& config, HeteroEncoder& encoder, HeteroGraphSAGE& gnn,
                                        const HeteroGraph& graph) {
    if (config.time_consistent) return std::make_unique<TimeConsistentEmbedder>(config, encoder, gnn, graph);
    return std::make_unique<FullGraphEmbedder>(config, encoder, gnn);
}

void gather_rows_into(const NodeFeatures& emb, const std::vector<TaskSample>& samples, size_t channels,
                      std::vector<float>& out) {
    if (out.size() != samples.size() * channels) out.assign(samples.size() * channels, 0.0f);
    if (emb.dim != channels || emb.x.size() != emb.num_nodes * channels) {
        throw std::runtime_error("Trainer::gather: embeddings of '" + emb.node_type + "' are not " +
                                 std::to_string(channels) + " wide");
    }
    for (size_t i = 0; i < samples.size(); ++i) {
        const size_t row = samples[i].row;
        if (row >= emb.num_nodes) {
            throw std::runtime_error("Trainer::gather: sample row " + std::to_string(row) + " is outside table '" +
                                     emb.node_type + "' (" + std::to_string(emb.num_nodes) + " rows)");
        }
        std::copy_n(emb.x.begin() + static_cast<std::ptrdiff_t>(row * channels), channels,
                    out.begin() + static_cast<std::ptrdiff_t>(i * channels));
    }
}

std::vector<float> FullGraphEmbedder::embed_samples(const Database& db, const HeteroGraph& graph,
                                                    const std::vector<TaskSample>& samples, NodeFeatureMap& features) {
    encoder_.transform_into(db, features);
    const NodeFeatureMap emb = gnn_.forward_inference(features, graph, &config_.task.target_table);
    std::vector<float> x;
    gather_rows_into(checked_at(emb, config_.task.target_table, "Model::evaluate"), samples, config_.channels, x);
    return x;
}

std::vector<float> FullGraphEmbedder::embed_all(const Database& db, const HeteroGraph& graph, size_t& rows) {
    const NodeFeatureMap emb = gnn_.forward_inference(encoder_.transform(db), graph, &config_.task.target_table);
    const NodeFeatures& target = checked_at(emb, config_.task.target_table, "Model::predict_all");
    rows = target.num_nodes;
    std::vector<TaskSample> samples(rows);
    for (size_t i = 0; i < rows; ++i) samples[i] = TaskSample{i, 0.0f};
    std::vector<float> x;
    gather_rows_into(target, samples, config_.channels, x);
    return x;
}

}  // namespace tavik
