// Pearson correlation of a numeric column with its table's row times.
#include "encoding/time_proxy.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tavik {

namespace {

// Tells whether a numeric column moves in step with its table's row times. Each usable row gives a
// pair of finite numbers, with time_of supplying the time; the pairs are walked once for the means
// and once for the deviations, and the correlation is then held against a threshold.
bool time_of(const Column& times, size_t r, double& out) {
    if (times.is_null(r)) return false;
    out = times.type == ColumnType::TIMESTAMP ? static_cast<double>(times.get_timestamp(r)) : times.get_numerical(r);
    return std::isfinite(out);
}

}  // namespace

bool is_time_proxy(const Column& column, const Column& times, const std::vector<uint8_t>* keep) {
    if (column.type != ColumnType::NUMERICAL ||
        (times.type != ColumnType::TIMESTAMP && times.type != ColumnType::NUMERICAL)) {
        return false;
    }
    const size_t rows = std::min(column.values.size(), times.values.size());
    // Both passes select rows through this one test, so the means and the deviations cover the
    // same pairs. A row beyond the end of `keep` counts as unmarked.
    auto paired = [&](size_t r, double& x, double& t) {
        if ((keep != nullptr && (r >= keep->size() || (*keep)[r] == 0)) || column.is_null(r)) return false;
        x = column.get_numerical(r);
        return std::isfinite(x) && time_of(times, r, t);
    };
    // Two passes: the means first, so that the sums of squares are of small deviations.
    double sum_x = 0.0, sum_t = 0.0;
    size_t n = 0;
    for (size_t r = 0; r < rows; ++r) {
        double x = 0.0, t = 0.0;
        if (!paired(r, x, t)) continue;
        sum_x += x;
        sum_t += t;
        ++n;
    }
    // Two distinct points always lie on a line, so two pairs would correlate perfectly whatever
    // they hold.
    if (n < 3) return false;
    const double mean_x = sum_x / static_cast<double>(n), mean_t = sum_t / static_cast<double>(n);
    double xx = 0.0, tt = 0.0, xt = 0.0;
    for (size_t r = 0; r < rows; ++r) {
        double x = 0.0, t = 0.0;
        if (!paired(r, x, t)) continue;
        const double dx = x - mean_x, dt = t - mean_t;
        xx += dx * dx;
        tt += dt * dt;
        xt += dx * dt;
    }
    if (!(xx > 0.0) || !(tt > 0.0)) return false;
    // The threshold is multiplied out instead of dividing. For x = 1, 2, 3 and t = 10, 20, 30, xx
    // = 2, tt = 200 and xt = 20, and 20 >= 0.99 x 20 holds. fabs lets a falling column count too.
    return std::fabs(xt) >= kTimeProxyCorrelation * std::sqrt(xx) * std::sqrt(tt);
}

}  // namespace tavik
