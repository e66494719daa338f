// The choice of the way of embedding, and the row gather both ways share.
#include "inference/embedder.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "inference/full_graph_embedder.hpp"
#include "inference/time_consistent_embedder.hpp"

namespace tavik {

// Picks the embedding strategy from the configuration and provides the step that packs chosen rows
// of a node type's embedding matrix into one contiguous buffer. Only the time-consistent embedder
// is handed the database and graph at construction.
std::unique_ptr<Embedder> make_embedder(const ModelConfig& config, HeteroEncoder& encoder, HeteroGraphSAGE& gnn,
                                        const Database& db, const HeteroGraph& graph) {
    if (config.time_consistent) return std::make_unique<TimeConsistentEmbedder>(config, encoder, gnn, db, graph);
    return std::make_unique<FullGraphEmbedder>(config, encoder, gnn);
}

void gather_rows_into(const NodeFeatures& emb, const std::vector<TaskSample>& samples, size_t channels,
                      std::vector<float>& out) {
    // A buffer already of the right size keeps its storage and old values, since the loop
    // overwrites every float. Errors below are thrown after this resize, so `out` is not usable
    // then.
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
        // Output follows sample order, and a repeated row is copied again. With 64 channels, row 3
        // as sample 1 copies floats 192 to 255 into 64 to 127.
        std::copy_n(emb.x.begin() + static_cast<std::ptrdiff_t>(row * channels), channels,
                    out.begin() + static_cast<std::ptrdiff_t>(i * channels));
    }
}

}  // namespace tavik
