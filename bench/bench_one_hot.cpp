// Categorical blocks as dense one-hot columns against hot positions: time, raw-feature memory, difference.
// A smoke run uses 300 rows and the three smallest vocabularies.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "encoding/hetero_encoder.hpp"

namespace {

// Encodes the same random table once with dense one-hot columns and once with hot positions, then
// compares time, memory and numerical results. For each vocabulary size main creates one database
// and one set of weights and gives both to two runs that differ only in the dense limit. A run
// fits its encoder, replaces the projection's weights with the shared ones and times both
// directions. It keeps its outputs and weight gradients so that the two runs can be compared
// element by element.
const size_t kRows = tavik::bench::smoke() ? 300 : 20000;
constexpr size_t kChannels = 64;

// One table: a numerical column and a categorical column of `vocabulary` values, 5% null.
tavik::Database make_database(size_t vocabulary) {
    std::mt19937_64 rng(11);
    tavik::Column amount{"amount", tavik::ColumnType::NUMERICAL, {}};
    tavik::Column kind{"kind", tavik::ColumnType::CATEGORICAL, {}};
    for (size_t r = 0; r < kRows; ++r) {
        amount.values.emplace_back(static_cast<double>(rng() % 1000) / 7.0);
        // Every value appears at least once, so the vocabulary has the asked size.
        const size_t value = r < vocabulary ? r : rng() % vocabulary;
        // The first test short-circuits, so the rows that introduce the vocabulary are never null;
        // later rows are null about once in twenty. With 256 values and 300 rows, only the last 44
        // rows can be null.
        if (r >= vocabulary && rng() % 20 == 0) {
            kind.values.emplace_back();
        } else {
            kind.values.emplace_back(std::in_place_index<2>, "v" + std::to_string(value));
        }
    }
    tavik::Table table;
    table.name = "t";
    table.add_column(std::move(amount));
    table.add_column(std::move(kind));
    tavik::Database db;
    db.add_table(std::move(table));
    return db;
}

struct Run {
    double forward_seconds = 0;
    double backward_seconds = 0;
    double raw_megabytes = 0;
    std::vector<float> y;
    std::vector<float> weight_grad;
};

Run run(const tavik::Database& db, size_t limit, const tavik::Linear& weights) {
    tavik::HeteroEncoder encoder(kChannels);
    // The limit is set before fitting so that the entire run uses one representation: SIZE_MAX for
    // dense columns, 0 for hot positions.
    encoder.one_hot_dense_limit = limit;
    encoder.fit(db);
    tavik::Linear& projection = encoder.projections.at("t");
    // The projection is looked up by table name after fitting. Overwriting its weights removes the
    // encoder's own starting values, which would otherwise make the two runs incomparable.
    projection.weight.data = weights.weight.data;
    projection.bias.data = weights.bias.data;
    Run result;
    result.y = encoder.transform(db).at("t").x;  // builds the raw cache
    const tavik::RawFeatures& raw = encoder.raw_cache.at("t");
    size_t bytes = raw.matrix.size() * sizeof(float);
    // Both representations are counted at four bytes an entry, a float per matrix cell and an
    // int32 per hot position, so the megabytes compare directly.
    for (const auto& block : raw.blocks) bytes += block.hot.size() * sizeof(int32_t);
    result.raw_megabytes = static_cast<double>(bytes) / 1e6;
    // The transform above has already built the cache, so its construction is not part of the
    // timed repeats.
    result.forward_seconds = tavik::bench::median_seconds(5, [&] { encoder.transform(db); });
    std::vector<float> dy(kRows * kChannels);
    // The same seed in both runs gives the same output gradient, without which the weight
    // gradients could not be compared.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& g : dy) g = dist(rng);
    result.backward_seconds = tavik::bench::median_seconds(5, [&] {
        // Gradients accumulate, so without this reset the stored result would be the sum of all
        // repeats instead of one backward pass.
        projection.zero_grad();
        encoder.backward({{"t", dy}});
    });
    result.weight_grad = projection.weight.grad;
    return result;
}

// Largest |a - b| relative to the largest |a|.
double max_difference(const std::vector<float>& a, const std::vector<float>& b, double* scale) {
    double worst = 0;
    double largest = 0;
    // b must be at least as long as a. Empty input gives 0 for both results.
    for (size_t k = 0; k < a.size(); ++k) {
        worst = std::max(worst, std::fabs(static_cast<double>(a[k]) - b[k]));
        largest = std::max(largest, std::fabs(static_cast<double>(a[k])));
    }
    *scale = largest;
    // The difference is returned undivided, with the largest magnitude beside it, so the table can
    // print both.
    return worst;
}

}  // namespace

int main() {
    std::printf("%zu rows, %zu channels: one categorical block as dense columns or as hot positions\n", kRows,
                kChannels);
    std::printf("%8s | %9s %9s %9s | %9s %9s %9s | %10s %10s\n", "vocab", "dense fw", "bw (s)", "raw MB", "hot fw",
                "bw (s)", "raw MB", "max |dy|", "max |dW|");
    std::vector<size_t> vocabularies{16, 64, 256, 1024, 4096, 16384};
    // Each value appears at least once, so a vocabulary is at most the number of rows.
    if (tavik::bench::smoke()) vocabularies.resize(3);
    for (size_t vocabulary : vocabularies) {
        const tavik::Database db = make_database(vocabulary);
        // The projection has one input per vocabulary value plus one for the numerical column, so
        // 16 values need 17 inputs.
        const tavik::Linear weights(vocabulary + 1, kChannels);
        const Run dense = run(db, SIZE_MAX, weights);
        const Run hot = run(db, 0, weights);
        double y_scale = 0;
        double g_scale = 0;
        const double dy = max_difference(dense.y, hot.y, &y_scale);
        const double dw = max_difference(dense.weight_grad, hot.weight_grad, &g_scale);
        std::printf(
            "%8zu | %9.4f %9.4f %9.1f | %9.4f %9.4f %9.1f | %10.2e %10.2e   (outputs up to %.2f, "
            "gradients up to %.1f)\n",
            vocabulary, dense.forward_seconds, dense.backward_seconds, dense.raw_megabytes, hot.forward_seconds,
            hot.backward_seconds, hot.raw_megabytes, dy, dw, y_scale, g_scale);
    }
    return 0;
}
