// GraphSAGE stack: layer construction order, activations per layer, reset order and gradients.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "grad_check.hpp"
#include "nn/sage/hetero_graph_sage.hpp"
#include "sage_test_graph.hpp"

namespace tavik {
namespace {

using test::random_floats;
using test::shop_graph;

// Copies the values out, so that lists from different networks compare by content and not by
// pointer. The result keeps the order of params.
std::vector<std::vector<float>> parameter_values(const std::vector<Parameter*>& params) {
    std::vector<std::vector<float>> values;
    for (const Parameter* p : params) values.push_back(p->data);
    return values;
}

TEST(HeteroGraphSageTest, ZeroLayersPassFeaturesAndGradientsThrough) {
    const HeteroGraph graph = shop_graph();
    // A copy of the whole engine state. Comparing it after construction catches even a single
    // draw, because an mt19937 that has advanced no longer equals its earlier self.
    const std::mt19937 before = init_generator();
    HeteroGraphSAGE gnn(4, 0, graph.node_types(), graph.edge_types());
    EXPECT_EQ(before, init_generator());
    EXPECT_TRUE(gnn.parameters().empty());

    const NodeFeatureMap x = test::random_features(graph, 4, 1);
    const NodeFeatureMap y = gnn.forward(x, graph);
    ASSERT_EQ(y.size(), x.size());
    for (const auto& [type, features] : x) {
        EXPECT_EQ(y.at(type).node_type, features.node_type);
        EXPECT_EQ(y.at(type).num_nodes, features.num_nodes);
        EXPECT_EQ(y.at(type).x, features.x);
    }
    // Only one node type gets a gradient. The result must equal this map exactly, so no zero
    // entries may be added for the other types.
    const NodeGradMap grads = {{"order", random_floats(20, 2)}};
    EXPECT_EQ(gnn.backward(grads, graph), grads);
}

TEST(HeteroGraphSageTest, LayersDrawTheirWeightsInLayerOrder) {
    const HeteroGraph graph = shop_graph();
    const std::mt19937 before = init_generator();
    HeteroGraphSAGE gnn(3, 2, graph.node_types(), graph.edge_types());
    const std::mt19937 after = init_generator();

    // The same draws as building layer 0 and then layer 1 by hand.
    init_generator() = before;
    SAGELayer first(3), second(3);
    // The second init carries on from the generator state the first one leaves, so swapping these
    // two calls would give both layers different weights.
    first.init(graph.node_types(), graph.edge_types());
    second.init(graph.node_types(), graph.edge_types());
    // Equal end states show that the stack makes no draws beyond those of its layers.
    EXPECT_EQ(after, init_generator());
    std::vector<Parameter*> by_hand = first.parameters();
    for (Parameter* p : second.parameters()) by_hand.push_back(p);
    EXPECT_EQ(parameter_values(gnn.parameters()), parameter_values(by_hand));

    // parameters() is layer 0's list followed by layer 1's.
    std::vector<Parameter*> concatenated = gnn.layers[0].parameters();
    for (Parameter* p : gnn.layers[1].parameters()) concatenated.push_back(p);
    // This compares pointers, so the stack must expose the layers' own Parameter objects and not
    // copies of them.
    EXPECT_EQ(gnn.parameters(), concatenated);
    // Both layers are built from the same types, so each contributes 20 parameters.
    EXPECT_EQ(gnn.parameters().size(), 40u);

    // A second stack built from the same graph continues the generator.
    HeteroGraphSAGE again(3, 2, graph.node_types(), graph.edge_types());
    EXPECT_NE(parameter_values(again.parameters()), parameter_values(gnn.parameters()));
}

TEST(HeteroGraphSageTest, EveryLayerButTheLastAppliesRelu) {
    const HeteroGraph graph = shop_graph();
    for (size_t count : {1, 2, 3}) {
        SCOPED_TRACE(count);
        HeteroGraphSAGE gnn(4, count, graph.node_types(), graph.edge_types());
        test::randomise_parameters(gnn.parameters(), 10);
        // Copied after randomising, so the weights agree, and before the forward pass, so the
        // manual pass runs on separate layer objects and leaves those of gnn alone.
        std::vector<SAGELayer> copies = gnn.layers;
        const NodeFeatureMap x = test::random_features(graph, 4, 3);
        const NodeFeatureMap y = gnn.forward(x, graph);

        NodeFeatureMap h = x;
        for (size_t i = 0; i < count; ++i) {
            // With count 3, layers 0 and 1 expect true and layer 2 expects false. With count 1 the
            // sole layer is also the last, so no ReLU is applied at all.
            EXPECT_EQ(gnn.layers[i].apply_relu, i + 1 < count) << "layer " << i;
            h = copies[i].forward(h, graph, i + 1 < count);
        }
        ASSERT_EQ(y.size(), 4u);
        for (const auto& [type, features] : h) EXPECT_EQ(y.at(type).x, features.x) << type;
    }
}

TEST(HeteroGraphSageTest, ResetRedrawsLayerByLayerAndZeroesTheBiases) {
    const HeteroGraph graph = shop_graph();
    HeteroGraphSAGE gnn(2, 2, graph.node_types(), graph.edge_types());
    test::randomise_parameters(gnn.parameters(), 20);
    for (SAGELayer& layer : gnn.layers) {
        // A recognisable non-zero gradient of the layer width, 2, which must survive the reset
        // below.
        for (auto& entry : layer.bias) entry.second.grad.assign(2, 0.5f);
    }

    // Taken after randomising and directly before the reset, so that replay yields the very draws
    // the reset will use.
    std::mt19937 replay = init_generator();
    gnn.reset_parameters();
    // The Glorot uniform bound sqrt(6 / (fan in + fan out)); for a 2 by 2 weight this is sqrt(6 /
    // 4), about 1.225.
    const float limit = std::sqrt(6.0f / 4.0f);
    auto expect_redrawn = [&](const Linear& lin, const std::string& what) {
        std::vector<float> expected(4);
        // Scales a 32-bit draw to the range 0 to 1 and then to -limit to limit; a draw of 2^31
        // becomes 0.5 and gives a weight of 0. The fma rounds once, whereas a separate multiply
        // and add could differ in the last bit and fail the exact comparison.
        for (float& w : expected) w = std::fma(2.0f * limit, static_cast<float>(replay()) * 0x1p-32f, -limit);
        EXPECT_EQ(lin.weight.data, expected) << what;
        EXPECT_EQ(lin.bias.data, std::vector<float>(2, 0.0f)) << what;
    };
    // The lambda advances one shared replay engine, so these loops must visit the weights in the
    // order the reset draws them: within a layer all self weights, then all neighbour weights,
    // before the next layer starts.
    for (size_t i = 0; i < gnn.layers.size(); ++i) {
        for (const auto& [name, lin] : gnn.layers[i].lin_self) expect_redrawn(lin, "self " + name);
        for (const auto& [key, lin] : gnn.layers[i].lin_neigh) expect_redrawn(lin, "neigh " + key);
        for (const auto& [name, b] : gnn.layers[i].bias) {
            EXPECT_EQ(b.data, std::vector<float>(2, 0.0f)) << name;
            EXPECT_EQ(b.grad, std::vector<float>(2, 0.5f)) << name;  // only the values are reset
        }
    }
    // No draws may be left over, which also shows that zeroing the biases uses none.
    EXPECT_EQ(replay, init_generator());
}

TEST(HeteroGraphSageTest, GradientsMatchFiniteDifferences) {
    const HeteroGraph graph = shop_graph();
    HeteroGraphSAGE gnn(3, 2, graph.node_types(), graph.edge_types());
    test::randomise_parameters(gnn.parameters(), 30);
    // Inputs whose first-layer pre-activations keep clear of the ReLU kink.
    NodeFeatureMap x;
    // Tries seeds 100, 110 and so on up to 2990. The assertion leaves the test if none of them
    // fits, so the loop cannot run forever.
    for (unsigned seed = 100;; seed += 10) {
        ASSERT_LT(seed, 3000u);
        x = test::random_features(graph, 3, seed);
        // A fresh copy for each try keeps the probing passes away from the network under test.
        SAGELayer first = gnn.layers[0];  // without ReLU its output is the pre-activation
        float smallest = 1.0f;
        for (const auto& [type, pre] : first.forward(x, graph, false)) {
            for (float p : pre.x) smallest = std::min(smallest, std::fabs(p));
        }
        // A finite difference that steps across zero would mix the two slopes of ReLU and disagree
        // with the analytic gradient. Checking layer 0 is enough, since the second layer is the
        // last and has no ReLU.
        if (smallest > 0.05f) break;
    }
    test::expect_network_gradients_match(
        x, gnn.parameters(), [&](const NodeFeatureMap& in) { return gnn.forward(in, graph); },
        [&](const NodeGradMap& grads) { return gnn.backward(grads, graph); });
}

TEST(HeteroGraphSageTest, OneOutputTypeMatchesTheFullPassBitForBit) {
    const HeteroGraph graph = shop_graph();
    const NodeFeatureMap x = test::random_features(graph, 4, 3);
    for (const size_t layers : {1, 2, 3}) {
        SCOPED_TRACE(layers);
        HeteroGraphSAGE gnn(4, layers, graph.node_types(), graph.edge_types());
        const NodeFeatureMap full = gnn.forward(x, graph);
        NodeGradMap zeros_elsewhere;
        // The full pass gets explicit zeros for the types that the single-type pass leaves out, so
        // both describe the same loss, one that depends on "order" alone.
        for (const auto& [type, features] : full) zeros_elsewhere[type].assign(features.x.size(), 0.0f);
        zeros_elsewhere["order"] = random_floats(full.at("order").x.size(), 4);
        const NodeGradMap full_grads = gnn.backward(zeros_elsewhere, graph);
        std::vector<std::vector<float>> full_param_grads;
        for (Parameter* p : gnn.parameters()) {
            full_param_grads.push_back(p->grad);
            // Cleared so that gradients from the full pass cannot leak into those of the
            // single-type pass.
            std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        }

        const NodeFeatureMap one = gnn.forward_one_type(x, graph, "order");
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one.at("order").x, full.at("order").x);
        const NodeGradMap one_grads = gnn.backward({{"order", zeros_elsewhere.at("order")}}, graph);
        // Map equality covers the keys too, so the shorter pass must report gradients for the same
        // input types as the full one.
        EXPECT_EQ(one_grads, full_grads);
        std::vector<std::vector<float>> one_param_grads;
        for (const Parameter* p : gnn.parameters()) one_param_grads.push_back(p->grad);
        EXPECT_EQ(one_param_grads, full_param_grads);
    }
}

// Storage handed back from an earlier pass holds stale values, other sizes and other node types;
// every element of the new results must still be written, signed zeros included.
TEST(HeteroGraphSageTest, PassesIntoReusedStorageMatchFreshPassesBitForBit) {
    const HeteroGraph graph = shop_graph();
    const NodeFeatureMap x = test::random_features(graph, 4, 3);
    // Compares bit patterns because float equality treats 0 and -0 as equal and a NaN as different
    // from itself.
    const auto bits = [](const std::vector<float>& v) {
        std::vector<uint32_t> out;
        for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
        return out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string order = "order";
    for (const size_t layers : {1, 2}) {
        // A null pointer selects all output types. The cast is needed because a braced list in a
        // range-for must have a single element type, and nullptr has its own.
        for (const std::string* output_type : {static_cast<const std::string*>(nullptr), &order}) {
            SCOPED_TRACE(std::to_string(layers) + " layers, output " + (output_type ? *output_type : "all"));
            HeteroGraphSAGE gnn(4, layers, graph.node_types(), graph.edge_types());
            const NodeFeatureMap fresh_out =
                output_type ? gnn.forward_one_type_in_place(x, graph, *output_type) : gnn.forward_in_place(x, graph);
            NodeGradMap grads;
            unsigned seed = 20;
            for (const auto& [type, features] : fresh_out) {
                grads[type] = random_floats(features.x.size(), seed++);
                grads[type][0] = -0.0f;  // a -0 reaching an input must come out as it does fresh
            }
            const NodeGradMap fresh_grads = gnn.backward(grads, graph);
            std::vector<std::vector<float>> fresh_param_grads;
            for (Parameter* p : gnn.parameters()) {
                fresh_param_grads.push_back(p->grad);
                std::fill(p->grad.begin(), p->grad.end(), 0.0f);
            }

            NodeFeatureMap out;
            // A node type the results do not contain, which must be gone from the map afterwards.
            out["stale"].x.assign(7, nan);
            // Types with a name of odd length get three elements too many, such as "order" with
            // five letters; the rest get the right size but hold NaN. Any element left unwritten
            // then shows up in the bit comparison.
            for (const auto& [type, features] : x)
                out[type].x.assign(features.x.size() + (type.size() % 2 ? 3 : 0), nan);
            // Shrinks whichever entry comes first, to cover storage that is too small.
            out.begin()->second.x.resize(1);
            gnn.forward_in_place_into(x, graph, output_type, out);
            // With a single output type only that key may remain, although storage for the other
            // types was passed in.
            ASSERT_EQ(test::sorted_keys(out), test::sorted_keys(fresh_out));
            for (const auto& [type, features] : fresh_out) {
                EXPECT_EQ(out.at(type).num_nodes, features.num_nodes);
                EXPECT_EQ(bits(out.at(type).x), bits(features.x)) << type;
            }
            NodeGradMap result{{"stale", std::vector<float>(5, nan)}};
            for (const auto& [type, g] : fresh_grads) result[type].assign(g.size() + 2, nan);
            gnn.backward_into(grads, graph, result);
            // Together with the lookups by type below, equal sizes prove equal key sets, so the
            // "stale" entry must have been dropped.
            ASSERT_EQ(result.size(), fresh_grads.size());
            for (const auto& [type, g] : fresh_grads) EXPECT_EQ(bits(result.at(type)), bits(g)) << type;
            const std::vector<Parameter*> params = gnn.parameters();
            for (size_t i = 0; i < params.size(); ++i)
                EXPECT_EQ(bits(params[i]->grad), bits(fresh_param_grads[i])) << i;
        }
    }
}

}  // namespace
}  // namespace tavik
