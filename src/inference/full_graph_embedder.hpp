// The full-graph way: the encoder and every layer over the whole graph, the task rows read from the output.
#pragma once

#include "inference/embedder.hpp"

namespace tavik {

class FullGraphEmbedder final : public Embedder {
public:
    FullGraphEmbedder(const ModelConfig& config, HeteroEncoder& encoder, HeteroGraphSAGE& gnn)
        : config_(config), encoder_(encoder), gnn_(gnn) {}

    void prepare(const Database& /*db*/, const HeteroGraph& /*graph*/) override {}
    void invalidate() override {}
    std::vector<float> embed_samples(const Database& db, const HeteroGraph& graph,
                                     const std::vector<TaskSample>& samples, NodeFeatureMap& features) override;
    std::vector<float> embed_all(const Database& db, const HeteroGraph& graph, size_t& rows) override;

private:
    const ModelConfig& config_;
    HeteroEncoder& encoder_;
    HeteroGraphSAGE& gnn_;
};

}  // namespace tavik
