// row_exact_product, the products of time-consistent layers, beside cblas_sgemm (on the calling thread) at the
// shapes those layers multiply: channels 64 on 1, 19, 96, 609 and 5,000 rows, and a projection of 300 inputs.
#include <cblas.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "nn/dense/linear.hpp"

namespace {

// Compares row_exact_product at each vector width the CPU runs with cblas_sgemm, one table row per
// shape. For a shape, main fills an input and a weight matrix from fixed seeds, and every
// contender multiplies these same two into one reused output. seconds_per_call batches the calls
// so that short products last long enough to time, then divides the batch time back to one call.
std::vector<float> random_matrix(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

struct Shape {
    size_t rows, in, out;
};

// Seconds per call: the median over repeats of a batch of calls sized to about 20 million multiply-adds.
template <typename F>
double seconds_per_call(const Shape& s, F&& call) {
    const double work = static_cast<double>(s.rows * s.in * s.out);
    // Adding one guarantees at least one call. A 1x64x64 product has 4,096 multiply-adds and gets
    // 4,883 calls; 5000x300x64 has 96 million, where the quotient truncates to 0, and gets one.
    const size_t calls = tavik::bench::smoke() ? 1 : static_cast<size_t>(2e7 / work) + 1;
    const double total = tavik::bench::median_seconds(7, [&] {
        for (size_t i = 0; i < calls; ++i) call();
    });
    return total / static_cast<double>(calls);
}

}  // namespace

int main() {
    // This must precede the sgemm timings, which are meant to show a single thread's speed.
    tavik::hold_blas_to_calling_thread();
    const Shape shapes[] = {{1, 64, 64},  {19, 64, 64},  {96, 64, 64},  {609, 64, 64},   {5000, 64, 64},
                            {1, 300, 64}, {19, 300, 64}, {96, 300, 64}, {5000, 300, 64}, {609, 64, 1}};
    const std::vector<size_t> widths = tavik::row_exact_product_widths();
    std::printf(
        "microseconds a call (GFLOP/s); row_exact_product at each vector width this CPU runs, the widest "
        "being the one used\n%-14s",
        "rows x in x out");
    for (size_t width : widths) std::printf("  %9zu floats    ", width);
    std::printf("  %17s\n", "sgemm");
    for (const Shape& s : shapes) {
        const std::vector<float> x = random_matrix(s.rows * s.in, 1);
        // Weights are stored one row per output, each of s.in floats. That is why sgemm below
        // takes them transposed with s.in as their leading dimension.
        const std::vector<float> w = random_matrix(s.out * s.in, 2);
        std::vector<float> y(s.rows * s.out);
        const double flops = 2.0 * static_cast<double>(s.rows * s.in * s.out);
        std::printf("%-14s",
                    (std::to_string(s.rows) + "x" + std::to_string(s.in) + "x" + std::to_string(s.out)).c_str());
        for (size_t width : widths) {
            const double seconds = seconds_per_call(s, [&] {
                tavik::row_exact_product_at_width(width, x.data(), s.rows, s.in, w.data(), s.out, y.data());
            });
            std::printf("  %9.2f (%6.1f)", seconds * 1e6, flops / seconds * 1e-9);
        }
        // A beta of 0 makes sgemm overwrite y, so what the earlier products left there does not
        // enter the result.
        const double blas = seconds_per_call(s, [&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(s.rows), static_cast<int>(s.out),
                        static_cast<int>(s.in), 1.0f, x.data(), static_cast<int>(s.in), w.data(),
                        static_cast<int>(s.in), 0.0f, y.data(), static_cast<int>(s.out));
        });
        std::printf("  %9.2f (%6.1f)\n", blas * 1e6, flops / blas * 1e-9);
    }
    return 0;
}
