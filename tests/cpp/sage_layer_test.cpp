// SAGE layer: initialisation order, forward formula, skipped edge types, gradients, errors, timing line.
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "grad_check.hpp"
#include "nn/sage/sage_layer.hpp"
#include "sage_test_graph.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::random_floats;
using test::shop_graph;

// The layer's formula assembled from copies of its own projections, plain means and scalar
// sums in edge_types() order: pre = (self + (0 + m_1 + m_2 + ...)) + bias.
NodeFeatureMap reference_forward(const SAGELayer& layer, const NodeFeatureMap& x, const HeteroGraph& graph, bool relu) {
    const size_t c = layer.channels;
    std::unordered_map<std::string, std::vector<float>> neigh;
    for (const auto& [type, features] : x) neigh[type].assign(features.num_nodes * c, 0.0f);
    for (const EdgeType& e : graph.edge_types()) {
        // An edge type takes part only when both of its ends have features. With product left out
        // of x, order to product and product to order both drop away. Without the destination
        // check, neigh[e.dst_type] would create an empty vector and the summing loop would write
        // past its end.
        if (x.count(e.src_type) == 0 || x.count(e.dst_type) == 0) continue;
        const auto num_dst = static_cast<size_t>(graph.num_nodes.at(e.dst_type));
        const EdgeIndex& edges = graph.edges.at(e);
        const std::vector<float>& h = x.at(e.src_type).x;
        std::vector<float> mean(num_dst * c, 0.0f);
        std::vector<int> deg(num_dst, 0);
        for (size_t k = 0; k < edges.src.size(); ++k) {
            deg[edges.dst[k]] += 1;
            // Matrices are flat and row-major: the row of node n starts at n * c. With c = 5, an
            // edge from order 1 to customer 0 adds h[5..9] to mean[0..4].
            for (size_t j = 0; j < c; ++j) mean[edges.dst[k] * c + j] += h[edges.src[k] * c + j];
        }
        for (size_t i = 0; i < num_dst; ++i) {
            // A node without incoming edges keeps its zero row, which also avoids dividing by
            // zero. The row still goes through the projection below with the others.
            if (deg[i] == 0) continue;
            // The sum is multiplied by a rounded reciprocal instead of being divided by the
            // degree. For a degree such as 3 the two can differ in the last bit, and the results
            // are compared exactly.
            const float r = 1.0f / static_cast<float>(deg[i]);
            for (size_t j = 0; j < c; ++j) mean[i * c + j] *= r;
        }
        // Works on a copy because the layer is const here; whatever forward records stays in the
        // copy and cannot disturb a later backward of the layer under test.
        Linear lin = layer.lin_neigh.at(e.key());
        const std::vector<float> message = lin.forward(mean, num_dst);
        for (size_t k = 0; k < message.size(); ++k) neigh[e.dst_type][k] += message[k];
    }
    NodeFeatureMap result;
    for (const auto& [type, features] : x) {
        Linear lin = layer.lin_self.at(type);
        const std::vector<float> self = lin.forward(features.x, features.num_nodes);
        std::vector<float> out(self.size());
        for (size_t k = 0; k < self.size(); ++k) {
            // The grouping matters: float addition is not associative, so adding self before the
            // messages are summed could change the last bit. The bias is per channel, hence k % c:
            // with c = 5, k = 7 is node 1, channel 2.
            const float p = (self[k] + neigh[type][k]) + layer.bias.at(type).data[k % c];
            out[k] = relu ? (p > 0.0f ? p : 0.0f) : p;
        }
        result[type] = NodeFeatures{type, features.num_nodes, c, out};
    }
    return result;
}

SAGELayer make_layer(const HeteroGraph& graph, size_t channels, unsigned seed) {
    SAGELayer layer(channels);
    // init has to come first, since it creates the projections and biases that parameters() then
    // lists. The random values written afterwards replace the initial ones, including the zero
    // biases.
    layer.init(graph.node_types(), graph.edge_types());
    test::randomise_parameters(layer.parameters(), seed);
    return layer;
}

// Clears what earlier backward calls may have accumulated, so that a following all_zero check
// speaks about the next backward call alone.
void zero_grads(const std::vector<Parameter*>& params) {
    for (Parameter* p : params) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
}

bool all_zero(const std::vector<float>& v) {
    // Negative zero passes as zero, while a NaN counts as non-zero. An empty vector gives true, so
    // the caller must know that the gradient has elements.
    for (float f : v) {
        if (f != 0.0f) return false;
    }
    return true;
}

TEST(SageLayerTest, InitDrawsSelfThenNeighbourProjectionsInSortedOrder) {
    const HeteroGraph graph = shop_graph();
    // A copy of the shared generator, taken before init draws from it. Replaying the copy yields
    // the numbers init should have used: 8 projections of 9 weights, 72 draws in total.
    std::mt19937 replay = init_generator();
    SAGELayer layer(3);
    EXPECT_TRUE(layer.apply_relu);
    layer.init(graph.node_types(), graph.edge_types());

    // The Glorot uniform bound sqrt(6 / (fan_in + fan_out)); with 3 channels in and 3 out it is
    // exactly 1.
    const float limit = std::sqrt(6.0f / 6.0f);
    auto next_weights = [&] {
        std::vector<float> w(9);
        // Maps a 32-bit draw onto -limit to +limit: with limit 1, a draw of 0 gives -1 and 2^31
        // gives 2 * 0.5 - 1 = 0. std::fma rounds once, and a separate multiply and add might not
        // give the same bits, which the exact comparison needs.
        for (float& v : w) v = std::fma(2.0f * limit, static_cast<float>(replay()) * 0x1p-32f, -limit);
        return w;
    };
    // next_weights advances the replay on each call, so these loops must run in init's order. One
    // projection drawn out of turn would shift the numbers of those after it.
    for (const std::string& name : graph.node_types()) {
        EXPECT_EQ(layer.lin_self.at(name).weight.data, next_weights()) << name;
        EXPECT_EQ(layer.bias.at(name).data, std::vector<float>(3, 0.0f));
    }
    for (const EdgeType& type : graph.edge_types()) {
        EXPECT_EQ(layer.lin_neigh.at(type.key()).weight.data, next_weights()) << type.key();
    }
    EXPECT_EQ(replay, init_generator());  // biases draw nothing
    EXPECT_EQ(layer.lin_self.size(), 4u);
    EXPECT_EQ(layer.lin_neigh.size(), 4u);
    EXPECT_EQ(layer.bias.size(), 4u);
}

TEST(SageLayerTest, ParametersListSelfThenNeighbourThenBiasesReproducibly) {
    const HeteroGraph graph = shop_graph();
    SAGELayer a(2), b(2);
    a.init(graph.node_types(), graph.edge_types());
    b.init(graph.node_types(), graph.edge_types());
    // A third layer starts as a copy of a const, uninitialised one. Its parameter order must agree
    // with that of a and b, so the order may not depend on which object holds the maps or how it
    // came about.
    const SAGELayer prototype(2);
    SAGELayer copied = prototype;
    copied.init(graph.node_types(), graph.edge_types());

    const std::vector<std::string> labels = test::parameter_labels(a);
    // Four self and four neighbour projections give a weight and a bias each, 16 in all, and the
    // four node-type biases make 20. Indices 0 to 7 are self, 8 to 15 neighbour, 16 to 19 bias.
    ASSERT_EQ(labels.size(), 20u);
    // Distinct labels prove that no parameter is listed twice. An optimiser walking a list with a
    // repeat would update that parameter twice.
    EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), 20u);
    for (size_t i = 0; i < labels.size(); ++i) {
        const std::string group = i < 8 ? "self[" : i < 16 ? "neigh[" : "bias[";
        EXPECT_EQ(labels[i].rfind(group, 0), 0u) << labels[i];
        if (i < 16 && i % 2 == 0) {
            // a projection's weight, directly followed by the bias of the same projection
            ASSERT_EQ(labels[i].substr(labels[i].size() - 7), ".weight") << labels[i];
            EXPECT_EQ(labels[i + 1], labels[i].substr(0, labels[i].size() - 7) + ".bias");
        }
    }
    EXPECT_EQ(test::parameter_labels(b), labels);
    EXPECT_EQ(test::parameter_labels(copied), labels);
}

TEST(SageLayerTest, ForwardMatchesTheFormulaBitForBit) {
    const HeteroGraph graph = shop_graph();
    for (bool relu : {true, false}) {
        SCOPED_TRACE(relu ? "relu" : "linear");
        SAGELayer layer = make_layer(graph, 5, 11);
        const NodeFeatureMap x = test::random_features(graph, 5, 21);
        // The layer runs first and the reference is then built from its parameters. The values are
        // compared without tolerance, so a change in the layer's summation order can fail here
        // even when it is mathematically equal.
        const NodeFeatureMap y = layer.forward(x, graph, relu);
        const NodeFeatureMap expected = reference_forward(layer, x, graph, relu);
        ASSERT_EQ(y.size(), 4u);
        for (const auto& [type, features] : expected) {
            SCOPED_TRACE(type);
            const NodeFeatures& out = y.at(type);
            EXPECT_EQ(out.node_type, type);
            EXPECT_EQ(out.num_nodes, features.num_nodes);
            EXPECT_EQ(out.dim, 5u);
            EXPECT_EQ(out.x, features.x);
        }
        EXPECT_EQ(layer.apply_relu, relu);

        // Customer 0 has orders 0 and 1: its aggregated row is half their sum; customer 3 has none.
        const std::string key = "order__customer_id__customer";
        std::vector<float> mean;
        layer.mean_aggregate(x.at("order"), graph.edges.at({"order", "customer_id", "customer"}), 4, key, mean);
        // The orders belong to customers 0, 0, 1, 2, 1, which gives degrees 2, 2, 1, 0. The counts
        // are stored under the edge type's key, where the backward step looks for them.
        EXPECT_EQ(layer.degrees.at(key), (std::vector<int32_t>{2, 2, 1, 0}));
        const std::vector<float>& orders = x.at("order").x;
        for (size_t j = 0; j < 5; ++j) {
            EXPECT_EQ(mean[j], (orders[j] + orders[5 + j]) * 0.5f);
            EXPECT_EQ(mean[15 + j], 0.0f);
        }
    }
}

TEST(SageLayerTest, MissingSourceTypeIsSkippedInBothDirections) {
    const HeteroGraph graph = shop_graph();
    SAGELayer layer = make_layer(graph, 3, 12);
    layer.forward(test::random_features(graph, 3, 31), graph, true);  // every projection records an input

    const NodeFeatureMap partial = test::random_features(graph, 3, 41, {"product"});
    // ReLU is off so that no gradient is blocked by a negative pre-activation; the non-zero check
    // on the customer projection at the end relies on that.
    const NodeFeatureMap y = layer.forward(partial, graph, false);
    EXPECT_EQ(y.size(), 3u);
    EXPECT_EQ(y.count("product"), 0u);  // receives messages from orders, but gets no output
    EXPECT_EQ(y.at("order").x, reference_forward(layer, partial, graph, false).at("order").x);

    zero_grads(layer.parameters());
    NodeGradMap grads;
    for (const auto& [type, features] : y) grads[type] = random_floats(features.x.size(), 42);
    const NodeGradMap g = layer.backward(grads, graph);
    EXPECT_EQ(g.size(), 3u);
    EXPECT_EQ(g.count("product"), 0u);
    // Both projections have an input left from the full forward pass. Backward must go by the node
    // types of the latest forward, or these stale inputs would produce gradients here.
    for (const char* key : {"product__rev_product_id__order", "order__product_id__product"}) {
        EXPECT_TRUE(all_zero(layer.lin_neigh.at(key).weight.grad)) << key;
        EXPECT_TRUE(all_zero(layer.lin_neigh.at(key).bias.grad)) << key;
    }
    EXPECT_FALSE(all_zero(layer.lin_neigh.at("customer__rev_customer_id__order").weight.grad));
}

struct GradCase {
    const char* name;
    bool relu;
    std::set<std::string> skip;
};

TEST(SageLayerTest, GradientsMatchFiniteDifferences) {
    const HeteroGraph graph = shop_graph();
    const GradCase cases[] = {
        {"relu", true, {}},
        {"linear", false, {}},
        {"relu without products", true, {"product"}},
    };
    for (const GradCase& c : cases) {
        SCOPED_TRACE(c.name);
        SAGELayer layer = make_layer(graph, 3, 13);
        // Pick inputs whose pre-activations keep clear of the ReLU kink, so finite
        // differences of 0.01 stay on one side of it.
        NodeFeatureMap x;
        unsigned seed = 50;
        // random_features uses one seed per node type, so steps of 10 keep the attempts from
        // sharing seeds. The assertion ends the test if no seed below 2000 fits, instead of
        // looping forever.
        for (;; seed += 10) {
            ASSERT_LT(seed, 2000u);
            x = test::random_features(graph, 3, seed, c.skip);
            // Without ReLU the output is the pre-activation.
            const NodeFeatureMap pre = layer.forward(x, graph, false);
            float smallest = 1.0f;
            for (const auto& [type, features] : pre) {
                for (float p : features.x) smallest = std::min(smallest, std::fabs(p));
            }
            // The margin is five times the finite-difference step.
            if (smallest > 0.05f) break;
        }
        // The search loop left a linear pass recorded in the layer. The helper calls this forward
        // with c.relu before it calls backward, so the gradients belong to the wanted mode.
        test::expect_network_gradients_match(
            x, layer.parameters(), [&](const NodeFeatureMap& in) { return layer.forward(in, graph, c.relu); },
            [&](const NodeGradMap& grads) { return layer.backward(grads, graph); });
    }
}

TEST(SageLayerTest, AggregationBackwardReusesTheRecordedDegrees) {
    const HeteroGraph graph = shop_graph();
    const std::string key = "order__customer_id__customer";
    const EdgeIndex& edges = graph.edges.at({"order", "customer_id", "customer"});
    SAGELayer layer = make_layer(graph, 4, 14);
    std::vector<float> mean;
    layer.mean_aggregate(test::random_features(graph, 4, 61).at("order"), edges, 4, key, mean);
    const std::vector<float> grad_agg = random_floats(4 * 4, 62);

    std::vector<float> recorded, counted;
    // The arguments 5 and 4 are the source and destination node counts: gradients of 4 customer
    // rows are spread back over 5 order rows, each share divided by the customer's degree.
    layer.mean_aggregate_backward(grad_agg, edges, 5, 4, key, recorded);
    SAGELayer fresh(4);  // nothing recorded: counts the degrees itself
    fresh.mean_aggregate_backward(grad_agg, edges, 5, 4, key, counted);
    EXPECT_EQ(recorded, counted);
    for (size_t j = 0; j < 4; ++j) {  // orders 0 and 1 share customer 0, of degree 2
        EXPECT_EQ(recorded[j], 0.5f * grad_agg[j]);
        EXPECT_EQ(recorded[4 + j], 0.5f * grad_agg[j]);
    }
    layer.degrees.at(key)[0] = 4;  // the recorded counts are taken as they are
    layer.mean_aggregate_backward(grad_agg, edges, 5, 4, key, recorded);
    // With the stored degree of customer 0 changed from 2 to 4, the share of order 0 falls from
    // 0.5 to 0.25. A recount from the edges would still give 0.5.
    EXPECT_EQ(recorded[0], 0.25f * grad_agg[0]);
}

TEST(SageLayerTest, LookupAndSizeErrors) {
    const HeteroGraph graph = shop_graph();
    SAGELayer layer = make_layer(graph, 3, 15);
    const auto not_found = [](const std::string& where) { return "unordered_map::at: key not found (" + where + ")"; };

    NodeFeatureMap extra = test::random_features(graph, 3, 71);
    // The graph has no such table and the layer no such projection. The expected message names
    // node_count, so the graph lookup has to come before the projection lookup.
    extra["warehouse"] = NodeFeatures{"warehouse", 1, 3, {1.0f, 2.0f, 3.0f}};
    test::expect_throw_message<std::out_of_range>([&] { layer.forward(extra, graph, true); },
                                                  not_found("SAGELayer::node_count: 'warehouse'"));

    SAGELayer uninitialised(3);
    test::expect_throw_message<std::out_of_range>(
        [&] { uninitialised.forward(test::random_features(graph, 3, 72), graph, true); },
        not_found("SAGELayer::run_forward: 'region'"));

    NodeFeatureMap short_rows = test::random_features(graph, 3, 73);
    short_rows.at("order").x.pop_back();
    test::expect_throw_message<std::invalid_argument>(
        [&] { layer.forward(short_rows, graph, true); },
        "SAGELayer::forward: features of 'order' hold 5 rows and 14 floats, expected 5 rows of 3");

    // A gradient for a node type the last forward did not see: nothing accumulates.
    layer.forward(test::random_features(graph, 3, 74, {"region"}), graph, true);
    zero_grads(layer.parameters());
    // The order gradient is valid and region is not. The lookup must fail before order is
    // processed, or its gradient would already be added to the parameters when the exception
    // leaves.
    NodeGradMap grads = {{"order", random_floats(15, 75)}, {"region", random_floats(6, 76)}};
    test::expect_throw_message<std::out_of_range>([&] { layer.backward(grads, graph); },
                                                  not_found("SAGELayer::run_backward: 'region'"));
    for (Parameter* p : layer.parameters()) EXPECT_TRUE(all_zero(p->grad));

    // Without region the lookup passes, so the size check is reached: 5 orders of 3 channels need
    // 15 floats and 14 are left.
    grads.erase("region");
    grads.at("order").pop_back();
    test::expect_throw_message<std::invalid_argument>(
        [&] { layer.backward(grads, graph); }, "SAGELayer::backward: gradient of 'order' holds 14 floats, expected 15");
}

TEST(SageLayerTest, EdgeTypesJoiningToOneKeyAreRefusedBeforeAnyDraw) {
    // (a, b, c__X) and (a, b__c, X) both join to a__b__c__X: one projection would serve both.
    const std::vector<EdgeType> edge_types = {{"a", "b", "c__X"}, {"a", "b__c", "X"}};
    const std::mt19937 before = init_generator();
    SAGELayer layer(2);
    test::expect_throw_message<std::runtime_error>(
        [&] {
            layer.init({"X", "a", "c__X"}, edge_types);
        },
        "SAGELayer::init: edge types (a, b, c__X) and (a, b__c, X) share the key 'a__b__c__X'");
    // A refused init leaves the shared generator where it was, so layers initialised later get the
    // same weights as if the call had not happened.
    EXPECT_EQ(before, init_generator());
    EXPECT_TRUE(layer.lin_self.empty() && layer.lin_neigh.empty());

    SAGELayer repeated(2);  // the same edge type twice is one projection, not a clash
    repeated.init({"X", "a"}, {{"a", "b", "X"}, {"a", "b", "X"}});
    EXPECT_EQ(repeated.lin_neigh.size(), 1u);
}

// The timing switch is read once per process, so each case runs in a fresh process.
void run_two_backward_passes(const char* first_value, const char* later_value) {
    auto set = [](const char* value) {
        if (value == nullptr) {
            unsetenv("TAVIK_PROFILE_SAGE");
        } else {
            setenv("TAVIK_PROFILE_SAGE", value, 1);
        }
    };
    const HeteroGraph graph = shop_graph();
    SAGELayer layer = make_layer(graph, 3, 16);
    NodeGradMap grads;
    for (const auto& [type, features] : layer.forward(test::random_features(graph, 3, 81), graph, true)) {
        grads[type] = random_floats(features.x.size(), 82);
    }
    set(first_value);
    layer.backward(grads, graph);
    set(later_value);
    layer.backward(grads, graph);
    // EXPECT_EXIT needs the statement to end the process; returning normally would count as a
    // failure.
    std::exit(0);
}

TEST(SageLayerTest, ProfileLineFollowsTheFirstReadingOfTheVariable) {
    // The threadsafe style starts the test binary anew for each case. A plain fork would inherit a
    // switch value that an earlier backward call in this process had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line =
        R"(    \[sage_bwd\] relu=[0-9]+\.[0-9]ms  W_self=[0-9]+\.[0-9]ms  W_neigh=[0-9]+\.[0-9]ms  mean_agg_bwd=[0-9]+\.[0-9]ms)"
        "\n";
    struct Case {
        const char* first;
        const char* later;
        bool printed;
    };
    // In these cases the line appears exactly when the first value begins with the character 1; a
    // leading space or letter keeps it off. The later value is chosen to disagree, and must have
    // no effect.
    const Case cases[] = {
        {"1", "0", true}, {"1abc", nullptr, true}, {"10", "", true},      {"0", "1", false},
        {"", "1", false}, {"x1", "1", false},      {nullptr, "1", false}, {" 1", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first == nullptr ? "unset" : std::string("'") + c.first + "'");
        // Two backward passes print two lines or none, and the anchors reject any other output on
        // stderr.
        const std::string expected = c.printed ? "^" + line + line + "$" : "^$";
        EXPECT_EXIT(run_two_backward_passes(c.first, c.later), testing::ExitedWithCode(0), expected);
    }
}

}  // namespace
}  // namespace tavik
