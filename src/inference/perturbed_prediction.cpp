// Perturbed-row prediction: the changed row's projection, the rows between it and the target, the target's head output.
#include "inference/perturbed_prediction.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "nn/sage_kernels.hpp"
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

// One row of the table's raw feature matrix, filled as HeteroEncoder::raw_matrix fills it: the
// encoded blocks in column order, one per encoded name, each encoder given just this row's cell.
std::vector<float> raw_row(const HeteroEncoder& encoder, const std::string& name, const Table& table, size_t row) {
    const size_t width = std::max<size_t>(encoder.raw_dim(name), 1);
    std::vector<float> out(width, 0.0f);
    for (const EncodedBlock& block : encoder.encoded_blocks(name, table)) {
        const Column& column = *block.column;
        if (column.values.size() != table.num_rows()) {
            throw std::runtime_error("HeteroEncoder::raw_matrix: column '" + column.name + "' of table '" + name +
                                     "' has " + std::to_string(column.values.size()) + " cells, expected " +
                                     std::to_string(table.num_rows()));
        }
        const Column cell{column.name, column.type, {column.values[row]}};
        const std::vector<float> values = block.encoder->transform(cell);
        std::copy_n(values.data(), block.width, out.data() + block.offset);
    }
    return out;
}

// Whether an edge type carries messages in this layer: the same test as SAGELayer::forward.
bool sends_messages(const SAGELayer& layer, const EdgeType& type, const NodeFeatureMap& input) {
    return layer.lin_neigh.count(type.key()) != 0 && input.count(type.src_type) != 0;
}

std::vector<uint32_t> sorted(const std::unordered_set<uint32_t>& rows) {
    std::vector<uint32_t> out(rows.begin(), rows.end());
    std::sort(out.begin(), out.end());
    return out;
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
    const size_t channels = model.channels();
    const std::vector<EdgeType> edge_types = graph.edge_types();

    // Rows each level above the encoder must supply for the target row: the target, then,
    // level by level downwards, every row plus the sources of the edges into it.
    std::vector<RowSets> need(depth + 1);
    need[depth][target].insert(static_cast<uint32_t>(target_row));
    for (size_t l = depth; l-- > 1;) {
        need[l] = need[l + 1];
        for (const EdgeType& type : edge_types) {
            if (!sends_messages(layers[l], type, cache.levels[l])) continue;
            const auto dst = need[l + 1].find(type.dst_type);
            if (dst == need[l + 1].end()) continue;
            const EdgeAdjacency& a = checked_at(cache.adjacency, type.key(), "predict_perturbed");
            std::unordered_set<uint32_t>& src = need[l][type.src_type];
            for (uint32_t i : dst->second) {
                for (uint32_t p = a.in_offsets[i]; p < a.in_offsets[i + 1]; ++p) src.insert(a.in_src[p]);
            }
        }
    }

    // Level 0: the changed row's encoded features through its table's projection.
    const Table& changed = db.get_table(table);
    const std::vector<float> raw = raw_row(model.encoder(), table, changed, row);
    const Linear& projection = checked_at(model.encoder().projections, table, "predict_perturbed");
    if (raw.size() != projection.in_dim) {
        throw std::runtime_error("HeteroEncoder::transform: table '" + table + "' has " + std::to_string(raw.size()) +
                                 " raw features per row, its projection expects " + std::to_string(projection.in_dim));
    }
    LevelDelta delta(channels);
    const std::vector<uint32_t> changed_row{static_cast<uint32_t>(row)};
    delta.put(table, changed_row, linear_rows(projection, raw.data(), 1, changed_row, changed.num_rows()));

    for (size_t l = 0; l < depth; ++l) {
        const SAGELayer& layer = layers[l];
        const NodeFeatureMap& input = cache.levels[l];
        const bool relu = l + 1 < depth;
        LevelDelta next(channels);
        for (const auto& [type_name, wanted] : need[l + 1]) {
            if (input.count(type_name) == 0) continue;
            // The wanted rows that changed themselves or receive an edge from a changed row,
            // found from the changed rows' side.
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
                const EdgeAdjacency& a = checked_at(cache.adjacency, type.key(), "predict_perturbed");
                for (const auto& entry : *sources) {
                    for (uint32_t p = a.out_offsets[entry.first]; p < a.out_offsets[entry.first + 1]; ++p) {
                        if (wanted.count(a.out_dst[p]) != 0) hit.insert(a.out_dst[p]);
                    }
                }
            }
            if (hit.empty()) continue;
            const std::vector<uint32_t> rows = sorted(hit);

            const size_t count = rows.size();
            const size_t full_rows = checked_at(input, type_name, "predict_perturbed").num_nodes;
            std::vector<float> self_in(count * channels);
            const LevelDelta::Reader own(delta, input, type_name);
            for (size_t r = 0; r < count; ++r) std::copy_n(own.row(rows[r]), channels, self_in.data() + r * channels);
            const std::vector<float> self_out = linear_rows(checked_at(layer.lin_self, type_name, "predict_perturbed"),
                                                            self_in.data(), count, rows, full_rows);

            // As the full pass: the mean of each edge type's sources summed in edge order and scaled
            // by the reciprocal degree, projected, and the projections added in edge-type order.
            std::vector<float> neigh_sum(count * channels, 0.0f);
            std::vector<float> agg(count * channels);
            for (const EdgeType& type : edge_types) {
                if (type.dst_type != type_name || !sends_messages(layer, type, input)) continue;
                const EdgeAdjacency& a = checked_at(cache.adjacency, type.key(), "predict_perturbed");
                const LevelDelta::Reader source(delta, input, type.src_type);
                std::fill(agg.begin(), agg.end(), 0.0f);
                for (size_t r = 0; r < count; ++r) {
                    float* out = agg.data() + r * channels;
                    const uint32_t first = a.in_offsets[rows[r]];
                    const uint32_t last = a.in_offsets[rows[r] + 1];
                    for (uint32_t p = first; p < last; ++p)
                        sage_kernels::vec_add(source.row(a.in_src[p]), out, channels);
                    const auto degree = static_cast<int32_t>(last - first);
                    if (degree != 0) {
                        const float scale = 1.0f / static_cast<float>(degree);
                        for (size_t c = 0; c < channels; ++c) out[c] *= scale;
                    }
                }
                const std::vector<float> projected = linear_rows(
                    checked_at(layer.lin_neigh, type.key(), "predict_perturbed"), agg.data(), count, rows, full_rows);
                sage_kernels::vec_add(projected.data(), neigh_sum.data(), count * channels);
            }
            std::vector<float> pre(count * channels);
            std::vector<float> out(count * channels);
            sage_kernels::add_bias_relu(self_out.data(), neigh_sum.data(),
                                        checked_at(layer.bias, type_name, "predict_perturbed").data.data(), pre.data(),
                                        out.data(), count, channels, relu);
            next.put(type_name, rows, std::move(out));
        }
        delta = std::move(next);
    }

    if (!delta.has(target, static_cast<uint32_t>(target_row))) return cached;
    // The head in evaluation mode, as MLPHead::forward without dropout.
    const std::vector<uint32_t> target_ids{static_cast<uint32_t>(target_row)};
    const float* embedding =
        LevelDelta::Reader(delta, cache.levels[depth], target).row(static_cast<uint32_t>(target_row));
    std::vector<float> hidden = linear_rows(model.head().fc1, embedding, 1, target_ids, target_rows);
    for (float& h : hidden) h = h > 0.0f ? h : 0.0f;
    const std::vector<float> out = linear_rows(model.head().fc2, hidden.data(), 1, target_ids, target_rows);
    return model.prediction_from_output(out.data());
}

}  // namespace tavik
