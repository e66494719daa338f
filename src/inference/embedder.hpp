// How a model turns the database into head inputs: one interface, a full-graph and a time-consistent way.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

#include "data/database.hpp"
#include "encoding/hetero_encoder.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/model_config.hpp"
#include "nn/dense/parameter.hpp"
#include "nn/sage/hetero_graph_sage.hpp"
#include "nn/sage/sage_layer.hpp"
#include "task/task_split.hpp"

namespace tavik {

class TimeConsistentEmbedder;

// Reads the model's encoder and network; owns only what its way of embedding adds to them.
class Embedder {
public:
    virtual ~Embedder() = default;

    // Tensors of its own, after the encoder's, network's and head's in the weights file.
    virtual std::vector<Parameter*> parameters() { return parameter_pointers(named_parameters()); }
    // The same, with their names and shapes.
    virtual std::vector<NamedParameter> named_parameters() { return {}; }
    // Readies what it keeps per database and graph (kept while they stay the same).
    virtual void prepare(const Database& db, const HeteroGraph& graph) = 0;
    // Drops what it keeps of the cells: they were changed in place.
    virtual void invalidate() = 0;
    // Head inputs (samples x channels) of task-table rows, for an evaluation pass; `features` is the
    // encoder's storage, reused by passes over one database.
    virtual std::vector<float> embed_samples(const Database& db, const HeteroGraph& graph,
                                             const std::vector<TaskSample>& samples, NodeFeatureMap& features) = 0;
    // Head inputs of every task-table row, in row order; `rows` receives their count.
    virtual std::vector<float> embed_all(const Database& db, const HeteroGraph& graph, size_t& rows) = 0;
    // The line training prints about the way of embedding; nothing for the full graph.
    virtual void describe(std::ostream& /*out*/) const {}
    // The time-consistent way, or nullptr: scoring as of a time, and its training steps, need it.
    virtual TimeConsistentEmbedder* time_consistent() { return nullptr; }
    const TimeConsistentEmbedder* time_consistent() const { return const_cast<Embedder*>(this)->time_consistent(); }
};

// The one choice between the two ways, made from the configuration. The time-consistent one makes its
// own weights here, all zero, drawing nothing from the shared generator.
std::unique_ptr<Embedder> make_embedder(const ModelConfig& config, HeteroEncoder& encoder, HeteroGraphSAGE& gnn,
                                        const Database& db, const HeteroGraph& graph);

// Rows `samples[i].row` of one node type's embeddings, packed; checks each row against the matrix.
void gather_rows_into(const NodeFeatures& emb, const std::vector<TaskSample>& samples, size_t channels,
                      std::vector<float>& out);

}  // namespace tavik
