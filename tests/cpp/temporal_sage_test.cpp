// Time-consistent message passing: agreement with a direct as-of recursion, no leak from later rows, gradients.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "grad_check.hpp"
#include "graph/graph_builder.hpp"
#include "inference/temporal_inputs.hpp"
#include "model_fixture.hpp"
#include "nn/temporal/temporal_sage.hpp"
#include "training/trainer.hpp"

namespace tavik {
namespace {

using test::make_table;
using test::numbers;
using test::timestamps;

// Checks TemporalSAGE against a slow recursion that follows the as-of definition directly. Fixture
// holds a small racing database, its temporal graph, a HeteroGraphSAGE with the shared weights and
// the engine with the temporal ones. A run plans the slots, fills the inputs of level 0 and calls
// forward, in that order, because the inputs are laid out slot by slot as planned. On top of this
// the tests compare outputs, gradients, batches and the influence of later rows; others check
// prefix sums, options, ages, inherited times and shared planning marks on their own.
constexpr size_t kChannels = 3;
// A plan has one level more than there are layers: 0 for the inputs, 1 in between and 2 for the
// queries.
constexpr size_t kLayers = 2;

// Drivers and nations have no time; races and results do. Results 4 and 5 share a time, result 8 has none.
Database racing_database() {
    Database db;
    db.name = "racing";
    db.add_table(make_table("nations", {numbers("nation_id", {0, 1})}, "nation_id"));
    db.add_table(make_table("drivers", {numbers("driver_id", {0, 1, 2}), numbers("nation_id", {0, 1, 0})}, "driver_id",
                            {{"nation_id", "nations"}}));
    Table races =
        make_table("races", {numbers("race_id", {0, 1, 2, 3}), timestamps("date", {10, 30, 50, 70})}, "race_id");
    // The races table names its own time column, while results get theirs from the task.
    races.time_col = "date";
    db.add_table(std::move(races));
    // Result 3 is dated 35 although its race is at 30, so taking the race's time for the row's own
    // would show.
    db.add_table(
        make_table("results",
                   {numbers("result_id", {0, 1, 2, 3, 4, 5, 6, 7, 8}),
                    numbers("driver_id", {0, 1, 0, 2, 0, 1, 2, 0, 1}), numbers("race_id", {0, 0, 1, 1, 2, 2, 3, 3, 3}),
                    timestamps("date", {10, 10, 30, 35, 50, 50, 70, 70, std::nullopt}),
                    numbers("points", {1, 0, 1, 1, 0, 1, 0, 1, 1})},
                   "result_id", {{"driver_id", "drivers"}, {"race_id", "races"}}));
    return db;
}

TaskSpec points_task() {
    TaskSpec task;
    task.target_table = "results";
    task.target_column = "points";
    task.time_col = "date";
    task.label_transform.kind = LabelTransformKind::IDENTITY;
    return task;
}

// Input features of a row seen at a time; a static row's depend on the time, so a wrong slot shows.
std::vector<float> row_features(const TemporalGraph& tg, const std::map<std::string, std::vector<float>>& base,
                                const std::string& type, int64_t row, int64_t t) {
    // Rows lie one after another with three values each: row 2 takes values 6 to 8.
    std::vector<float> x(base.at(type).begin() + row * kChannels, base.at(type).begin() + (row + 1) * kChannels);
    if (!tg.timed(type) && t != kNoTime) {
        // Driver 0 seen at 50 gets 0.5 added to each value and seen at 70 gets 0.7, whereas a
        // timed row looks the same whenever it is seen.
        for (float& v : x) v += 0.01f * static_cast<float>(t);
    }
    return x;
}

// Label history alone; with neighbour counts and the mean of the two latest neighbours.
const TemporalAggregation kLabelsOnly{true, false, {}};
// A zero in the window means no bound: {2, 0} is the two latest neighbours of whatever age.
const TemporalAggregation kCountsAndRecent{true, true, {2, 0}};
// The latest neighbours of the last 25 time units, at most 2 of them or any number.
const TemporalAggregation kCountsAndRecentTime{true, true, {2, 25}};
// No bound on the number and no count terms, so the recent means are tested without them.
const TemporalAggregation kRecentTimeOnly{true, false, {0, 25}};

// The members are initialised in the order they are declared, and each builds on earlier ones: the
// graph on the database, the temporal graph on both. Reordering them would read members that are
// not yet built.
struct Fixture {
    Database db = racing_database();
    HeteroGraph graph = GraphBuilder::build(db);
    TemporalGraph tg = build_temporal_graph(db, graph, points_task(), true);
    HeteroGraphSAGE gnn{kChannels, kLayers, graph.node_types(), graph.edge_types()};
    TemporalSAGE engine;
    std::map<std::string, std::vector<float>> base;
    // Input features per type, one block of kChannels values for each slot of level 0 in slot
    // order; valid just for the plan it was filled from.
    std::unordered_map<std::string, std::vector<float>> x0;
    // The task rows to compute, in output order; tests may replace them before a run.
    std::vector<int64_t> queries{0, 1, 2, 3, 4, 5, 6, 7, 8};

    explicit Fixture(TemporalAggregation aggregation = kLabelsOnly)
        : engine(kChannels, kLayers, graph.edge_types(), "results", timed_types(db, graph, points_task()),
                 aggregation) {
        unsigned seed = 11;
        for (const std::string& type : graph.node_types()) {
            base[type] = test::random_floats(static_cast<size_t>(graph.num_nodes.at(type)) * kChannels, seed++);
        }
        // The network's draws do not depend on which aggregations the engine has.
        unsigned engine_seed = 1000;
        // A new engine has all weights at zero, which would remove its terms from the output and
        // hide errors in them.
        for (Parameter* p : engine.parameters()) p->data = test::random_floats(p->size(), engine_seed++);
        for (Parameter* p : gnn.parameters()) {
            // A weight matrix has 9 values here, so a size of 3 picks out the biases; random
            // values make them count in the comparison.
            if (p->size() == kChannels) p->data = test::random_floats(p->size(), seed++, -0.2f, 0.2f);
        }
    }

    std::vector<SlotLevel> plan() const { return plan_temporal_slots(tg, kLayers, "results", queries); }

    // Writes one block per slot, so a static row planned at four times gets four blocks with
    // different values. The blocks are appended, so without clearing first a second call would
    // double the inputs.
    void fill_inputs(const std::vector<SlotLevel>& levels) {
        x0.clear();
        for (const auto& [type, slots] : levels[0]) {
            std::vector<float>& x = x0[type];
            for (size_t i = 0; i < slots.size(); ++i) {
                const std::vector<float> f = row_features(tg, base, type, slots.row[i], slots.time[i]);
                x.insert(x.end(), f.begin(), f.end());
            }
        }
    }

    std::vector<float> run() {
        // Kept in a variable because the inputs are filled from the plan before forward takes it
        // over.
        std::vector<SlotLevel> levels = plan();
        fill_inputs(levels);
        return engine.forward(gnn, tg, std::move(levels), x0).at("results");
    }

    // The embedding of (type, row) as of t, straight from the definition: each neighbour that existed by t
    // (a results row only if strictly earlier), timed ones at their own time, static ones at t.
    // How many of the time-sorted visible sources the recent window holds as of t: a suffix, at most so many,
    // none older than so long.
    template <class Seen>
    size_t in_window(const Seen& seen, int64_t t) const {
        // Both bounds apply together and the smaller count wins. The callers take that many
        // entries from the end, so their list must be sorted by time.
        const RecentWindow& window = engine.aggregation.recent;
        size_t m = seen.size();
        if (window.neighbors > 0) m = std::min(m, window.neighbors);
        // Without a query time there is nothing to measure age from, so just the bound on the
        // number holds.
        if (window.seconds > 0 && t != kNoTime) {
            size_t young = 0;
            // The far edge is excluded: as of 70 with a length of 25 a source at 50 counts and one
            // at 45 does not.
            for (const auto& entry : seen) young += entry.first > t - window.seconds ? 1 : 0;
            m = std::min(m, young);
        }
        return m;
    }

    // Recomputes every neighbour at each call without sharing results, which is affordable for
    // nine results and two layers and keeps it independent of the planned slots. Depth 0 returns
    // the input features; depth d applies layer d - 1.
    std::vector<float> reference(size_t depth, const std::string& type, int64_t row, int64_t t) const {
        if (depth == 0) return row_features(tg, base, type, row, t);
        const SAGELayer& layer = gnn.layers[depth - 1];
        auto affine = [](const Linear& lin, const std::vector<float>& x) {
            // The result starts as a copy of the bias, to which the product is added; weights are
            // stored one output row after another.
            std::vector<float> y(lin.bias.data);
            for (size_t o = 0; o < lin.out_dim; ++o) {
                for (size_t i = 0; i < lin.in_dim; ++i) y[o] += lin.weight.data[o * lin.in_dim + i] * x[i];
            }
            return y;
        };
        // The row's own previous state is taken at the same time t, also for a timed row asked at
        // another time than its own.
        std::vector<float> pre = affine(layer.lin_self.at(type), reference(depth - 1, type, row, t));
        for (const EdgeType& edge : graph.edge_types()) {
            if (edge.dst_type != type) continue;
            const EdgeIndex& edges = graph.edges.at(edge);
            std::vector<float> sum(kChannels, 0.0f), label_sum(2, 0.0f);
            // (time, embedding, label pair) of each visible source
            std::vector<std::pair<int64_t, std::vector<float>>> seen;
            std::vector<std::pair<int64_t, std::vector<float>>> seen_labels;
            for (size_t e = 0; e < edges.src.size(); ++e) {
                // Sources are gathered in edge order, which later decides between equal times.
                if (edges.dst[e] != row) continue;
                const int64_t u = edges.src[e];
                // A static source takes over the query's time, so what it has gathered itself is
                // also cut off at t.
                int64_t seen_at = t;
                if (tg.timed(edge.src_type)) {
                    seen_at = tg.row_time.at(edge.src_type)[static_cast<size_t>(u)];
                    // At time 50 result 4's driver does not see results 4 or 5, dated 50, while a
                    // race dated 50 is visible to result 4. This strictness keeps a result's own
                    // label out of its prediction.
                    const bool visible = edge.src_type == "results" ? seen_at < t : seen_at <= t;
                    if (!visible) continue;
                }
                // A timed source is evaluated at its own time, so whatever it sees in turn is no
                // later than that.
                const std::vector<float> h = reference(depth - 1, edge.src_type, u, seen_at);
                for (size_t c = 0; c < kChannels; ++c) sum[c] += h[c];
                if (edge.src_type == "results") {
                    // Labels are stored as two values per results row: row 4 has entries 8 and 9.
                    label_sum[0] += tg.label_input[static_cast<size_t>(u) * 2];
                    label_sum[1] += tg.label_input[static_cast<size_t>(u) * 2 + 1];
                }
                seen.emplace_back(seen_at, h);
                // Filled in step with the embeddings, so for results edges both lists have the
                // same length and times.
                if (edge.src_type == "results") {
                    seen_labels.emplace_back(seen_at,
                                             std::vector<float>{tg.label_input[static_cast<size_t>(u) * 2],
                                                                tg.label_input[static_cast<size_t>(u) * 2 + 1]});
                }
            }
            const size_t count = seen.size();
            // With no visible source the sums stay zero and the division by zero is avoided.
            if (count > 0) {
                for (float& v : sum) v /= static_cast<float>(count);
                for (float& v : label_sum) v /= static_cast<float>(count);
            }
            // Also runs for an empty neighbourhood, where the zero mean leaves just the
            // transform's bias.
            const std::vector<float> msg = affine(layer.lin_neigh.at(edge.key()), sum);
            for (size_t c = 0; c < kChannels; ++c) pre[c] += msg[c];
            const auto counted = engine.count_weight[depth - 1].find(edge.key());
            // Depending on the aggregation, the engine has no such weight for an edge type; the
            // term is then left out.
            if (counted != engine.count_weight[depth - 1].end()) {
                // The logarithm gives 0 for no source and about 1.39 for three, so busy rows do
                // not swamp the sum.
                const float x = std::log1p(static_cast<float>(count));
                for (size_t c = 0; c < kChannels; ++c) pre[c] += counted->second.data[c] * x;
            }
            const auto recent_counted = engine.recent_count_weight[depth - 1].find(edge.key());
            if (recent_counted != engine.recent_count_weight[depth - 1].end()) {
                std::stable_sort(seen.begin(), seen.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                // Counts the window rather than all visible sources: with the bounds {2, 25} and
                // ages 5, 20 and 60 it is log1p(2).
                const float x = std::log1p(static_cast<float>(in_window(seen, t)));
                for (size_t c = 0; c < kChannels; ++c) pre[c] += recent_counted->second.data[c] * x;
            }
            const auto recent = engine.recent_lin[depth - 1].find(edge.key());
            if (recent != engine.recent_lin[depth - 1].end()) {
                // The latest sources by time, ties in edge order.
                std::stable_sort(seen.begin(), seen.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                const size_t m = in_window(seen, t);
                std::vector<float> latest(kChannels, 0.0f);
                // Takes the last m entries, so with four sources and a window of two these are
                // positions 2 and 3. When m is 0 the loop does not run, nothing is divided by zero
                // and the mean stays zero.
                for (size_t p = count - m; p < count; ++p) {
                    for (size_t c = 0; c < kChannels; ++c) latest[c] += seen[p].second[c] / static_cast<float>(m);
                }
                const std::vector<float> term = affine(recent->second, latest);
                for (size_t c = 0; c < kChannels; ++c) pre[c] += term[c];
            }
            const auto labelled = engine.recent_label_weight[depth - 1].find(edge.key());
            if (labelled != engine.recent_label_weight[depth - 1].end()) {
                // Sorting the labels by the same times with the same stable sort gives them the
                // order of the embeddings, so both windows hold the same sources.
                std::stable_sort(seen_labels.begin(), seen_labels.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                const size_t m = in_window(seen_labels, t);
                float a = 0.0f, b = 0.0f;
                // The total count may serve as the end here because every visible source of this
                // edge type also added a label pair.
                for (size_t p = count - m; p < count; ++p) {
                    a += seen_labels[p].second[0];
                    b += seen_labels[p].second[1];
                }
                if (m > 0) a /= static_cast<float>(m), b /= static_cast<float>(m);
                const std::vector<float>& w = labelled->second.data;
                for (size_t c = 0; c < kChannels; ++c) pre[c] += w[c * 2] * a + w[c * 2 + 1] * b;
            }
            // The mean over all earlier labels has a weight for each edge type coming from
            // results, so a missing one throws instead of being skipped.
            if (edge.src_type == "results") {
                const std::vector<float>& w = engine.label_weight[depth - 1].at(edge.key()).data;
                for (size_t c = 0; c < kChannels; ++c) pre[c] += w[c * 2] * label_sum[0] + w[c * 2 + 1] * label_sum[1];
            }
        }
        for (size_t c = 0; c < kChannels; ++c) {
            pre[c] += layer.bias.at(type).data[c];
            // The last layer has no ReLU, so final embeddings may be negative.
            if (depth < kLayers) pre[c] = std::max(pre[c], 0.0f);
        }
        return pre;
    }
};

TEST(TemporalSageTest, PlanHoldsEachStaticRowAtTheTimesItIsQueried) {
    Fixture f;
    const std::vector<SlotLevel> levels = f.plan();
    ASSERT_EQ(levels.size(), kLayers + 1);
    // The top level holds the queries and no other type.
    EXPECT_EQ(levels[kLayers].size(), 1u);
    EXPECT_EQ(levels[kLayers].at("results").row, f.queries);
    // Depth 1 feeds the queries: driver 0 is asked for at the times of results 0, 2, 4 and 7.
    const SlotSet& drivers = levels[1].at("drivers");
    std::vector<int64_t> driver0_times;
    for (size_t i = 0; i < drivers.size(); ++i) {
        if (drivers.row[i] == 0) driver0_times.push_back(drivers.time[i]);
    }
    EXPECT_EQ(driver0_times, (std::vector<int64_t>{10, 30, 50, 70}));
    // With all nine results queried, the level below needs every one of them.
    EXPECT_TRUE(levels[1].at("results").all_rows);
    // Nations are reached only through drivers, two hops below the queries.
    EXPECT_GT(levels[0].at("nations").size(), 0u);
    // A slot that was not planned raises an error instead of yielding the index of another slot.
    EXPECT_THROW(levels[0].at("nations").find(0, 12345), std::logic_error);
}

// Prefix means started from running sums kept every few sources give the bits of the plain running sum,
// for cut-offs before, at and past checkpoints, slots of one row at rising and falling cut-offs, with and
// without labels, strict and not.
TEST(TemporalSageTest, PrefixMeansFromCheckpointsKeepTheBitsOfThePlainSums) {
    constexpr size_t width = 5;
    // Destination 0 has 40 sources (times 0, 0, 1, 1, ...), destination 1 three, destination 2 none.
    TemporalAdjacency adj;
    // Two equal offsets at the end give destination 2 an empty range.
    adj.offsets = {0, 40, 43, 43};
    for (uint32_t e = 0; e < 43; ++e) {
        // 7 and 43 share no factor, so every source row occurs exactly once but out of order, and
        // mixing up an edge position with a row number would show.
        adj.src.push_back((e * 7) % 43);
        // Times rise within each destination: pairs from 0 to 19 for the first, then 0, 5 and 10
        // for the second.
        adj.src_time.push_back(e < 40 ? e / 2 : 5 * (e - 40));
    }
    // Values of widely differing size and sign make the rounding depend on the order of addition,
    // so a sum taken in another order would give other bits.
    const std::vector<float> rows = test::random_floats(43 * width, 3, -1e3f, 1e3f);
    const std::vector<float> labels = test::random_floats(43 * 2, 4);
    const auto row_at = [&](size_t e) { return rows.data() + static_cast<size_t>(adj.src[e]) * width; };
    SlotSet slots;
    // The cut-off 7 takes 14 sources when strict and 16 otherwise, the latter just at a checkpoint
    // for a stride of 4 or 16. Time -1 takes none, 50 takes all 40, and 12 after 30 makes the
    // cut-off fall within one row.
    const std::vector<std::pair<int64_t, int64_t>> asked = {{0, -1}, {0, 0},  {0, 3},  {0, 7},  {0, 8},
                                                            {0, 15}, {0, 16}, {0, 19}, {0, 30}, {0, 12},
                                                            {0, 50}, {1, 0},  {1, 5},  {1, 99}, {2, 4}};
    for (const auto& [r, t] : asked) {
        slots.row.push_back(r);
        slots.time.push_back(t);
    }
    // A stride of 64 is longer than the 40 sources of the first destination, so its sums have to
    // work without a checkpoint in between.
    for (const size_t stride : {1, 4, 16, 64}) {
        for (const bool strict : {false, true}) {
            // The cast gives both list entries the same type; the null pointer stands for a pass
            // without labels.
            for (const std::vector<float>* with : {static_cast<const std::vector<float>*>(nullptr), &labels}) {
                SCOPED_TRACE(std::to_string(stride) + (strict ? " strict" : "") + (with ? " labels" : ""));
                const size_t n = slots.size();
                // Both label buffers start at zero, so they can be compared in the pass without
                // labels too.
                std::vector<float> want(n * width), got(n * width), want_labels(n * 2, 0.0f), got_labels(n * 2, 0.0f);
                std::vector<int32_t> want_counts(n), got_counts(n);
                std::vector<float> acc;
                prefix_means(adj, slots, strict, width, row_at, with, want.data(), want_counts.data(),
                             want_labels.data(), acc);
                const PrefixSums sums = prefix_sums(adj, width, row_at, with, stride);
                prefix_means(adj, sums, slots, strict, row_at, with, got.data(), got_counts.data(), got_labels.data(),
                             acc);
                EXPECT_EQ(got_counts, want_counts);
                for (size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "mean " << i;
                }
                for (size_t i = 0; i < want_labels.size(); ++i) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(got_labels[i]), std::bit_cast<uint32_t>(want_labels[i]))
                        << "label mean " << i;
                }
            }
        }
    }
}

class TemporalAggregationTest : public ::testing::TestWithParam<TemporalAggregation> {};

std::string aggregation_name(const ::testing::TestParamInfo<TemporalAggregation>& info) {
    // Names are picked by position, so they must follow the order of the values in the
    // instantiation below, and a further value needs its own name here.
    static const char* const names[] = {"LabelsOnly", "CountsAndRecent", "CountsAndRecentTime", "RecentTimeOnly"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Aggregations, TemporalAggregationTest,
                         ::testing::Values(kLabelsOnly, kCountsAndRecent, kCountsAndRecentTime, kRecentTimeOnly),
                         aggregation_name);

TEST_P(TemporalAggregationTest, OutputMatchesTheAsOfDefinitionForEveryRow) {
    Fixture f(GetParam());
    const std::vector<float> out = f.run();
    // Ends the test on a wrong size, because the loop below would otherwise read outside the
    // output.
    ASSERT_EQ(out.size(), f.queries.size() * kChannels);
    for (size_t i = 0; i < f.queries.size(); ++i) {
        const int64_t row = f.queries[i];
        // Each row is asked at its own time, including result 8, which has none.
        const std::vector<float> want =
            f.reference(kLayers, "results", row, f.tg.row_time.at("results")[static_cast<size_t>(row)]);
        // The engine and the recursion may add the terms in a different order, so they agree up to
        // rounding, not bit for bit.
        for (size_t c = 0; c < kChannels; ++c) EXPECT_NEAR(out[i * kChannels + c], want[c], 1e-5) << row << "," << c;
    }
}

TEST(TemporalSageTest, CountAndRecentWeightsOnlyForWhatTheyCanRead) {
    Fixture f(kCountsAndRecent);
    for (size_t layer = 0; layer < kLayers; ++layer) {
        // A count needs no source time, so edges from static tables have this weight as well.
        EXPECT_EQ(f.engine.count_weight[layer].size(), f.graph.edge_types().size());
        // Recent means only over timed sources: results and races, not drivers or nations.
        for (const EdgeType& edge : f.graph.edge_types()) {
            const bool timed = edge.src_type == "results" || edge.src_type == "races";
            EXPECT_EQ(f.engine.recent_lin[layer].count(edge.key()) != 0, timed) << edge.key();
        }
    }
    // All new weights start at zero, so the model starts where one without them does.
    TemporalSAGE fresh(kChannels, kLayers, f.graph.edge_types(), "results", timed_types(f.db, f.graph, points_task()),
                       kCountsAndRecent);
    // The fixture has overwritten its own engine's weights, hence the separate new engine.
    for (Parameter* p : fresh.parameters()) {
        for (float v : p->data) EXPECT_EQ(v, 0.0f);
    }
}

TEST(TemporalSageTest, ABatchOfQueriesComputesOnlyWhatItReadsAndAgreesWithTheWhole) {
    Fixture f;
    const std::vector<float> whole = f.run();
    // Results 3 and 4 are dated 35 and 50 and differ in driver and race.
    f.queries = {3, 4};
    const std::vector<SlotLevel> levels = f.plan();
    // Depth 1 holds the two queries and nothing later than them among the results.
    const SlotSet& results = levels[1].at("results");
    EXPECT_FALSE(results.all_rows);
    EXPECT_EQ(results.row, (std::vector<int64_t>{3, 4}));
    const std::vector<float> part = f.run();
    for (size_t i = 0; i < f.queries.size(); ++i) {
        for (size_t c = 0; c < kChannels; ++c) {
            // The full run had the queries 0 to 8 in order, so a row's number is also its position
            // there; in the small batch the position is that of the query.
            EXPECT_NEAR(part[i * kChannels + c], whole[f.queries[i] * kChannels + c], 1e-6);
        }
    }
}

TEST_P(TemporalAggregationTest, LaterRowsAndOwnLabelDoNotReachASample) {
    // Result 4 at time 50: its driver 0 also drove results 7 (later) and 0, 2 (earlier); result 5 shares
    // its time. Everything later, same-time rows of the task table, race 3 and its own label change.
    Fixture f(GetParam());
    // Used as a position in the output, which equals the row number because all results are
    // queried in order.
    const size_t q = 4;
    const std::vector<float> before = f.run();
    for (int64_t r : {5, 6, 7, 8}) {
        for (size_t c = 0; c < kChannels; ++c) f.base["results"][r * kChannels + c] += 3.0f;
    }
    for (size_t c = 0; c < kChannels; ++c) f.base["races"][3 * kChannels + c] -= 2.0f;
    // Changes the first label value of these rows unless it is exactly 3.5; result 4 is included
    // because its own label must not reach it either.
    for (int64_t r : {4, 5, 6, 7, 8}) f.tg.label_input[r * 2] = 7.0f - f.tg.label_input[r * 2];
    const std::vector<float> after = f.run();
    // Exact equality is right here: if nothing that result 4 reads has changed, its sums repeat
    // bit for bit.
    for (size_t c = 0; c < kChannels; ++c) EXPECT_EQ(before[q * kChannels + c], after[q * kChannels + c]);
    // The later rows themselves did change, so the comparison above is not vacuous.
    EXPECT_NE(before[7 * kChannels], after[7 * kChannels]);

    // An earlier sibling through the shared static driver does reach it: result 2 at time 30. The driver's
    // first layer is kept clear of the ReLU's zero, whatever the drawn weights.
    for (float& b : f.gnn.layers[0].bias.at("drivers").data) b = 10.0f;
    // The raised bias changes the outputs too, so a new baseline is needed before result 2 is
    // touched.
    const std::vector<float> open = f.run();
    // Result 2 is dated 30 and visible to driver 0 at 50, whose first-layer state feeds result 4
    // in the second layer. The path takes both layers.
    for (size_t c = 0; c < kChannels; ++c) f.base["results"][2 * kChannels + c] += 1.0f;
    const std::vector<float> earlier = f.run();
    bool changed = false;
    // One changed channel is enough, as a ReLU or a small weight may hide the change in another.
    for (size_t c = 0; c < kChannels; ++c) changed |= earlier[q * kChannels + c] != open[q * kChannels + c];
    EXPECT_TRUE(changed);
}

// A pass without records gives the recorded pass's bits and leaves nothing for backward, which refuses
// to run until a recorded pass comes; that one's gradients are those of a pass never preceded by it.
TEST_P(TemporalAggregationTest, PassWithoutRecordsKeepsTheBitsAndRefusesBackward) {
    Fixture f(GetParam());
    const std::vector<float> recorded = f.run();
    const std::vector<float> grad = test::random_floats(recorded.size(), 77);
    // Uses the records of the latest run and joins the input gradients of results with those of
    // all parameters into one list. Gradients are zeroed first, so that nothing from an earlier
    // call is counted in.
    const auto gradients = [&f, &grad] {
        for (Parameter* p : f.gnn.parameters()) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        for (Parameter* p : f.engine.parameters()) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        const auto input_grads = f.engine.backward(f.gnn, f.tg, {{"results", grad}});
        std::vector<float> all = input_grads.at("results");
        for (Parameter* p : f.gnn.parameters()) all.insert(all.end(), p->grad.begin(), p->grad.end());
        for (Parameter* p : f.engine.parameters()) all.insert(all.end(), p->grad.begin(), p->grad.end());
        return all;
    };
    // Taken before the pass without records, as the reference for the gradients after it.
    const std::vector<float> want = gradients();
    f.engine.record = false;
    const std::vector<float> unrecorded = f.run();
    ASSERT_EQ(unrecorded.size(), recorded.size());
    for (size_t i = 0; i < recorded.size(); ++i) {
        EXPECT_EQ(std::bit_cast<uint32_t>(unrecorded[i]), std::bit_cast<uint32_t>(recorded[i])) << i;
    }
    // Without records backward must throw rather than reuse those of the earlier recorded pass.
    EXPECT_THROW(f.engine.backward(f.gnn, f.tg, {{"results", grad}}), std::logic_error);
    f.engine.record = true;
    // The output is not needed; the run puts new records in place for backward.
    f.run();
    const std::vector<float> got = gradients();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]));
}

TEST_P(TemporalAggregationTest, GradientsMatchFiniteDifferences) {
    Fixture f(GetParam());
    std::unordered_map<std::string, std::vector<float>> input_grads;
    auto forward = [&]() {
        std::vector<SlotLevel> levels = f.plan();
        // The check shifts single inputs in place and calls this again, so refilling them here
        // would undo the shift.
        if (f.x0.empty()) f.fill_inputs(levels);
        return f.engine.forward(f.gnn, f.tg, std::move(levels), f.x0).at("results");
    };
    auto backward = [&](const std::vector<float>& r) {
        for (Parameter* p : f.gnn.parameters()) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        for (Parameter* p : f.engine.parameters()) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
        input_grads = f.engine.backward(f.gnn, f.tg, {{"results", r}});
    };
    // Must come before the probes, which keep pointers into these vectors; filling them again
    // later would leave the pointers dangling.
    f.fill_inputs(f.plan());
    std::vector<test::GradProbe> probes;
    for (const char* type : {"results", "drivers", "races", "nations"}) {
        std::vector<float>& x = f.x0.at(type);
        // The type is captured by value because the loop variable changes, while the gradients are
        // looked up when the check asks, after backward has stored them.
        probes.push_back({std::string("x0 ") + type, x.data(), x.size(), [&, type] { return input_grads.at(type); }});
    }
    const std::string rev_driver = EdgeType{"results", "driver_id", "drivers"}.key();
    // Layer 0 is probed from results to drivers and layer 1 from drivers to results, together the
    // path by which earlier results reach a query.
    Parameter& label0 = f.engine.label_weight[0].at(rev_driver);
    probes.push_back({"label weight 0", label0.data.data(), label0.size(), [&] { return label0.grad; }});
    Parameter& neigh0 = f.gnn.layers[0].lin_neigh.at(rev_driver).weight;
    probes.push_back({"neighbour weight 0", neigh0.data.data(), neigh0.size(), [&] { return neigh0.grad; }});
    const std::string rev_result = EdgeType{"drivers", "rev_driver_id", "results"}.key();
    Parameter& neigh1 = f.gnn.layers[1].lin_neigh.at(rev_result).weight;
    probes.push_back({"neighbour weight 1", neigh1.data.data(), neigh1.size(), [&] { return neigh1.grad; }});
    // These weights exist when counts are on; looking them up otherwise would throw.
    if (GetParam().counts) {
        Parameter& count0 = f.engine.count_weight[0].at(rev_driver);
        probes.push_back({"count weight 0", count0.data.data(), count0.size(), [&] { return count0.grad; }});
        // Relies on every tested aggregation with counts having a recent window too, since this
        // weight belongs to the window.
        Parameter& recent_count0 = f.engine.recent_count_weight[0].at(rev_driver);
        probes.push_back({"recent count weight 0", recent_count0.data.data(), recent_count0.size(),
                          [&] { return recent_count0.grad; }});
    }
    if (GetParam().recent.on()) {
        Parameter& recent_label0 = f.engine.recent_label_weight[0].at(rev_driver);
        probes.push_back({"recent label weight 0", recent_label0.data.data(), recent_label0.size(),
                          [&] { return recent_label0.grad; }});
        Parameter& recent0 = f.engine.recent_lin[0].at(rev_driver).weight;
        probes.push_back({"recent weight 0", recent0.data.data(), recent0.size(), [&] { return recent0.grad; }});
        const std::string rev_race = EdgeType{"races", "rev_race_id", "results"}.key();
        // Races are timed, so their edge has a recent transform; probing its bias in the last
        // layer covers a term that is added even when the window is empty.
        Parameter& recent1 = f.engine.recent_lin[1].at(rev_race).bias;
        probes.push_back({"recent bias 1", recent1.data.data(), recent1.size(), [&] { return recent1.grad; }});
    }
    test::GradCheckOptions options;
    // A larger step would more easily carry a unit across the ReLU's kink, where the difference
    // quotient no longer matches the gradient; a much smaller one would drown in float rounding.
    options.step = 1e-3;
    test::expect_gradients_match(forward, backward, probes, options);
}

TEST(TemporalSageTest, RefusesOptionsThatCannotWork) {
    const Database db = racing_database();
    TrainConfig config;
    config.task = points_task();
    config.label_history = true;
    // Label history is refused as long as time-consistent passing is off.
    EXPECT_THROW(check_temporal_options(config, db), std::invalid_argument);
    config.label_history = false;
    config.relative_time = true;
    // Relative time needs it just as much; label history was switched off first so that it cannot
    // be the cause.
    EXPECT_THROW(check_temporal_options(config, db), std::invalid_argument);
    config.time_consistent = true;
    EXPECT_NO_THROW(check_temporal_options(config, db));
    // Without the task's time column there is no time to cut off at, even with the options
    // accepted a step earlier.
    config.task.time_col.reset();
    EXPECT_THROW(check_temporal_options(config, db), std::invalid_argument);
}

TEST(TemporalSageTest, RelativeAgeIsSignedLogOfDays) {
    // A time two days after the reference gives ln 3 / ln 3653.5, about 0.134; the scale makes
    // 3652.5 days, some ten years, come out as 1.
    EXPECT_EQ(relative_age(86400 * 3, 86400), static_cast<float>(std::log1p(2.0) / std::log1p(3652.5)));
    // One day before the reference keeps the same logarithm but turns negative, about -0.085.
    EXPECT_EQ(relative_age(0, 86400), static_cast<float>(-std::log1p(1.0) / std::log1p(3652.5)));
    EXPECT_FLOAT_EQ(relative_age(static_cast<int64_t>(3652.5 * 86400), 0), 1.0f);
    EXPECT_EQ(relative_age(5, 5), 0.0f);
    // A row without a time gets the same value as one of age zero.
    EXPECT_EQ(relative_age(kNoTime, 5), 0.0f);
}

TEST(TemporalSageTest, TheTablesThatRecordATaskRowsEventAreTheTimedOnesLinkingToIt) {
    // Filled by hand with edge types and row times alone, without any database behind it.
    TemporalGraph graph;
    // Each foreign key as the graph builder makes it: the referring table's edge and its rev_ edge back.
    const auto link = [&](const std::string& from, const std::string& column, const std::string& to) {
        graph.edge_types.push_back({from, column, to});
        graph.edge_types.push_back({to, "rev_" + column, from});
    };
    // Customers are timed and have a rev_ edge into invoices, yet are not expected: the link must
    // start at the recording table.
    link("invoices", "customer_id", "customers");
    // A link from a table to itself must not make it one of its own recorders.
    link("invoices", "replaces", "invoices");
    link("lines", "invoice_id", "invoices");
    link("lines", "track_id", "tracks");
    link("refunds", "line_id", "lines");      // two links away
    link("notes", "invoice_id", "invoices");  // no time: always visible as of any time
    link("plays", "track_id", "tracks");      // linked to a line's track, not to the invoice
    // Having an entry is what makes a type timed, so one time per table will do; notes and tracks
    // are left without.
    for (const char* timed : {"invoices", "lines", "refunds", "plays", "customers"}) graph.row_time[timed] = {0};
    // Refunds count through lines, so links are followed over more than one step.
    const std::unordered_set<std::string> expected{"lines", "refunds"};
    EXPECT_EQ(timed_types_linking_to(graph, "invoices"), expected);
    // No table refers to refunds, so the set is empty.
    EXPECT_TRUE(timed_types_linking_to(graph, "refunds").empty());
}

TEST(TemporalSageTest, ATableWithoutTimesTakesTheLatestTimeOfTheRowsItLinksTo) {
    Database db = racing_database();
    // Penalties of results 3 (time 35), 8 (no time) and of none; appeals of penalties, heard at a race.
    db.add_table(make_table(
        "penalties",
        {numbers("penalty_id", {0, 1, 2}), numbers("result_id", {3, 8, std::nullopt}), numbers("driver_id", {2, 1, 0})},
        "penalty_id", {{"result_id", "results"}, {"driver_id", "drivers"}}));
    db.add_table(make_table(
        "appeals",
        {numbers("appeal_id", {0, 1, 2}), numbers("penalty_id", {0, 0, 2}), numbers("race_id", {0, 3, std::nullopt})},
        "appeal_id", {{"penalty_id", "penalties"}, {"race_id", "races"}}));
    // Built after both tables are added, so the graph contains their links.
    const HeteroGraph graph = GraphBuilder::build(db);
    const TemporalGraph plain = build_temporal_graph(db, graph, points_task(), false);
    // Without the last argument of the call below, a table without its own time column stays
    // static.
    EXPECT_FALSE(plain.timed("penalties"));
    const TemporalGraph tg = build_temporal_graph(db, graph, points_task(), false, false, true);
    // Penalty 0 takes 35 from result 3, its driver being static. Penalty 1 links to a result
    // without a time and has none either, while penalty 2 has no timed link at all and counts as
    // present at all times.
    EXPECT_EQ(tg.row_time.at("penalties"), (std::vector<int64_t>{35, kNoTime, kAlways}));
    // Appeal 0 takes the later of 35 and 10, appeal 1 the later of 35 and 70. Their penalty's time
    // is itself inherited, so penalties must be settled before appeals.
    EXPECT_EQ(tg.row_time.at("appeals"), (std::vector<int64_t>{35, 70, kAlways}));
    // Drivers link to nations, which have no time to pass on, so they stay static.
    EXPECT_FALSE(tg.timed("drivers"));
    EXPECT_EQ(timed_types(db, graph, points_task(), true),
              (std::vector<std::string>{"appeals", "penalties", "races", "results"}));
    // Just the tables whose time comes from elsewhere; races and results have their own.
    EXPECT_EQ(inheriting_time_types(db, graph, points_task()), (std::vector<std::string>{"appeals", "penalties"}));
}

TEST(TemporalSageTest, QueriesAtRequestedTimesMatchTheAsOfDefinition) {
    // Task rows asked later than (4 at 70), earlier than (7 at 55) and without (8 at 30) their own time,
    // a task row twice, and static and timed rows of other tables: each as of its requested time.
    Fixture f;
    SlotLevel top;
    // Rows and times are paired by position, so row 4 is asked at 70 and again at 50; the order is
    // kept in the output.
    top["results"] = SlotSet{{4, 7, 8, 4, 0}, {70, 55, 30, 50, 10}, false, {}};
    top["drivers"] = SlotSet{{1, 0}, {40, 71}, false, {}};
    top["races"] = SlotSet{{2}, {20}, false, {}};
    std::vector<SlotLevel> levels = plan_temporal_slots(f.tg, kLayers, top);
    // Below the top, result 4 is held at its own time (read by drivers) and at 70 (its self chain).
    const SlotSet& results = levels[kLayers - 1].at("results");
    // The lookup throws for a slot that is not in the plan, so not throwing shows that both times
    // are held.
    EXPECT_NO_THROW(results.find(4, 50));
    EXPECT_NO_THROW(results.find(4, 70));
    f.fill_inputs(levels);
    const auto& out = f.engine.forward(f.gnn, f.tg, std::move(levels), f.x0);
    for (const auto& [type, slots] : top) {
        const std::vector<float>& got = out.at(type);
        ASSERT_EQ(got.size(), slots.size() * kChannels);
        for (size_t i = 0; i < slots.size(); ++i) {
            // The requested time goes into the recursion, not the row's own, so result 7 dated 70
            // must be computed as of 55.
            const std::vector<float> want = f.reference(kLayers, type, slots.row[i], slots.time[i]);
            for (size_t c = 0; c < kChannels; ++c) {
                EXPECT_NEAR(got[i * kChannels + c], want[c], 1e-5)
                    << type << " " << slots.row[i] << "@" << slots.time[i];
            }
        }
    }
    // Asked at its own time, a row gives what the batch of all rows gives it.
    const std::vector<float> whole = f.run();
    SlotLevel own;
    // Result 5 is dated 50, so this asks for it at its own time.
    own["results"] = SlotSet{{5}, {50}, false, {}};
    std::vector<SlotLevel> own_levels = plan_temporal_slots(f.tg, kLayers, own);
    f.fill_inputs(own_levels);
    const std::vector<float> one = f.engine.forward(f.gnn, f.tg, std::move(own_levels), f.x0).at("results");
    for (size_t c = 0; c < kChannels; ++c) EXPECT_NEAR(one[c], whole[5 * kChannels + c], 1e-6);

    SlotLevel outside;
    // Rows run from 0 to 8, so 9 is the first one outside.
    outside["results"] = SlotSet{{9}, {10}, false, {}};
    EXPECT_THROW(plan_temporal_slots(f.tg, kLayers, outside), std::out_of_range);
    SlotLevel unknown;
    // The graph has no such type; this is refused with the same exception as a bad row.
    unknown["pilots"] = SlotSet{{0}, {10}, false, {}};
    EXPECT_THROW(plan_temporal_slots(f.tg, kLayers, unknown), std::out_of_range);
}

// Plans that share their row marks, one after another (a refused one among them), are the plans made
// afresh; every slot is found where it is, in sets indexed by row and in sets searched whole.
TEST(TemporalSageTest, PlansSharingMarksEqualFreshPlans) {
    Fixture f;
    SlotLevel off_time;
    off_time["results"] = SlotSet{{4, 7, 8, 4, 0}, {70, 55, 30, 50, 10}, false, {}};
    off_time["drivers"] = SlotSet{{1, 0}, {40, 71}, false, {}};
    SlotLevel outside;
    outside["results"] = SlotSet{{9}, {10}, false, {}};
    // The whole table, a single row, two rows in falling order and an empty batch, so a large plan
    // is followed by small ones that would show leftover marks.
    const std::vector<std::vector<int64_t>> batches = {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {3}, {8, 0}, {}};
    // One set of marks handed to every plan below except the fresh ones it is compared with.
    SlotPlanScratch scratch;
    const auto expect_same = [](const std::vector<SlotLevel>& got, const std::vector<SlotLevel>& want) {
        // A differing number of levels ends the comparison before any level is indexed.
        ASSERT_EQ(got.size(), want.size());
        for (size_t depth = 0; depth < want.size(); ++depth) {
            ASSERT_EQ(got[depth].size(), want[depth].size()) << "depth " << depth;
            for (const auto& [type, slots] : want[depth]) {
                const SlotSet& mine = got[depth].at(type);
                EXPECT_EQ(mine.row, slots.row) << type << " at depth " << depth;
                EXPECT_EQ(mine.time, slots.time) << type << " at depth " << depth;
                EXPECT_EQ(mine.all_rows, slots.all_rows) << type << " at depth " << depth;
                if (depth == want.size() - 1) continue;  // the queries, in the caller's order
                for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine.find(mine.row[i], mine.time[i]), i);
            }
        }
    };
    // In the second round the first batch directly follows the refused plan of the first, so marks
    // left behind by the exception would show.
    for (int round = 0; round < 2; ++round) {
        for (const std::vector<int64_t>& rows : batches) {
            SCOPED_TRACE(rows.size());
            expect_same(plan_temporal_slots(f.tg, kLayers, "results", rows, &scratch),
                        plan_temporal_slots(f.tg, kLayers, "results", rows));
        }
        expect_same(plan_temporal_slots(f.tg, kLayers, off_time, &scratch),
                    plan_temporal_slots(f.tg, kLayers, off_time));
        // Refused while the shared marks are in use, which must leave them fit for the next plan.
        EXPECT_THROW(plan_temporal_slots(f.tg, kLayers, outside, &scratch), std::out_of_range);
    }
    // A few slots of a large table are searched, not indexed: the same answers.
    for (const size_t num_rows : {41, 100000}) {
        // Sorted by row and then by time, with row 5 held at two times.
        SlotSet few{{2, 5, 5, 40}, {1, 1, 3, 0}, false, {}};
        few.index_rows(num_rows);
        for (size_t i = 0; i < few.size(); ++i) EXPECT_EQ(few.find(few.row[i], few.time[i]), i);
        // Row 5 is held at 1 and 3, so a time between them must not match a neighbouring slot.
        EXPECT_THROW(few.find(5, 2), std::logic_error);
        // Row 39 has no slot at all, though it lies within the table and just before one that has.
        EXPECT_THROW(few.find(39, 0), std::logic_error);
    }
}

}  // namespace
}  // namespace tavik
