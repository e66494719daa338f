// row_exact_product: register tiles of rows by outputs over W packed once per call, at the CPU's vector width.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/dense/linear.hpp"

// Each output of a tile is one lane of a vector: its chain of adds over k is the scalar loop's, whatever the
// width, since a lane's multiply and add are the IEEE operations of that loop (no contraction: -ffp-contract=off).
// A build per vector width (x86-64: AVX-512, AVX2 and the portable SSE2) is chosen on first use.
#if defined(__GNUC__) && !defined(__clang__)
#define TAVIK_VECTOR_TILES 1
#if defined(__x86_64__)
#define TAVIK_WIDE_TILES 1
#endif
#endif

namespace tavik {

namespace {

// A tile is Rows rows by Vectors vectors of outputs: 12 accumulators, of 16 vector registers (32 with AVX-512).
// Layers of one vector of outputs or fewer (a head's output) take tiles of one vector and twice the rows.
constexpr size_t kAccumulators = 12;

// The products of Rows rows with one panel (in x Width * Vectors floats): the first `cols` outputs, written at y's
// row stride `out`.
#ifdef TAVIK_VECTOR_TILES
// Width floats, read where floats were written (the panels).
template <size_t Width>
struct VectorOf;
template <>
struct VectorOf<4> {
    typedef float type __attribute__((vector_size(16), may_alias));
};
template <>
struct VectorOf<8> {
    typedef float type __attribute__((vector_size(32), may_alias));
};
template <>
struct VectorOf<16> {
    typedef float type __attribute__((vector_size(64), may_alias));
};

template <size_t Rows, size_t Width, size_t Vectors>
[[gnu::always_inline]] inline void product_tile(const float* __restrict x, size_t in, const float* __restrict panel,
                                                float* __restrict y, size_t out, size_t cols) {
    typedef typename VectorOf<Width>::type Vector;
    constexpr size_t kCols = Width * Vectors;
    Vector acc[Rows][Vectors] = {};  // +0, as the scalar sum starts
    const Vector* p = reinterpret_cast<const Vector*>(panel);
    for (size_t k = 0; k < in; ++k, p += Vectors) {
        Vector wk[Vectors];
#pragma GCC unroll 2
        for (size_t v = 0; v < Vectors; ++v) wk[v] = p[v];
#pragma GCC unroll 12
        for (size_t r = 0; r < Rows; ++r) {
            const float xk = x[r * in + k];
#pragma GCC unroll 2
            for (size_t v = 0; v < Vectors; ++v) acc[r][v] = acc[r][v] + xk * wk[v];
        }
    }
    for (size_t r = 0; r < Rows; ++r) {
        float* yr = y + r * out;
        if (cols == kCols) {
            std::memcpy(yr, acc[r], sizeof(acc[r]));
        } else {
            float lanes[kCols];
            std::memcpy(lanes, acc[r], sizeof(acc[r]));
            std::copy_n(lanes, cols, yr);
        }
    }
}
#else
template <size_t Rows, size_t Width, size_t Vectors>
inline void product_tile(const float* __restrict x, size_t in, const float* __restrict panel, float* __restrict y,
                         size_t out, size_t cols) {
    constexpr size_t kCols = Width * Vectors;
    float acc[Rows][kCols] = {};
    for (size_t k = 0; k < in; ++k) {
        const float* pk = panel + k * kCols;
        for (size_t r = 0; r < Rows; ++r) {
            const float v = x[r * in + k];
            for (size_t j = 0; j < kCols; ++j) acc[r][j] = acc[r][j] + v * pk[j];
        }
    }
    for (size_t r = 0; r < Rows; ++r) std::copy_n(acc[r], cols, y + r * out);
}
#endif

// dst[k * stride + j] = src[j * in + k] for j < 4 and every k: four rows of W into four columns of a panel, four
// by four through registers.
[[gnu::always_inline]] inline void transpose_quads(const float* __restrict src, size_t in, float* __restrict dst,
                                                   size_t stride) {
    size_t k = 0;
#ifdef TAVIK_VECTOR_TILES
    typedef float Quad __attribute__((vector_size(16)));
    typedef int Lanes __attribute__((vector_size(16)));
    for (; k + 4 <= in; k += 4) {
        Quad r[4];
        for (size_t j = 0; j < 4; ++j) std::memcpy(&r[j], src + j * in + k, sizeof(Quad));
        const Quad low01 = __builtin_shuffle(r[0], r[1], Lanes{0, 4, 1, 5});
        const Quad high01 = __builtin_shuffle(r[0], r[1], Lanes{2, 6, 3, 7});
        const Quad low23 = __builtin_shuffle(r[2], r[3], Lanes{0, 4, 1, 5});
        const Quad high23 = __builtin_shuffle(r[2], r[3], Lanes{2, 6, 3, 7});
        const Quad c[4] = {
            __builtin_shuffle(low01, low23, Lanes{0, 1, 4, 5}), __builtin_shuffle(low01, low23, Lanes{2, 3, 6, 7}),
            __builtin_shuffle(high01, high23, Lanes{0, 1, 4, 5}), __builtin_shuffle(high01, high23, Lanes{2, 3, 6, 7})};
        for (size_t i = 0; i < 4; ++i) std::memcpy(dst + (k + i) * stride, &c[i], sizeof(Quad));
    }
#endif
    for (; k < in; ++k) {
        for (size_t j = 0; j < 4; ++j) dst[k * stride + j] = src[j * in + k];
    }
}

// W (out x in) as ceil(out / cols) panels of in x cols floats, k-major, zeros past the last output; in storage
// the thread reuses, aligned to a vector so that no panel load crosses one.
template <size_t Width, size_t Vectors>
[[gnu::always_inline]] inline const float* pack_panels(const float* __restrict w, size_t in, size_t out) {
    constexpr size_t kCols = Width * Vectors;
    thread_local std::vector<float> storage;
    const size_t panels = (out + kCols - 1) / kCols;
    const size_t floats = panels * in * kCols;
    if (storage.size() < floats + Width) storage.resize(floats + Width);
    float* packed = storage.data();
    while (reinterpret_cast<uintptr_t>(packed) % (Width * sizeof(float)) != 0) ++packed;
    for (size_t p = 0; p < panels; ++p) {
        const size_t first = p * kCols;
        const size_t cols = std::min(kCols, out - first);
        float* panel = packed + first * in;
        size_t j = 0;
        for (; j + 4 <= cols; j += 4) transpose_quads(w + (first + j) * in, in, panel + j, kCols);
        for (size_t k = 0; k < in; ++k) {
            float* row = panel + k * kCols;
            for (size_t c = j; c < cols; ++c) row[c] = w[(first + c) * in + k];
            for (size_t c = cols; c < kCols; ++c) row[c] = 0.0f;
        }
    }
    return packed;
}

// Every row through every panel, Rows rows at a time (they stay in the first-level cache from one panel to the
// next), the rows left over in tiles of half as many, and so on down to one.
template <size_t Rows, size_t Width, size_t Vectors>
[[gnu::always_inline]] inline void product_tiles(const float* __restrict x, size_t rows, size_t in,
                                                 const float* __restrict panels, float* __restrict y, size_t out) {
    constexpr size_t kCols = Width * Vectors;
    size_t r = 0;
    for (; r + Rows <= rows; r += Rows) {
        for (size_t first = 0; first < out; first += kCols) {
            product_tile<Rows, Width, Vectors>(x + r * in, in, panels + first * in, y + r * out + first, out,
                                               std::min(kCols, out - first));
        }
    }
    if constexpr (Rows > 1) {
        if (r < rows) product_tiles<Rows / 2, Width, Vectors>(x + r * in, rows - r, in, panels, y + r * out, out);
    }
}

template <size_t Width>
[[gnu::always_inline]] inline void product_at(const float* __restrict x, size_t rows, size_t in,
                                              const float* __restrict w, size_t out, float* __restrict y) {
    if (rows == 0 || out == 0) return;
    if (out <= Width) {
        product_tiles<kAccumulators, Width, 1>(x, rows, in, pack_panels<Width, 1>(w, in, out), y, out);
    } else {
        product_tiles<kAccumulators / 2, Width, 2>(x, rows, in, pack_panels<Width, 2>(w, in, out), y, out);
    }
}

using Product = void (*)(const float*, size_t, size_t, const float*, size_t, float*);

#ifdef TAVIK_WIDE_TILES
__attribute__((target("arch=x86-64-v4"))) void product_512(const float* x, size_t rows, size_t in, const float* w,
                                                           size_t out, float* y) {
    product_at<16>(x, rows, in, w, out, y);
}

__attribute__((target("arch=x86-64-v3"))) void product_256(const float* x, size_t rows, size_t in, const float* w,
                                                           size_t out, float* y) {
    product_at<8>(x, rows, in, w, out, y);
}
#endif

// Four floats a vector: SSE2, NEON, or the scalar loops.
void product_128(const float* x, size_t rows, size_t in, const float* w, size_t out, float* y) {
    product_at<4>(x, rows, in, w, out, y);
}

struct Build {
    size_t width;
    Product product;
};

// The builds this CPU runs, widest first.
const std::vector<Build>& builds() {
    static const std::vector<Build> available = [] {
        std::vector<Build> found;
#ifdef TAVIK_WIDE_TILES
        __builtin_cpu_init();
        if (__builtin_cpu_supports("x86-64-v4")) found.push_back({16, product_512});
        if (__builtin_cpu_supports("x86-64-v3")) found.push_back({8, product_256});
#endif
        found.push_back({4, product_128});
        return found;
    }();
    return available;
}

}  // namespace

void row_exact_product(const float* __restrict x, size_t rows, size_t in, const float* __restrict w, size_t out,
                       float* __restrict y) {
    static const Product widest = builds().front().product;
    widest(x, rows, in, w, out, y);
}

std::vector<size_t> row_exact_product_widths() {
    std::vector<size_t> widths;
    for (const Build& build : builds()) widths.push_back(build.width);
    return widths;
}

void row_exact_product_at_width(size_t width, const float* x, size_t rows, size_t in, const float* w, size_t out,
                                float* y) {
    for (const Build& build : builds()) {
        if (build.width == width) return build.product(x, rows, in, w, out, y);
    }
    throw std::invalid_argument("row_exact_product_at_width: no build of " + std::to_string(width) +
                                " floats a vector on this CPU");
}

}  // namespace tavik
