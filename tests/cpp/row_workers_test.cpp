// Row-range team: every row exactly once, errors carried back, and split passes of the network bit-identical to serial
// ones.
#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "nn/dense/row_workers.hpp"
#include "nn/sage/hetero_graph_sage.hpp"
#include "sage_test_graph.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

// Exercises a thread team that splits a row count into disjoint ranges, and the network passes
// that run on it. for_rows returns only after its ranges have finished, so the tests read counters
// and results straight after the call. The first tests cover the split, errors and reuse of a
// team; the next ones cover how its size follows CPU quotas, the affinity mask and the upper
// bound. The last compares a network on teams of several sizes with its layers run serially, bit
// for bit. Tests that change the affinity mask or the shared weight generator put them back.
TEST(RowWorkersTest, EveryRowOnceInDisjointRanges) {
    struct Case {
        size_t threads, rows, min_rows, expected_ranges;
    };
    // The count is rows / min_rows rounded down, at least 1 when there are rows and at most the
    // number of threads. 7 rows with a minimum of 2 give 3 ranges for 4 threads, and 1000 with a
    // minimum of 600 give 1. No rows means no call at all, and a minimum of 0 still splits 5 rows
    // into 3.
    const Case cases[] = {{1, 1000, 10, 1},  {2, 1000, 10, 2}, {3, 1000, 10, 3}, {4, 7, 2, 3},
                          {4, 1000, 600, 1}, {2, 0, 1, 0},     {3, 5, 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.rows) + " rows");
        RowWorkers workers(c.threads);
        for (int repeat = 0; repeat < 3; ++repeat) {  // the team is reused between calls
            // Atomic because the ranges may run at the same time. Every counter starts at 0.
            std::vector<std::atomic<int>> hits(c.rows);
            std::atomic<size_t> ranges{0};
            workers.for_rows(c.rows, c.min_rows, [&](size_t begin, size_t end) {
                ASSERT_LT(begin, end);
                ranges += 1;
                for (size_t r = begin; r < end; ++r) hits[r] += 1;
            });
            EXPECT_EQ(ranges.load(), c.expected_ranges);
            for (size_t r = 0; r < c.rows; ++r) ASSERT_EQ(hits[r].load(), 1) << r;
        }
    }
}

TEST(RowWorkersTest, AnErrorInAnyRangeReachesTheCallerAndTheTeamCarriesOn) {
    RowWorkers workers(3);
    for (const size_t failing : {0, 1, 2}) {
        SCOPED_TRACE(failing);
        std::atomic<size_t> finished{0};
        try {
            // 300 rows over 3 threads make ranges of 100, so begin / 100 is the number of the
            // range: 0, 1 or 2.
            workers.for_rows(300, 1, [&](size_t begin, size_t) {
                if (begin / 100 == failing) throw std::runtime_error("range " + std::to_string(begin / 100));
                finished += 1;
            });
            // Reached only if for_rows returned without passing the error on.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "range " + std::to_string(failing));
        }
        EXPECT_EQ(finished.load(), 2u);  // the other ranges ran to completion first
    }
    // The same team takes another job after three failed ones and has to cover all rows. The plain
    // counter needs the mutex because several ranges add to it.
    size_t rows = 0;
    std::mutex m;
    workers.for_rows(300, 1, [&](size_t begin, size_t end) {
        std::lock_guard<std::mutex> lock(m);
        rows += end - begin;
    });
    EXPECT_EQ(rows, 300u);
    const RowWorkers copy = workers;  // a copy has its own team
    EXPECT_EQ(copy.threads(), 3u);
}

TEST(RowWorkersTest, CpuQuotasInWholeCpus) {
    struct Case {
        const char* text;
        std::optional<size_t> cpus;
    };
    // The text is a quota followed by a period, and their ratio is rounded down but never below 1:
    // 150000 / 100000 gives 1 and 50000 / 100000 also gives 1. A missing, zero, negative,
    // malformed or overflowing number means no limit, not an error.
    const Case cases[] = {{"max 100000\n", std::nullopt},
                          {"200000 100000\n", 2},
                          {"150000 100000", 1},  // a thread of a half-held CPU holds up every step
                          {"50000 100000\n", 1},
                          {"-1 100000\n", std::nullopt},  // v1's "no quota"
                          {"0 100000", std::nullopt},
                          {"100000 0", std::nullopt},
                          {"1600000 100000", 16},
                          {"", std::nullopt},
                          {"max", std::nullopt},
                          {"12x 100000", std::nullopt},
                          {"99999999999999999999999 100000", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(cpus_of_quota(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(RowWorkersTest, TheDefaultTeamFollowsTheCpusTheProcessMayUse) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const size_t allowed = static_cast<size_t>(CPU_COUNT(&all));
    // The affinity mask is an upper bound here, so the check does not ask for equality.
    EXPECT_LE(usable_cpus(), allowed);
    EXPECT_EQ(default_row_threads(), std::min(usable_cpus(), kDefaultRowThreadsCap));
    EXPECT_EQ(RowWorkers().threads(), default_row_threads());
    if (allowed >= 2) {
        // This thread held to two of its CPUs: the count follows the mask.
        cpu_set_t two;
        CPU_ZERO(&two);
        // Takes the first two CPUs from the current mask instead of assuming 0 and 1, which this
        // process may not be allowed to use.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        const size_t held = usable_cpus();
        const size_t team = RowWorkers().threads();
        // The mask is widened again before the values are judged. New threads inherit the mask of
        // the thread that starts them, so a mask left narrow would also hold back teams made by
        // later tests.
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(held, 2u);
        EXPECT_EQ(team, 2u);
    }
}

TEST(RowWorkersTest, ATeamBeyondTheBoundIsRefused) {
    EXPECT_EQ(RowWorkers(kMaxRowThreads).threads(), kMaxRowThreads);  // no thread starts before the first job
    test::expect_throw_message<std::invalid_argument>(
        [] { RowWorkers workers(kMaxRowThreads + 1); },
        "num_threads=257: expected 0 (the CPUs the process may use) to 256");
}

// Users and items joined both ways with duplicate edges, unsorted endpoints and users without
// edges, large enough for the network's row-wise steps to be split between threads.
HeteroGraph large_graph() {
    HeteroGraph graph;
    const int64_t users = 5000, items = 9000;
    graph.num_nodes = {{"user", users}, {"item", items}};
    EdgeIndex& bought = graph.edges[{"item", "buyer", "user"}];
    EdgeIndex& rev = graph.edges[{"user", "rev_buyer", "item"}];
    std::mt19937_64 rng(3);
    for (int64_t i = 0; i < items; ++i) {
        // Draws from the first 5000 - 1000 = 4000 users only, so users 4000 to 4999 have no edges.
        const int64_t u = static_cast<int64_t>(rng() % static_cast<uint64_t>(users - users / 5));
        // Every seventh item gets its edge twice. That is 1286 of the 9000 items, which makes
        // 10286 edges in each direction.
        for (int copies = (i % 7 == 0) ? 2 : 1; copies > 0; --copies) {
            bought.add_edge(i, u);
            rev.add_edge(u, i);
        }
    }
    return graph;
}

// Stricter than comparing floats: +0 and -0 count as different, while NaNs with the same bits
// count as equal.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
    }
    return true;
}

class TeamSizeTest : public ::testing::TestWithParam<size_t> {};

// The parameter is the requested thread count, and 0 asks for the default size.
INSTANTIATE_TEST_SUITE_P(Threads, TeamSizeTest, ::testing::Values(0, 1, 2, 3));

TEST_P(TeamSizeTest, NetworkPassesOnTheTeamGiveTheSerialLayersBits) {
    const HeteroGraph graph = large_graph();
    // Later tests expect the shared weight generator where they would find it without this one.
    const std::mt19937 generator = init_generator();
    HeteroGraphSAGE gnn(8, 2, graph.node_types(), graph.edge_types(), GetParam());
    // Building the network drew weights from the shared generator. Its state can be put back at
    // once, as the weights are replaced below anyway.
    init_generator() = generator;
    EXPECT_EQ(gnn.threads(), GetParam() == 0 ? default_row_threads() : GetParam());
    // Has to come before the layers are copied, so that the serial copies and the network hold the
    // same weights.
    test::randomise_parameters(gnn.parameters(), 5);
    SAGELayer first = gnn.layers[0], second = gnn.layers[1];  // serial, on their own copies of the data

    const NodeFeatureMap x = test::random_features(graph, 8, 7);
    const NodeFeatureMap out = gnn.forward_in_place(x, graph);
    // Repeats the network's pass by hand, first layer and then second, with the flag true for the
    // layer that has a successor and false for the last one.
    const NodeFeatureMap serial_out = second.forward(first.forward(x, graph, true), graph, false);
    NodeGradMap grads;
    for (const auto& [type, features] : out) {
        grads[type] = test::random_floats(features.x.size(), 11);
        // Checked before the backward passes, because gradients could not be expected to match if
        // the outputs already differed.
        ASSERT_TRUE(same_bits(features.x, serial_out.at(type).x)) << type;
    }
    const NodeGradMap g = gnn.backward(grads, graph);
    // Runs the layers in reverse order, each on what its own forward call kept, and feeds the
    // second layer's input gradients to the first.
    const NodeGradMap serial_g = first.backward(second.backward(grads, graph), graph);
    for (const auto& [type, grad] : serial_g) EXPECT_TRUE(same_bits(g.at(type), grad)) << type;

    // Lists the first layer's parameters and then the second's, the order in which the network
    // lists its own, since the comparison below goes by index.
    std::vector<Parameter*> serial_params = first.parameters();
    for (Parameter* p : second.parameters()) serial_params.push_back(p);
    const std::vector<Parameter*> params = gnn.parameters();
    ASSERT_EQ(params.size(), serial_params.size());
    for (size_t i = 0; i < params.size(); ++i) EXPECT_TRUE(same_bits(params[i]->grad, serial_params[i]->grad)) << i;
}

}  // namespace
}  // namespace tavik
