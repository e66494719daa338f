// Central finite-difference check of analytic gradients, shared by every backward pass.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tavik::test {

// One float buffer that the forward pass reads, and where its analytic gradient ends up.
struct GradProbe {
    std::string name;
    float* value;
    size_t size;
    std::function<std::vector<float>()> analytic;  // read after the backward pass
};

struct GradCheckOptions {
    double step = 1e-2;     // perturbation of each input element
    double abs_tol = 2e-3;  // float forward passes make the quotient noisy near zero
    double rel_tol = 2e-2;
    unsigned seed = 7;
};

// The scalar loss is L = sum_k r_k * out_k with fixed random r, so the output
// gradient handed to `backward` is r. Each probe's analytic gradient is compared
// with (L(x + h) - L(x - h)) / 2h, accumulated in double precision.
inline void expect_gradients_match(const std::function<std::vector<float>()>& forward,
                                   const std::function<void(const std::vector<float>&)>& backward,
                                   const std::vector<GradProbe>& probes, GradCheckOptions options = {}) {
    const std::vector<float> out = forward();
    std::mt19937 rng(options.seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> r(out.size());
    for (float& x : r) x = dist(rng);
    backward(r);

    std::vector<std::vector<float>> analytic;
    for (const GradProbe& probe : probes) analytic.push_back(probe.analytic());

    auto loss = [&]() {
        const std::vector<float> y = forward();
        double total = 0.0;
        for (size_t k = 0; k < y.size(); ++k) total += static_cast<double>(r[k]) * static_cast<double>(y[k]);
        return total;
    };
    for (size_t p = 0; p < probes.size(); ++p) {
        const GradProbe& probe = probes[p];
        ASSERT_EQ(analytic[p].size(), probe.size) << probe.name;
        for (size_t i = 0; i < probe.size; ++i) {
            const float saved = probe.value[i];
            probe.value[i] = static_cast<float>(saved + options.step);
            const double plus = loss();
            const double up = static_cast<double>(probe.value[i]) - saved;
            probe.value[i] = static_cast<float>(saved - options.step);
            const double minus = loss();
            const double down = saved - static_cast<double>(probe.value[i]);
            probe.value[i] = saved;
            const double numeric = (plus - minus) / (up + down);
            const double tol = options.abs_tol + options.rel_tol * std::fabs(numeric);
            EXPECT_NEAR(analytic[p][i], numeric, tol) << probe.name << "[" << i << "]";
        }
    }
}

inline std::vector<float> random_floats(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

}  // namespace tavik::test
