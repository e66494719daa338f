// The names and shapes a model gives its tensors: each names the member that holds it, in the weights file's order.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph/graph_builder.hpp"
#include "model_fixture.hpp"
#include "nn/temporal/temporal_sage.hpp"
#include "training/trainer.hpp"

namespace tavik {
namespace {

using test::capture_stderr;
using test::capture_stdout;

using Members = std::map<std::string, std::pair<const Parameter*, std::vector<size_t>>>;

// Checks that each named tensor points at the very member its name describes, with the right
// shape. The tests walk the public members of a model or engine, build a map from expected name to
// address and shape, and hand it to expect_named_as_held together with the tensor list and
// parameters(). Addresses are compared, not values, so the object must stay alive and in place
// while its map is in use. One test takes the plain graph model, one adds the embedder's tensors
// after the head, and one builds the temporal engine directly.
void add_linear(Members& members, const std::string& prefix, const Linear& lin) {
    members[prefix + ".weight"] = {&lin.weight, {lin.out_dim, lin.in_dim}};
    members[prefix + ".bias"] = {&lin.bias, {lin.out_dim}};
}

// What every name should mean, spelt out from the members of the encoder, network and head.
Members full_graph_members(Model& model) {
    Members members;
    // Bound by reference on purpose: the map keeps the address of each parameter, and a copy made
    // by the loop would leave it dangling.
    for (const auto& [table, lin] : model.encoder().projections)
        add_linear(members, "encoder.projection." + table, lin);
    for (size_t i = 0; i < model.network().layers.size(); ++i) {
        const SAGELayer& layer = model.network().layers[i];
        const std::string prefix = "gnn.layer" + std::to_string(i);
        for (const auto& [type, lin] : layer.lin_self) add_linear(members, prefix + ".lin_self." + type, lin);
        for (const auto& [key, lin] : layer.lin_neigh) add_linear(members, prefix + ".lin_neigh." + key, lin);
        // These biases are bare parameters, one per node type and outside any Linear, so the shape
        // is just their own length.
        for (const auto& [type, bias] : layer.bias) members[prefix + ".bias." + type] = {&bias, {bias.size()}};
    }
    add_linear(members, "head.fc1", model.head().fc1);
    add_linear(members, "head.fc2", model.head().fc2);
    return members;
}

// Element count of a shape, for example 6 for {3, 2}. An empty shape gives 1.
size_t product(const std::vector<size_t>& shape) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    return n;
}

// Every tensor names its own member with its shape, each name once, in the order of parameters().
void expect_named_as_held(const std::vector<NamedParameter>& tensors, const std::vector<Parameter*>& params,
                          const Members& members) {
    // Has to stop the check on failure, since the loop indexes params by the length of tensors.
    ASSERT_EQ(tensors.size(), params.size());
    std::set<std::string> seen;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const NamedParameter& tensor = tensors[i];
        EXPECT_TRUE(seen.insert(tensor.name).second) << tensor.name;
        EXPECT_EQ(tensor.param, params[i]) << tensor.name;
        EXPECT_EQ(product(tensor.shape), tensor.param->size()) << tensor.name;
        const auto member = members.find(tensor.name);
        // Also has to stop on failure, because the next two checks dereference the iterator.
        ASSERT_NE(member, members.end()) << tensor.name;
        EXPECT_EQ(member->second.first, tensor.param) << tensor.name;
        EXPECT_EQ(member->second.second, tensor.shape) << tensor.name;
    }
    // The names seen are distinct and each was found in members, so equal counts mean that no
    // member was left without a tensor.
    EXPECT_EQ(seen.size(), members.size());
}

TEST(ModelTensorsTest, FullGraphModelNamesEncoderNetworkAndHead) {
    // The fixture cuts amount at 2.5 and 4.5, which makes three classes and hence a head with
    // three outputs.
    test::ShopModel shop(test::amount_task(TaskType::MULTICLASS_CLASSIFICATION));
    Model& model = *shop.model;
    expect_named_as_held(model.tensors(), model.parameters(), full_graph_members(model));
    // The weights file's order: projections, the network, the head last.
    const std::vector<NamedParameter>& tensors = model.tensors();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the name begins with the prefix.
    EXPECT_EQ(tensors.front().name.rfind("encoder.projection.", 0), 0u);
    // The head contributes the last four tensors, a weight and a bias for each of fc1 and fc2, so
    // fc1.weight is fourth from the end.
    EXPECT_EQ(tensors[tensors.size() - 4].name, "head.fc1.weight");
    EXPECT_EQ(tensors.back().name, "head.fc2.bias");
    EXPECT_EQ(tensors.back().shape, std::vector<size_t>{3});  // one output per class
}

TEST(ModelTensorsTest, TimeConsistentModelNamesItsOwnTensorsAfterTheHead) {
    Database db = test::make_shop_database();
    HeteroGraph graph;
    capture_stderr([&] { graph = GraphBuilder::build(db); });
    TrainConfig config;
    config.channels = 4;
    config.gnn_layers = 1;
    config.hidden = 8;
    config.time_consistent = true;
    config.label_history = true;
    config.neighbor_counts = true;
    config.recent_neighbors = 2;
    config.task = test::amount_task();
    // ts is the timestamp column of orders, the table the task predicts on.
    config.task.time_col = "ts";
    std::unique_ptr<Model> model;
    capture_stdout([&] { model = build_model(config, db, graph); });
    Members members = full_graph_members(*model);
    // The embedder's own come after the head: they are checked against it, as the model holds no other handle.
    const std::vector<NamedParameter> own = model->embedder().named_parameters();
    // With no tensors of its own, the embedder would pass the loop below without a single check.
    ASSERT_FALSE(own.empty());
    for (const NamedParameter& tensor : own) {
        // The model has one layer, so layer0 is the only prefix that can occur.
        EXPECT_EQ(tensor.name.rfind("temporal.layer0.", 0), 0u) << tensor.name;
        members[tensor.name] = {tensor.param, tensor.shape};
    }
    expect_named_as_held(model->tensors(), model->parameters(), members);
    const std::vector<NamedParameter>& tensors = model->tensors();
    // Counts back over the embedder's tensors and then the head's four to reach the index of
    // fc1.weight.
    const size_t head = tensors.size() - own.size() - 4;
    EXPECT_EQ(tensors[head].name, "head.fc1.weight");
    // Weights are outputs by inputs: 8 hidden units fed by 4 channels. The regression task has a
    // single output, hence the fc2 bias of shape {1} below.
    EXPECT_EQ(tensors[head].shape, (std::vector<size_t>{8, 4}));
    EXPECT_EQ(tensors[head + 3].name, "head.fc2.bias");
    EXPECT_EQ(tensors[head + 3].shape, std::vector<size_t>{1});
}

TEST(ModelTensorsTest, TemporalWeightsAreNamedByKindLayerAndEdgeType) {
    Database db = test::make_shop_database();
    HeteroGraph graph;
    capture_stderr([&] { graph = GraphBuilder::build(db); });
    TemporalAggregation aggregation{true, true, {2, 0}};
    // The 3 is the channel count that recurs in the shapes below, and the 2 is the number of
    // layers walked by the loop.
    TemporalSAGE engine(3, 2, graph.edge_types(), "orders", {"orders"}, aggregation);
    Members members;
    // A layer whose map for some kind is empty simply adds no entries, so presence is checked
    // afterwards over both layers together.
    for (size_t i = 0; i < 2; ++i) {
        const std::string prefix = "temporal.layer" + std::to_string(i);
        for (const auto& [key, p] : engine.label_weight[i]) members[prefix + ".label_weight." + key] = {&p, {3, 2}};
        for (const auto& [key, p] : engine.count_weight[i]) members[prefix + ".count_weight." + key] = {&p, {3}};
        for (const auto& [key, lin] : engine.recent_lin[i]) add_linear(members, prefix + ".recent_lin." + key, lin);
        for (const auto& [key, p] : engine.recent_label_weight[i]) {
            members[prefix + ".recent_label_weight." + key] = {&p, {3, 2}};
        }
        for (const auto& [key, p] : engine.recent_count_weight[i]) {
            members[prefix + ".recent_count_weight." + key] = {&p, {3}};
        }
    }
    // Every kind is there: labels out of orders, recent means from the timed orders.
    for (const char* kind :
         {".label_weight.", ".count_weight.", ".recent_lin.", ".recent_label_weight.", ".recent_count_weight."}) {
        // The expected names come from the engine's own maps, so a kind missing from them would be
        // missing on both sides and the final comparison could not notice it.
        EXPECT_TRUE(std::any_of(members.begin(), members.end(), [&](const auto& m) {
            return m.first.find(kind) != std::string::npos;
        })) << kind;
    }
    expect_named_as_held(engine.named_parameters(), engine.parameters(), members);
}

}  // namespace
}  // namespace tavik
