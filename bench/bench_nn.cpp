// Throughput of the SAGE kernels, the dense layer, one SAGE layer and the network at several thread counts on a
// 1M-row, 5M-edge graph (1,000 rows and 5,000 edges in a smoke run).
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "nn/dense/linear.hpp"
#include "nn/dense/row_workers.hpp"
#include "nn/sage/hetero_graph_sage.hpp"
#include "nn/sage/sage_kernels.hpp"
#include "nn/sage/sage_layer.hpp"

namespace {

// Times the aggregation kernels, a dense layer, a SAGE layer and a two-layer network on one random
// graph, and prints each beside a reference measured in the same run. Aggregation is judged by
// bytes moved against memcpy, dense work by operation count against sgemm, and the network against
// its own one-thread time. Inputs come from fixed seeds, so repeated runs work on the same data.
// main builds the edges and the sgemm figure once, then works in two scopes: the kernels, where
// backward follows forward because it takes the buffers forward filled, and the layer, whose
// graph, features and gradients also serve the network.
const size_t kRows = tavik::bench::smoke() ? 1000 : 1000000;
const size_t kEdges = tavik::bench::smoke() ? 5000 : 5000000;
constexpr size_t kDim = 64;
const int kGemm = tavik::bench::smoke() ? 64 : 2048;  // side of the sgemm reference's matrices

std::vector<float> random_matrix(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Both ends are drawn independently, so self-loops and repeated edges can occur and some rows may
// receive no edge at all.
tavik::EdgeIndex random_edges() {
    std::mt19937_64 rng(7);
    tavik::EdgeIndex edges;
    edges.src.reserve(kEdges);
    edges.dst.reserve(kEdges);
    for (size_t e = 0; e < kEdges; ++e)
        edges.add_edge(static_cast<int64_t>(rng() % kRows), static_cast<int64_t>(rng() % kRows));
    return edges;
}

// Copies `bytes` in pieces of up to 256 MB between two reused buffers.
double memcpy_seconds(double bytes) {
    // The extra byte keeps the piece above zero. In the full run 1.616e9 bytes go as six pieces of
    // 268,435,456 and a last one of 5,387,264; in a smoke run 1,616,000 bytes fit in a single
    // copy.
    const size_t piece = std::min(size_t{256} << 20, static_cast<size_t>(bytes) + 1);
    // Filling both buffers writes to their pages here, so the timed copies do not pay for
    // first-touch page faults.
    std::vector<char> from(piece, 1), to(piece, 0);
    return tavik::bench::median_seconds(5, [&] {
        for (double left = bytes; left > 0; left -= static_cast<double>(piece)) {
            const size_t n = left < static_cast<double>(piece) ? static_cast<size_t>(left) : piece;
            std::memcpy(to.data(), from.data(), n);
        }
    });
}

double sgemm_gflops() {
    const int n = kGemm;
    const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(n);
    const std::vector<float> a = random_matrix(cells, 1), b = random_matrix(cells, 2);
    std::vector<float> c(cells);
    const double seconds = tavik::bench::median_seconds(3, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(),
                    n);
    });
    // Each of the n^3 multiply-adds counts as two operations. The leading 2.0 makes the whole
    // product a double; 2048^3 is about 8.6e9 and would overflow an int.
    return 2.0 * n * n * n / seconds * 1e-9;
}

// Rates use decimal gigabytes: 1.616e9 bytes in 0.1 s print as 100.0 ms and 16.16 GB/s. The
// reference must be in the same unit.
void report_bandwidth(const char* name, double seconds, double bytes, double reference_gbs) {
    std::printf("%-28s %9.1f ms  %7.2f GB/s   (memcpy of the same bytes: %.2f GB/s)\n", name, seconds * 1e3,
                bytes / seconds * 1e-9, reference_gbs);
}

// The label takes the reference's size from kGemm, so reference_gflops has to come from
// sgemm_gflops, which multiplies matrices of that side.
void report_flops(const char* name, double seconds, double flops, double reference_gflops) {
    std::printf("%-28s %9.1f ms  %7.2f GFLOP/s (sgemm %d^3: %.2f GFLOP/s)\n", name, seconds * 1e3,
                flops / seconds * 1e-9, kGemm, reference_gflops);
}

}  // namespace

int main() {
    using namespace tavik;
    std::printf("graph: %zu destination rows, %zu source rows, %zu random edges, %zu channels; median of repeats\n",
                kRows, kRows, kEdges, kDim);
    std::printf("aggregation bytes = per edge its two indices and one %zu-float row, plus the output once\n", kDim);
    const EdgeIndex edges = random_edges();
    const double gemm_reference = sgemm_gflops();

    {
        // This scope frees its matrices, 256 MB each in the full run, before the layer section
        // allocates its own.
        const std::vector<float> x = random_matrix(kRows * kDim, 3);
        std::vector<float> out(kRows * kDim);
        std::vector<int32_t> deg(kRows);
        // An edge costs 2 * 8 bytes of indices and 64 * 4 bytes of floats, 272 in all. Five
        // million edges give 1.36e9 bytes, and the output of a million rows adds 0.256e9.
        const double bytes = static_cast<double>(kEdges) * (2 * sizeof(int64_t) + kDim * sizeof(float)) +
                             static_cast<double>(kRows) * kDim * sizeof(float);
        const double copy_gbs = bytes / memcpy_seconds(bytes) * 1e-9;
        const double forward = tavik::bench::median_seconds(5, [&] {
            sage_kernels::mean_aggregate(x.data(), edges.src.data(), edges.dst.data(), kEdges, out.data(), deg.data(),
                                         kRows, kDim);
        });
        report_bandwidth("mean_aggregate", forward, bytes, copy_gbs);

        std::vector<float> grad_src(kRows * kDim);
        const double backward_bytes =
            bytes + static_cast<double>(kEdges) * sizeof(int32_t);  // plus one degree per edge
        const double backward_copy_gbs = backward_bytes / memcpy_seconds(backward_bytes) * 1e-9;
        // The forward result stands in for the incoming gradient, and deg is used as the forward
        // runs left it, so this timing has to come after theirs.
        const double backward = tavik::bench::median_seconds(5, [&] {
            sage_kernels::mean_aggregate_backward(out.data(), edges.src.data(), edges.dst.data(), deg.data(), kEdges,
                                                  grad_src.data(), kRows, kDim);
        });
        report_bandwidth("mean_aggregate_backward", backward, backward_bytes, backward_copy_gbs);

        Linear lin(kDim, kDim);
        std::vector<float> y, dx;
        const double dense = tavik::bench::median_seconds(5, [&] {
            lin.forward_into(x, kRows, y);
            lin.backward_into(y, dx);
        });
        // Three products of rows x 64 x 64 are counted, one forward and two backward (weight and
        // input gradients), at two operations per multiply-add: about 2.46e10 for a million rows.
        report_flops("Linear 64x64 fwd+bwd", dense, 3.0 * 2.0 * kRows * kDim * kDim, gemm_reference);
    }

    {
        HeteroGraph graph;
        graph.num_nodes["node"] = static_cast<int64_t>(kRows);
        // One node type linked to itself gives the layer a single edge type, on the same edges the
        // kernels were timed with.
        graph.edges[{"node", "link", "node"}] = edges;
        SAGELayer layer(kDim);
        layer.init(graph.node_types(), graph.edge_types());
        NodeFeatureMap x;
        x["node"] = NodeFeatures{"node", kRows, kDim, random_matrix(kRows * kDim, 4)};
        NodeGradMap grads;
        grads["node"] = random_matrix(kRows * kDim, 5);
        const double seconds = tavik::bench::median_seconds(3, [&] {
            layer.forward(x, graph, true);
            layer.backward(grads, graph);
        });
        // The leading 2 stands for the layer's two projections, each counted like the dense layer
        // above.
        report_flops("SAGE layer fwd+bwd", seconds, 2 * 3.0 * 2.0 * kRows * kDim * kDim, gemm_reference);
        std::printf(
            "  (the layer's GFLOP/s count only its two projections; the rest is aggregation, input copies and "
            "element-wise passes)\n");

        // The network's team splits the aggregation and the element-wise passes; the products stay on the calling
        // thread, so the gain levels off (the default team stops at kDefaultRowThreadsCap).
        const size_t usable = usable_cpus();
        std::vector<size_t> counts = {1, 2, 4, 8, usable};
        // usable comes last in the list, so once larger counts are gone the rest is in ascending
        // order and any duplicate is adjacent, as unique needs. With 6 usable CPUs the list
        // becomes 1, 2, 4, 6; with 8 it is 1, 2, 4, 8.
        counts.erase(std::remove_if(counts.begin(), counts.end(), [&](size_t n) { return n > usable; }), counts.end());
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
        double one_thread = 0.0;
        for (size_t threads : counts) {
            HeteroGraphSAGE gnn(kDim, 2, graph.node_types(), graph.edge_types(), threads);
            const double network = tavik::bench::median_seconds(3, [&] {
                gnn.forward_in_place(x, graph);
                gnn.backward(grads, graph);
            });
            // The count of 1 comes first in the list, so the baseline is set before any row
            // divides by it, and the first row reads 1.00x.
            if (threads == 1) one_thread = network;
            std::printf("network 2 layers fwd+bwd, %2zu threads %9.1f ms  %5.2fx one thread's speed\n", threads,
                        network * 1e3, one_thread / network);
        }
    }
    return 0;
}
