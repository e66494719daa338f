// Perturbed-row prediction: the changed row's projection, the rows between it and the target, the target's head output.
#include "inference/perturbed_prediction.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "nn/sage/full_pass_rows.hpp"
#include "nn/sage/layer_step.hpp"
#include "nn/sage/sage_kernels.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

using RowSets = std::unordered_map<std::string, std::unordered_set<uint32_t>>;

// New values of some rows of one level; every other row keeps its cached value.
class LevelDelta {
public:
    using Slots = std::unordered_map<uint32_t, size_t>;

    explicit LevelDelta(size_t width) : width_(width) {}

    // Row -> slot of the changed rows of a node type; null when none changed.
    const Slots* slots(const std::string& type) const {
        const auto t = changed_.find(type);
        return t == changed_.end() ? nullptr : &t->second.slots;
    }

    bool has(const std::string& type, uint32_t row) const {
        const Slots* s = slots(type);
        return s != nullptr && s->count(row) != 0;
    }

    void put(const std::string& type, const std::vector<uint32_t>& rows, std::vector<float> values) {
        Changed& changed = changed_[type];
        for (size_t r = 0; r < rows.size(); ++r) changed.slots[rows[r]] = r;
        changed.values = std::move(values);
    }

    // Reads one node type's rows at this level, new or cached, without a lookup by name per row.
    class Reader {
    public:
        Reader(const LevelDelta& delta, const NodeFeatureMap& cached, const std::string& type)
            : width_(delta.width_), cached_(checked_at(cached, type, "LevelDelta::Reader").x.data()) {
            const auto t = delta.changed_.find(type);
            if (t != delta.changed_.end()) {
                slots_ = &t->second.slots;
                values_ = t->second.values.data();
            }
        }
        const float* row(uint32_t i) const {
            if (slots_ != nullptr) {
                const auto slot = slots_->find(i);
                if (slot != slots_->end()) return values_ + slot->second * width_;
            }
            return cached_ + static_cast<size_t>(i) * width_;
        }

    private:
        size_t width_;
        const float* cached_;
        const Slots* slots_ = nullptr;
        const float* values_ = nullptr;
    };

private:
    struct Changed {
        Slots slots;
        std::vector<float> values;
    };
    size_t width_;
    std::unordered_map<std::string, Changed> changed_;
};

// Whether an edge type carries messages in this layer: the same test as SAGELayer::forward.
bool sends_messages(const SAGELayer& layer, const EdgeType& type, const NodeFeatureMap& input) {
    return layer.lin_neigh.count(type.key()) != 0 && input.count(type.src_type) != 0;
}

std::vector<uint32_t> sorted(const std::unordered_set<uint32_t>& rows) {
    std::vector<uint32_t> out(rows.begin(), rows.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Rows each level above the encoder must supply for the target row: the target, then, level by
// level downwards, every row plus the sources of the edges into it.
std::vector<RowSets> needed_rows(const ServingCache& cache, const std::vector<SAGELayer>& layers,
                                 const std::vector<EdgeType>& edge_types, const std::string& target,
                                 size_t target_row) {
    const size_t depth = layers.size();
    std::vector<RowSets> need(depth + 1);
    need[depth][target].insert(static_cast<uint32_t>(target_row));
    for (size_t l = depth; l-- > 1;) {
        need[l] = need[l + 1];
        for (const EdgeType& type : edge_types) {
            if (!sends_messages(layers[l], type, cache.levels[l])) continue;
            const auto dst = need[l + 1].find(type.dst_type);
            if (dst == need[l + 1].end()) continue;
            const EdgeLayout& a = checked_at(cache.adjacency, type.key(), "predict_perturbed");
            std::unordered_set<uint32_t>& src = need[l][type.src_type];
            for (uint32_t i : dst->second) {
                for (uint64_t p = a.dst_offsets[i]; p < a.dst_offsets[i + 1]; ++p) src.insert(a.src_of[p]);
            }
        }
    }
    return need;
}

// The wanted rows of one node type that changed themselves or receive an edge from a changed row,
// found from the changed rows' side, in row order.
std::vector<uint32_t> reached_rows(const ServingCache& cache, const SAGELayer& layer, const NodeFeatureMap& input,
                                   const std::vector<EdgeType>& edge_types, const LevelDelta& delta,
                                   const std::string& type_name, const std::unordered_set<uint32_t>& wanted) {
    std::unordered_set<uint32_t> hit;
    if (const LevelDelta::Slots* own = delta.slots(type_name)) {
        for (const auto& entry : *own) {
            if (wanted.count(entry.first) != 0) hit.insert(entry.first);
        }
    }
    for (const EdgeType& type : edge_types) {
        if (type.dst_type != type_name || !sends_messages(layer, type, input)) continue;
        const LevelDelta::Slots* sources = delta.slots(type.src_type);
        if (sources == nullptr) continue;
        const EdgeLayout& a = checked_at(cache.adjacency, type.key(), "predict_perturbed");
        for (const auto& entry : *sources) {
            for (uint64_t p = a.src_offsets[entry.first]; p < a.src_offsets[entry.first + 1]; ++p) {
                if (wanted.count(a.dst_of[p]) != 0) hit.insert(a.dst_of[p]);
            }
        }
    }
    return sorted(hit);
}

// As the full pass: the sources of each row summed in edge order from +0, times the reciprocal degree.
void delta_means(const EdgeLayout& a, const LevelDelta::Reader& source, const std::vector<uint32_t>& rows,
                 size_t channels, std::vector<float>& agg) {
    agg.assign(rows.size() * channels, 0.0f);
    for (size_t r = 0; r < rows.size(); ++r) {
        float* out = agg.data() + r * channels;
        const uint64_t first = a.dst_offsets[rows[r]];
        const uint64_t last = a.dst_offsets[rows[r] + 1];
        for (uint64_t p = first; p < last; ++p) sage_kernels::vec_add(source.row(a.src_of[p]), out, channels);
        if (last == first) continue;
        const float scale = a.inv_degree[rows[r]];
        for (size_t c = 0; c < channels; ++c) out[c] *= scale;
    }
}

// The new output rows of one node type in one layer: the reached rows through the layer step, each
// product in the full pass's shape.
void perturb_type(const ServingCache& cache, const SAGELayer& layer, const NodeFeatureMap& input,
                  const std::vector<EdgeType>& edge_types, const LevelDelta& delta, const std::string& type_name,
                  const std::vector<uint32_t>& rows, bool relu, LevelDelta& next) {
    const size_t channels = layer.channels;
    const size_t count = rows.size();
    const size_t full_rows = checked_at(input, type_name, "predict_perturbed").num_nodes;
    std::vector<float> self_in(count * channels);
    const LevelDelta::Reader own(delta, input, type_name);
    for (size_t r = 0; r < count; ++r) std::copy_n(own.row(rows[r]), channels, self_in.data() + r * channels);

    SageScratch scratch;
    LayerStep step(layer, type_name, StepRows{count, &rows, full_rows}, scratch);
    for (const EdgeType& type : edge_types) {
        if (type.dst_type != type_name || !sends_messages(layer, type, input)) continue;
        delta_means(checked_at(cache.adjacency, type.key(), "predict_perturbed"),
                    LevelDelta::Reader(delta, input, type.src_type), rows, channels, scratch.agg);
        step.add_message(checked_at(layer.lin_neigh, type.key(), "predict_perturbed"), scratch.agg.data());
    }
    std::vector<float> out(count * channels);
    step.finish(self_in.data(), relu, out.data());
    next.put(type_name, rows, std::move(out));
}

// The target row's prediction from its new embedding, with the head in evaluation mode as
// MLPHead::forward without dropout; none when the change did not reach the target row.
std::optional<float> target_output(const Model& model, const ServingCache& cache, const LevelDelta& delta,
                                   const std::string& target, size_t target_row, size_t target_rows) {
    if (!delta.has(target, static_cast<uint32_t>(target_row))) return std::nullopt;
    const std::vector<uint32_t> target_ids{static_cast<uint32_t>(target_row)};
    const float* embedding =
        LevelDelta::Reader(delta, cache.levels.back(), target).row(static_cast<uint32_t>(target_row));
    std::vector<float> hidden = linear_rows(model.head().fc1, embedding, 1, target_ids, target_rows);
    for (float& h : hidden) h = h > 0.0f ? h : 0.0f;
    const std::vector<float> out = linear_rows(model.head().fc2, hidden.data(), 1, target_ids, target_rows);
    return model.prediction_from_output(out.data());
}

}  // namespace

float predict_perturbed(const Model& model, const ServingCache& cache, const Database& db, const HeteroGraph& graph,
                        const std::string& table, size_t row, size_t target_row) {
    const std::string& target = model.task().target_table;
    const size_t k = cache.output_width;
    const size_t target_rows = k == 0 ? 0 : cache.head_output.size() / k;
    if (target_row >= target_rows) return 0.0f;
    const float cached = model.prediction_from_output(cache.head_output.data() + target_row * k);

    const std::vector<SAGELayer>& layers = model.network().layers;
    const size_t depth = layers.size();
    const std::vector<EdgeType> edge_types = graph.edge_types();
    const std::vector<RowSets> need = needed_rows(cache, layers, edge_types, target, target_row);

    // Level 0: the changed row's encoded features through its table's projection.
    const Table& changed = db.get_table(table);
    const std::vector<float> raw = model.encoder().raw_row(table, changed, row);
    const Linear& projection = checked_at(model.encoder().projections, table, "predict_perturbed");
    if (raw.size() != projection.in_dim) {
        throw std::runtime_error("HeteroEncoder::transform: table '" + table + "' has " + std::to_string(raw.size()) +
                                 " raw features per row, its projection expects " + std::to_string(projection.in_dim));
    }
    LevelDelta delta(model.channels());
    const std::vector<uint32_t> changed_row{static_cast<uint32_t>(row)};
    delta.put(table, changed_row, linear_rows(projection, raw.data(), 1, changed_row, changed.num_rows()));

    for (size_t l = 0; l < depth; ++l) {
        const NodeFeatureMap& input = cache.levels[l];
        LevelDelta next(model.channels());
        for (const auto& [type_name, wanted] : need[l + 1]) {
            if (input.count(type_name) == 0) continue;
            const std::vector<uint32_t> rows =
                reached_rows(cache, layers[l], input, edge_types, delta, type_name, wanted);
            if (!rows.empty())
                perturb_type(cache, layers[l], input, edge_types, delta, type_name, rows, l + 1 < depth, next);
        }
        delta = std::move(next);
    }
    return target_output(model, cache, delta, target, target_row, target_rows).value_or(cached);
}

}  // namespace tavik
