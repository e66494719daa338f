// Full-graph embeddings of task rows.
#include "inference/full_graph_embedder.hpp"

#include "util/checked_at.hpp"

namespace tavik {

// Runs the encoder and the network over the whole graph on every call and then picks task rows out
// of the target table's output. Nothing is kept between calls except the feature map that
// embed_samples fills for its caller, so prepare and invalidate have nothing to do.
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
    // Listing rows 0 to rows - 1 in order makes embedding i belong to table row i.
    for (size_t i = 0; i < rows; ++i) samples[i] = TaskSample{i, 0.0f};
    std::vector<float> x;
    gather_rows_into(target, samples, config_.channels, x);
    return x;
}

}  // namespace tavik
