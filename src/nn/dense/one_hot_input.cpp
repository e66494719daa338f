// Forward and weight gradient of a linear layer over dense runs plus one-hot blocks.
#include "nn/dense/one_hot_input.hpp"

#include <cblas.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "nn/dense/bias_grad.hpp"

namespace tavik {

namespace {

// Runs before either pass touches an output or a gradient, so input that fails here leaves y and
// the gradients as they were. The operation name only labels the message.
void check_input(const Linear& layer, const OneHotInput& input, const char* operation) {
    // The BLAS takes its dimensions as int, so the row count must fit before the casts further
    // down.
    if (input.rows > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::runtime_error(std::string(operation) + ": rows " + std::to_string(input.rows) +
                                 " exceeds the matrix size limit of 2147483647");
    }
    size_t covered = 0;
    for (const DenseRun& run : *input.runs) {
        if (run.input_offset + run.length > layer.in_dim || run.dense_offset + run.length > input.dense_width) {
            throw std::invalid_argument(std::string(operation) + ": a dense run lies outside the input");
        }
        covered += run.length;
    }
    for (const OneHotBlock& block : *input.blocks) {
        // Both passes index hot by row, so each block needs exactly one entry per row, with -1
        // where the row has no hot position.
        if (block.offset + block.width > layer.in_dim || block.hot.size() != input.rows) {
            throw std::invalid_argument(std::string(operation) + ": a one-hot block does not fit the input");
        }
        covered += block.width;
    }
    // The widths must add up to the layer's input: runs of 3 and 2 columns plus a block of 4 fit
    // an in_dim of 9.
    if (covered != layer.in_dim) {
        throw std::invalid_argument(std::string(operation) + ": runs and blocks cover " + std::to_string(covered) +
                                    " input columns, expected " + std::to_string(layer.in_dim));
    }
}

}  // namespace

std::vector<float> one_hot_forward(Linear& layer, const OneHotInput& input) {
    std::vector<float> y;
    one_hot_forward_into(layer, input, y);
    return y;
}

void one_hot_forward_into(Linear& layer, const OneHotInput& input, std::vector<float>& y) {
    check_input(layer, input, "one_hot_forward");
    const size_t rows = input.rows;
    const size_t out = layer.out_dim;
    const size_t in = layer.in_dim;
    const float* w = layer.weight.data.data();
    // Decides both how y is prepared and whether a product runs. With blocks alone nothing
    // overwrites y, and reused storage would leak old values into the sums.
    const bool dense_product = rows > 0 && out > 0 && input.dense_width > 0;
    if (dense_product) {
        y.resize(rows * out);  // the product (beta = 0) writes every element
    } else {
        y.assign(rows * out, 0.0f);  // the blocks add onto zero
    }

    if (dense_product) {
        // The dense runs' weight columns side by side, so that one product covers them all.
        const size_t dw = input.dense_width;
        // Packed again on each call, so it follows weight updates. With in 9, dw 4 and a run from
        // input column 5 to dense column 2, output 1 copies w[14] to dense_weight[6]. Dense
        // columns outside the runs keep weight zero.
        std::vector<float> dense_weight(out * dw, 0.0f);
        for (size_t o = 0; o < out; ++o) {
            for (const DenseRun& run : *input.runs) {
                for (size_t k = 0; k < run.length; ++k) {
                    dense_weight[o * dw + run.dense_offset + k] = w[o * in + run.input_offset + k];
                }
            }
        }
        // A row-independent layer runs whole row groups, as Linear::multiply does.
        const auto product = [&](const float* x, size_t n, float* ys) {
            hold_blas_to_calling_thread();
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(out),
                        static_cast<int>(dw), 1.0f, x, static_cast<int>(dw), dense_weight.data(), static_cast<int>(dw),
                        0.0f, ys, static_cast<int>(out));
        };
        // The block and bias additions below use only a row's own values in a fixed order, so the
        // product is the one step where the row count could alter a row's bits.
        if (layer.row_independent) {
            row_exact_product(input.dense, rows, dw, dense_weight.data(), out, y.data());
        } else {
            product(input.dense, rows, y.data());
        }
    }
    for (const OneHotBlock& block : *input.blocks) {
        if (rows == 0 || out == 0 || block.width == 0) continue;
        // The block's weights transposed: a hot position's column becomes one contiguous row.
        // Every element is written here, so the storage is left uninitialised.
        const std::unique_ptr<float[]> column_storage(new float[block.width * out]);
        float* const columns = column_storage.get();
        for (size_t o = 0; o < out; ++o) {
            for (size_t k = 0; k < block.width; ++k) columns[k * out + o] = w[o * in + block.offset + k];
        }
        // A one-hot row times the weights is just the hot column, so an addition replaces the
        // product. With out 3, hot position 2 reads columns[6] to columns[8]; -1 adds nothing.
        for (size_t r = 0; r < rows; ++r) {
            const int32_t hot = block.hot[r];
            if (hot < 0) continue;
            const float* column = columns + static_cast<size_t>(hot) * out;
            float* row = y.data() + r * out;
            for (size_t o = 0; o < out; ++o) row[o] += column[o];
        }
    }
    const float* b = layer.bias.data.data();
    for (size_t r = 0; r < rows; ++r) {
        float* row = y.data() + r * out;
        for (size_t o = 0; o < out; ++o) row[o] += b[o];
    }

    // The recorded view is dense_width wide, not in_dim, and lacks the blocks. The matching
    // backward is therefore one_hot_backward, given the same input again; of what is recorded here
    // it reads only batch_rows.
    layer.cached_input.clear();
    layer.input_view = input.dense;
    layer.batch_rows = rows;
}

void one_hot_backward(Linear& layer, const OneHotInput& input, const std::vector<float>& dy) {
    check_input(layer, input, "one_hot_backward");
    const size_t rows = input.rows;
    const size_t out = layer.out_dim;
    const size_t in = layer.in_dim;
    // Ties the call to the latest forward through its row count, before any gradient changes.
    if (rows != layer.batch_rows || dy.size() != rows * out) {
        throw std::invalid_argument("one_hot_backward: output gradient holds " + std::to_string(dy.size()) +
                                    " floats, expected " + std::to_string(layer.batch_rows * out));
    }
    float* grad = layer.weight.grad.data();
    if (rows > 0 && out > 0) {
        // Each run writes straight into its own columns of the gradient, using in as the row
        // stride, so no packed copy is needed. Beta 1 adds to what earlier calls accumulated.
        for (const DenseRun& run : *input.runs) {
            if (run.length == 0) continue;
            cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(out), static_cast<int>(run.length),
                        static_cast<int>(rows), 1.0f, dy.data(), static_cast<int>(out), input.dense + run.dense_offset,
                        static_cast<int>(input.dense_width), 1.0f, grad + run.input_offset, static_cast<int>(in));
        }
        for (const OneHotBlock& block : *input.blocks) {
            if (block.width == 0) continue;
            // Per hot position, its rows' gradients in row order, then added once.
            std::vector<float> sums(block.width * out, 0.0f);
            // The input is 1 at the hot position and 0 elsewhere, so the weight gradient there is
            // the plain sum of dy over the rows that share it. Rows 0 and 2, both hot at 1 with
            // 0.5 and 0.25 for output 0, leave 0.75 in sums[out].
            for (size_t r = 0; r < rows; ++r) {
                const int32_t hot = block.hot[r];
                if (hot < 0) continue;
                float* sum = sums.data() + static_cast<size_t>(hot) * out;
                const float* g = dy.data() + r * out;
                for (size_t o = 0; o < out; ++o) sum[o] += g[o];
            }
            // Turns the sums from position-major back to the weight's output-major layout.
            for (size_t o = 0; o < out; ++o) {
                for (size_t k = 0; k < block.width; ++k) grad[o * in + block.offset + k] += sums[k * out + o];
            }
        }
    }
    // The forward adds the bias to each row, even one whose hot positions are all -1, so the whole
    // of dy goes in.
    accumulate_bias_grad(dy.data(), rows, out, layer.bias.grad.data());
}

}  // namespace tavik
