// row_exact_product against the plain loop it stands for, bit for bit, at every vector width this CPU runs.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "nn/dense/linear.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

// Values over forty binary orders of magnitude, signed zeros among them: any other order of the adds, or a fused
// multiply-add, rounds differently somewhere.
std::vector<float> spread_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    // With mantissas below 1 in magnitude, the values stay within 2^20, so products stay within
    // 2^40 and no sum in these tests can overflow.
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::vector<float> v(n);
    for (float& x : v) {
        // On average one value in sixteen is +0 and one is -0; the other fourteen are scaled
        // random numbers.
        const unsigned kind = rng() % 16;
        x = kind == 0 ? 0.0f : kind == 1 ? -0.0f : std::ldexp(mantissa(rng), exponent(rng));
    }
    return v;
}

// acc = +0, then acc = acc + x[r][k] * w[o][k] for k = 0, 1, ...: each product rounded, then added.
std::vector<float> reference(const std::vector<float>& x, size_t rows, size_t in, const std::vector<float>& w,
                             size_t out) {
    std::vector<float> y(rows * out);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t o = 0; o < out; ++o) {
            // Starting at +0 decides the sign of zero results: +0 plus -0 is +0, so a row made
            // only of negative-zero products still gives +0.
            float acc = 0.0f;
            for (size_t k = 0; k < in; ++k) acc = acc + x[r * in + k] * w[o * in + k];  // never contracted
            y[r * out + o] = acc;
        }
    }
    return y;
}

// Comparing bit patterns is stricter than comparing floats, where +0 equals -0, and it reports a
// leftover NaN as an ordinary mismatch.
std::vector<uint32_t> bits(const float* v, size_t n) {
    std::vector<uint32_t> b(n);
    std::memcpy(b.data(), v, n * sizeof(float));
    return b;
}

TEST(RowExactProductTest, EveryWidthGivesThePlainLoopsBits) {
    const std::vector<size_t> widths = row_exact_product_widths();
    ASSERT_FALSE(widths.empty());
    EXPECT_EQ(widths.back(), 4u);  // the portable build runs everywhere
    // The sizes include ones that do not fill whole vectors, such as 3 outputs or 13 rows at 4
    // floats a vector, so the handling of remainders is tested as well.
    for (size_t rows : {1, 2, 7, 13, 96, 1300}) {
        for (size_t in : {1, 5, 64, 300}) {
            for (size_t out : {1, 3, 8, 64}) {
                SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(in) + " x " + std::to_string(out));
                const std::vector<float> x = spread_floats(rows * in, static_cast<unsigned>(rows * 7 + in));
                const std::vector<float> w = spread_floats(out * in, static_cast<unsigned>(out * 11 + in));
                const std::vector<uint32_t> expected = bits(reference(x, rows, in, w, out).data(), rows * out);
                // The expected values are all finite, so any element left unwritten or used as a
                // starting value shows up as NaN.
                std::vector<float> y(rows * out, std::nanf(""));
                row_exact_product(x.data(), rows, in, w.data(), out, y.data());
                ASSERT_EQ(bits(y.data(), y.size()), expected) << "the build in use";
                for (size_t width : widths) {
                    // Refilled for each width, since otherwise the right values left by the
                    // previous build would hide an element this one fails to write.
                    std::fill(y.begin(), y.end(), std::nanf(""));
                    row_exact_product_at_width(width, x.data(), rows, in, w.data(), out, y.data());
                    ASSERT_EQ(bits(y.data(), y.size()), expected) << width << " floats a vector";
                }
            }
        }
    }
}

TEST(RowExactProductTest, ARowsBitsDoNotDependOnItsPlaceOrItsCompany) {
    // 97 is prime, so grouping rows by any number from 2 to 96 leaves a remainder and some rows go
    // through the leftover path.
    const size_t rows = 97, in = 64, out = 64;
    const std::vector<float> x = spread_floats(rows * in, 1);
    const std::vector<float> w = spread_floats(out * in, 2);
    for (size_t width : row_exact_product_widths()) {
        SCOPED_TRACE(std::to_string(width) + " floats a vector");
        std::vector<float> batch(rows * out);
        row_exact_product_at_width(width, x.data(), rows, in, w.data(), out, batch.data());
        // Every row alone, and every row after a prefix of `shift` other rows (another place in every tile).
        for (size_t shift : {0, 1, 5, 11}) {
            for (size_t r = 0; r < rows; ++r) {
                // The filler rows change with r, so a row's result is tested against different
                // neighbours. A shift of 0 leaves the row alone in its batch.
                std::vector<float> shifted(spread_floats(shift * in, static_cast<unsigned>(3 + r)));
                shifted.insert(shifted.end(), x.begin() + r * in, x.begin() + (r + 1) * in);
                std::vector<float> y((shift + 1) * out);
                row_exact_product_at_width(width, shifted.data(), shift + 1, in, w.data(), out, y.data());
                // The row under test comes after the filler, so its outputs start at shift * 64,
                // while in the full batch they start at r * 64.
                ASSERT_EQ(bits(y.data() + shift * out, out), bits(batch.data() + r * out, out))
                    << "row " << r << " after " << shift << " rows";
            }
        }
    }
}

TEST(RowExactProductTest, EmptySumsAreZeroAndEmptyProductsWriteNothing) {
    const std::vector<float> x(3, 1.0f);
    std::vector<float> y(6, 7.0f);
    // With no inputs there are no weights to read, so a null pointer is accepted. Each of the 3 *
    // 2 outputs is an empty sum and is still written, replacing the sevens.
    row_exact_product(x.data(), 3, 0, nullptr, 2, y.data());
    EXPECT_EQ(bits(y.data(), 6), std::vector<uint32_t>(6, 0u));  // +0, not -0
    std::fill(y.begin(), y.end(), 7.0f);
    // Zero rows here and zero outputs on the next line: neither product has an element to write,
    // so the sevens must survive both calls.
    row_exact_product(x.data(), 0, 1, x.data(), 2, y.data());
    row_exact_product(x.data(), 3, 1, x.data(), 0, y.data());
    EXPECT_EQ(y, std::vector<float>(6, 7.0f));
    // No build works on 3 floats at a time. The call throws and does not fall back to another
    // width.
    test::expect_throw_message<std::invalid_argument>(
        [&] { row_exact_product_at_width(3, x.data(), 1, 1, x.data(), 1, y.data()); },
        "row_exact_product_at_width: no build of 3 floats a vector on this CPU");
}

}  // namespace
}  // namespace tavik
