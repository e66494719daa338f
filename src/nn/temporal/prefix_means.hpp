// Means over the visible prefixes of time-sorted neighbour lists, for the slots of one destination type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "nn/sage/sage_kernels.hpp"
#include "nn/temporal/temporal_graph.hpp"
#include "nn/temporal/temporal_slots.hpp"

namespace tavik {

// Running sums of every destination's time-sorted source rows, kept every `stride` positions: checkpoint q
// of a destination is the sum of its first q * stride rows (q >= 1), summed in list order from +0 as
// prefix_means sums them. A prefix then starts from its last checkpoint and ends with the same bits, at a
// cost below `stride` rows: for source rows that stay the same from pass to pass.
struct PrefixSums {
    size_t width = 0;
    size_t stride = 0;
    std::vector<uint64_t> first;  // per destination (num_dst + 1): the index of its first checkpoint
    std::vector<float> rows;      // checkpoints x width
    std::vector<float> labels;    // checkpoints x 2, when built with labels
};

template <class RowAt>
PrefixSums prefix_sums(const TemporalAdjacency& adj, size_t width, RowAt row_at, const std::vector<float>* labels,
                       size_t stride) {
    PrefixSums sums;
    sums.width = width;
    sums.stride = stride;
    const size_t num_dst = adj.offsets.empty() ? 0 : adj.offsets.size() - 1;
    sums.first.assign(num_dst + 1, 0);
    for (size_t d = 0; d < num_dst; ++d)
        sums.first[d + 1] = sums.first[d] + (adj.offsets[d + 1] - adj.offsets[d]) / stride;
    sums.rows.resize(static_cast<size_t>(sums.first[num_dst]) * width);
    if (labels) sums.labels.resize(static_cast<size_t>(sums.first[num_dst]) * 2);
    std::vector<float> acc(width);
    for (size_t d = 0; d < num_dst; ++d) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        float label_acc[2] = {0.0f, 0.0f};
        size_t q = static_cast<size_t>(sums.first[d]);
        for (uint64_t e = adj.offsets[d]; e < adj.offsets[d + 1]; ++e) {
            sage_kernels::vec_add(row_at(static_cast<size_t>(e)), acc.data(), width);
            if (labels) {
                const size_t u = static_cast<size_t>(adj.src[e]);
                label_acc[0] += (*labels)[u * 2];
                label_acc[1] += (*labels)[u * 2 + 1];
            }
            if ((e - adj.offsets[d] + 1) % stride != 0) continue;
            std::copy(acc.begin(), acc.end(), sums.rows.begin() + static_cast<std::ptrdiff_t>(q * width));
            if (labels) std::copy_n(label_acc, 2, sums.labels.begin() + static_cast<std::ptrdiff_t>(q * 2));
            ++q;
        }
    }
    return sums;
}

// prefix_means over rows whose running sums `sums` holds (built from the same rows and labels): the same
// counts and the same bits, each prefix summed on from its last checkpoint.
template <class RowAt>
void prefix_means(const TemporalAdjacency& adj, const PrefixSums& sums, const SlotSet& slots, bool strict, RowAt row_at,
                  const std::vector<float>* labels, float* means, int32_t* counts, float* label_means,
                  std::vector<float>& acc, int64_t label_delay = 0) {
    const size_t width = sums.width;
    const size_t stride = sums.stride;
    int64_t run_row = -1;
    int32_t run_k = 0;
    float label_acc[2] = {0.0f, 0.0f};
    // With a label delay the known labels are a shorter prefix, summed by a running sum of their own.
    const std::vector<float>* run_labels = label_delay > 0 ? nullptr : labels;
    int64_t known_row = -1;
    int32_t known_k = 0;
    acc.resize(width);
    for (size_t i = 0; i < slots.size(); ++i) {
        const int64_t v = slots.row[i];
        const int32_t k = visible_prefix(adj, v, slots.time[i], strict);
        const size_t q = static_cast<size_t>(k) / stride;
        // The running sum goes on while it is no further from k than the last checkpoint is.
        if (v != run_row || k < run_k || static_cast<size_t>(run_k) / stride != q) {
            run_row = v;
            run_k = static_cast<int32_t>(q * stride);
            if (q == 0) {
                std::fill(acc.begin(), acc.end(), 0.0f);
                if (run_labels) label_acc[0] = label_acc[1] = 0.0f;
            } else {
                const size_t at = static_cast<size_t>(sums.first[static_cast<size_t>(v)]) + q - 1;
                std::copy_n(sums.rows.begin() + static_cast<std::ptrdiff_t>(at * width), width, acc.begin());
                if (run_labels) std::copy_n(sums.labels.begin() + static_cast<std::ptrdiff_t>(at * 2), 2, label_acc);
            }
        }
        const uint64_t base = adj.offsets[static_cast<size_t>(v)];
        for (; run_k < k; ++run_k) {
            const size_t e = static_cast<size_t>(base) + static_cast<size_t>(run_k);
            sage_kernels::vec_add(row_at(e), acc.data(), width);
            if (run_labels) {
                const size_t u = static_cast<size_t>(adj.src[e]);
                label_acc[0] += (*labels)[u * 2];
                label_acc[1] += (*labels)[u * 2 + 1];
            }
        }
        if (labels && !run_labels) {
            // The same checkpoints and the same order as the rows' sums: the bits depend on the prefix only.
            const int32_t known = known_label_prefix(adj, v, k, slots.time[i], label_delay);
            const size_t kq = static_cast<size_t>(known) / stride;
            if (v != known_row || known < known_k || static_cast<size_t>(known_k) / stride != kq) {
                known_row = v;
                known_k = static_cast<int32_t>(kq * stride);
                if (kq == 0) {
                    label_acc[0] = label_acc[1] = 0.0f;
                } else {
                    const size_t at = static_cast<size_t>(sums.first[static_cast<size_t>(v)]) + kq - 1;
                    std::copy_n(sums.labels.begin() + static_cast<std::ptrdiff_t>(at * 2), 2, label_acc);
                }
            }
            for (; known_k < known; ++known_k) {
                const size_t u = static_cast<size_t>(adj.src[static_cast<size_t>(base) + static_cast<size_t>(known_k)]);
                label_acc[0] += (*labels)[u * 2];
                label_acc[1] += (*labels)[u * 2 + 1];
            }
        }
        counts[i] = k;
        float* mean = means + i * width;
        if (k == 0) {
            std::fill_n(mean, width, 0.0f);
            continue;
        }
        const float kf = static_cast<float>(k);
        for (size_t j = 0; j < width; ++j) mean[j] = acc[j] / kf;
        if (labels) {
            label_means[i * 2] = label_acc[0] / kf;
            label_means[i * 2 + 1] = label_acc[1] / kf;
        }
    }
}

// For each slot i of `slots` (sorted by row, then time): counts[i] = its visible prefix k, means row
// i = the mean of the k source rows of `width` floats that row_at(edge position) returns (zeros when
// k = 0), and with labels (row-major pairs per source row) label_means row i = the mean of their
// pairs. Consecutive slots of one row at non-decreasing cut-offs share one running sum; a prefix is
// always summed in list order, so the bits do not depend on which slots are asked for.
template <class RowAt>
void prefix_means(const TemporalAdjacency& adj, const SlotSet& slots, bool strict, size_t width, RowAt row_at,
                  const std::vector<float>* labels, float* means, int32_t* counts, float* label_means,
                  std::vector<float>& acc, int64_t label_delay = 0) {
    // No checkpoints: every prefix is summed from +0.
    PrefixSums none;
    none.width = width;
    none.stride = std::numeric_limits<size_t>::max();
    prefix_means(adj, none, slots, strict, row_at, labels, means, counts, label_means, acc, label_delay);
}

// Which of a row's visible neighbours are its latest: at most `neighbors` of them (0: any number) and
// none older than `seconds` before the time it is seen (0: any age). Off when both are 0.
struct RecentWindow {
    size_t neighbors = 0;
    int64_t seconds = 0;
    bool on() const { return neighbors > 0 || seconds > 0; }
};

// How many of the `count` visible neighbours of row `dst`, seen at time t, the window holds: a suffix of
// its time-sorted list. A row seen at no known time (kNoTime) is not limited by age.
inline int32_t recent_window(const TemporalAdjacency& adj, int64_t dst, int32_t count, int64_t t,
                             const RecentWindow& window) {
    int32_t m = count;
    if (window.neighbors > 0 && static_cast<size_t>(m) > window.neighbors) m = static_cast<int32_t>(window.neighbors);
    if (window.seconds > 0 && t != kNoTime && t >= INT64_MIN + window.seconds) {
        const auto begin = adj.src_time.begin() + static_cast<std::ptrdiff_t>(adj.offsets[static_cast<size_t>(dst)]);
        // The sources with time > t - seconds.
        const auto young = std::upper_bound(begin, begin + count, t - window.seconds);
        m = std::min(m, static_cast<int32_t>(begin + count - young));
    }
    return m;
}

// For each slot i with counts[i] = k visible neighbours (as prefix_means counts them): recent_counts[i] =
// m, the window's share of them; means row i = their mean, summed in list order from +0 (zeros when
// m = 0), and with labels label_means row i = the mean of their (label, indicator) pairs, a label not yet known
// (label_delay) counting as (0, 0).
template <class RowAt>
void recent_means(const TemporalAdjacency& adj, const SlotSet& slots, const RecentWindow& window, size_t width,
                  RowAt row_at, const int32_t* counts, int32_t* recent_counts, float* means,
                  const std::vector<float>* labels = nullptr, float* label_means = nullptr, int64_t label_delay = 0) {
    for (size_t i = 0; i < slots.size(); ++i) {
        float* mean = means + i * width;
        std::fill_n(mean, width, 0.0f);
        float label_acc[2] = {0.0f, 0.0f};
        const int32_t k = counts[i];
        const int32_t m = recent_window(adj, slots.row[i], k, slots.time[i], window);
        recent_counts[i] = m;
        const int64_t first = static_cast<int64_t>(adj.offsets[static_cast<size_t>(slots.row[i])]) + (k - m);
        const int64_t known_end =
            first - (k - m) + (labels ? known_label_prefix(adj, slots.row[i], k, slots.time[i], label_delay) : 0);
        for (int64_t e = first; e < first + m; ++e) {
            const size_t u = static_cast<size_t>(e);
            sage_kernels::vec_add(row_at(u), mean, width);
            if (labels && e < known_end) {
                const size_t src = static_cast<size_t>(adj.src[u]);
                label_acc[0] += (*labels)[src * 2];
                label_acc[1] += (*labels)[src * 2 + 1];
            }
        }
        const float mf = m == 0 ? 1.0f : static_cast<float>(m);
        if (m != 0) {
            for (size_t j = 0; j < width; ++j) mean[j] = mean[j] / mf;
        }
        if (labels) {
            label_means[i * 2] = label_acc[0] / mf;
            label_means[i * 2 + 1] = label_acc[1] / mf;
        }
    }
}

}  // namespace tavik
