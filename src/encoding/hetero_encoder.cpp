// Heterogeneous feature encoder: which columns become features, the cached raw matrices, the projections.
#include "encoding/hetero_encoder.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "encoding/time_proxy.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

bool is_foreign_key(const Table& table, const std::string& column) {
    return std::any_of(table.foreign_keys.begin(), table.foreign_keys.end(),
                       [&](const auto& key) { return key.first == column; });
}

}  // namespace

// The one rule for which columns become features, shared by fitting and fit_frozen. The primary
// key, text, the prediction target and the task's time column stay out; foreign keys do so only
// when exclude_key_columns is set. encoded_blocks does not ask again: a column without an encoder
// simply gets no block.
bool HeteroEncoder::encodes(const Table& table, const Column& column) const {
    if (table.pkey_col && *table.pkey_col == column.name) return false;
    if (column.type == ColumnType::TEXT) return false;
    if (table.name == target_table && column.name == target_column) return false;
    if (table.name == task_time_table && column.name == task_time_column) return false;
    return !(exclude_key_columns && is_foreign_key(table, column.name));
}

// A null keep stands for all rows. The table's projection is not made here, since its width must
// wait for the encoders.
void HeteroEncoder::fit_table(const Table& table) { fit_columns(table, nullptr); }

// An unknown table, or one without features, gives 0. The callers in this code that size a matrix
// or a projection raise that to 1, and they must all do so alike.
size_t HeteroEncoder::raw_dim(const std::string& table) const {
    auto it = column_encoders.find(table);
    if (it == column_encoders.end()) return 0;
    size_t width = 0;
    for (const auto& entry : it->second) width += entry.second.output_dim();
    return width;
}

// Lays out the raw feature row in the order of the table's columns, not of the encoder map. A
// number, a category with 3 values and a timestamp get the offsets 0, 1 and 4 and fill 9 floats.
// The blocks point into the table and the encoder map, so they are valid only while both stay
// unchanged.
std::vector<EncodedBlock> HeteroEncoder::encoded_blocks(const std::string& table_name, const Table& table) const {
    std::vector<EncodedBlock> blocks;
    const auto encoders = column_encoders.find(table_name);
    if (encoders == column_encoders.end()) return blocks;
    // The other exclusions go by name and cover every column of that name alike.
    std::unordered_set<std::string_view> placed;
    size_t offset = 0;
    for (const Column& column : table.columns) {
        const auto found = encoders->second.find(column.name);
        if (found == encoders->second.end() || column.type == ColumnType::TEXT) continue;
        // Only one column per name gets a block, in line with fit_columns, which keeps one encoder
        // per name.
        if (!placed.insert(column.name).second) continue;
        const size_t width = found->second.output_dim();
        // A category column with an empty vocabulary takes no room.
        if (width == 0) continue;
        blocks.push_back({&column, &found->second, offset, width});
        offset += width;
    }
    return blocks;
}

// Builds the full-width raw row of a single table row, without reading or filling raw_cache. Wide
// categories are written out as plain zeros and a one here, unlike in raw_features.
std::vector<float> HeteroEncoder::raw_row(const std::string& name, const Table& table, size_t row) const {
    if (row >= table.num_rows()) {
        throw std::out_of_range("HeteroEncoder::raw_row: row " + std::to_string(row) + " is outside table '" + name +
                                "'");
    }
    const size_t width = std::max<size_t>(raw_dim(name), 1);
    std::vector<float> out(width, 0.0f);
    for (const EncodedBlock& block : encoded_blocks(name, table)) {
        const Column& column = *block.column;
        // num_rows looks at the first column only, so another column may be shorter and must be
        // checked before its cell is read.
        if (column.values.size() != table.num_rows()) {
            throw std::runtime_error("HeteroEncoder::raw_matrix: column '" + column.name + "' of table '" + name +
                                     "' has " + std::to_string(column.values.size()) + " cells, expected " +
                                     std::to_string(table.num_rows()));
        }
        // A column of just this cell goes through the same transform as a full one, so the values
        // match those of the whole table.
        const Column cell{column.name, column.type, {column.values[row]}};
        const std::vector<float> values = block.encoder->transform(cell);
        std::copy_n(values.data(), block.width, out.data() + block.offset);
    }
    return out;
}

// Fits on every row of every table. The projections come last because their input widths follow
// from the fitted encoders.
void HeteroEncoder::fit(const Database& db) {
    for (const auto& entry : db.tables) fit_table(entry.second);
    make_projections(db);
}

void HeteroEncoder::make_projections(const Database& db) {
    // Projections draw their weights from the shared generator in table iteration order.
    for (const auto& entry : db.tables) {
        // A table without features still gets a projection with one input, which raw_features
        // feeds with zeros.
        const size_t width = std::max<size_t>(raw_dim(entry.first), 1);
        Linear projection(width, channels);
        // emplace leaves a projection that already exists under this name as it is, although a new
        // Linear has been constructed.
        projections.emplace(entry.first, std::move(projection));
    }
    fitted = true;
}

namespace {

// The inverse of capture_encoder_state for one column: the position in the vocabulary list becomes
// the one-hot position.
ColumnEncoder restored_encoder(const ColumnEncoderState& entry) {
    ColumnEncoder encoder(entry.type);
    if (encoder.numerical) {
        encoder.numerical->mean = entry.mean;
        encoder.numerical->std = entry.std;
        encoder.numerical->low = entry.low;
        encoder.numerical->high = entry.high;
        encoder.numerical->fitted = true;
    }
    if (encoder.categorical) {
        for (size_t i = 0; i < entry.vocabulary.size(); ++i) {
            // emplace refuses a string that is already there. Letting [a, b, a] through would
            // leave a vocabulary of 2 for a list of 3, and a width that no longer matches the
            // trained weights.
            if (!encoder.categorical->vocab.emplace(entry.vocabulary[i], i).second) {
                throw std::invalid_argument("HeteroEncoder::fit_frozen: table '" + entry.table + "', column '" +
                                            entry.column + "': the vocabulary repeats '" + entry.vocabulary[i] + "'");
            }
        }
    }
    if (encoder.timestamp) {
        encoder.timestamp->year_mean = entry.year_mean;
        encoder.timestamp->year_std = entry.year_std;
        encoder.timestamp->held = entry.held;
        encoder.timestamp->fitted = true;
    }
    return encoder;
}

// False for a column without rows as well as for one of nulls alone.
bool has_value(const Column& column) {
    for (size_t r = 0; r < column.values.size(); ++r) {
        if (!column.is_null(r)) return true;
    }
    return false;
}

// The rows of a column that `keep` marks, as a column of their own.
Column visible_part(const Column& column, const std::vector<uint8_t>& keep) {
    Column part;
    part.name = column.name;
    part.type = column.type;
    // Rows past the end of keep count as hidden.
    for (size_t r = 0; r < column.values.size() && r < keep.size(); ++r) {
        if (keep[r]) part.values.push_back(column.values[r]);
    }
    return part;
}

}  // namespace

// Finds the column that dates a table's rows. For the task table the task's own time column takes
// precedence over time_col. The result points into the table and is null when no column is named
// or the named one does not exist.
const Column* HeteroEncoder::row_times(const Table& table) const {
    const std::string name =
        table.name == task_time_table && !task_time_column.empty() ? task_time_column : table.time_col.value_or("");
    if (name.empty()) return nullptr;
    const auto found = std::find_if(table.columns.begin(), table.columns.end(),
                                    [&](const Column& column) { return column.name == name; });
    return found == table.columns.end() ? nullptr : &*found;
}

// Fits one table's encoders on the rows that keep marks, or on all rows when it is null. Each
// column is fitted first and then, if needed, neutralised by pinning its encoder to a constant. A
// neutralised column keeps its width, so the layout of the raw row stays the same.
void HeteroEncoder::fit_columns(const Table& table, const std::vector<uint8_t>* keep) {
    std::unordered_map<std::string, ColumnEncoder>& encoders = column_encoders[table.name];
    const Column* times = hold_time_proxies ? row_times(table) : nullptr;
    for (const Column& column : table.columns) {
        if (!encodes(table, column)) continue;
        ColumnEncoder encoder(column.type);
        const Column part = keep == nullptr ? Column{} : visible_part(column, *keep);
        // With all rows visible the column is used in place, without a copy.
        const Column& fitted_on = keep == nullptr ? column : part;
        encoder.fit(fitted_on, clip_numeric);
        // Without a visible value the statistics are just defaults, so later values would enter on
        // an arbitrary scale. Category columns need no such step: their vocabulary is empty and
        // their width 0.
        if (hold_unseen && (encoder.numerical || encoder.timestamp) && !has_value(fitted_on)) {
            if (encoder.numerical) {
                // The mean is 0 here for lack of values, so a later cell of 5000 encodes as 0
                // instead of 5000.
                encoder.numerical->low = encoder.numerical->mean;
                encoder.numerical->high = encoder.numerical->mean;
            } else {
                encoder.timestamp->held = true;
            }
            // Tested before the encoder is stored, so a repeated column name is reported once.
            if (encoders.count(column.name) == 0) unseen_columns.push_back(table.name + "." + column.name);
        } else if (encoder.numerical && times != nullptr && is_time_proxy(column, *times, keep)) {
            // Unlike above, the mean was learnt from real values; pinning both bounds to it makes
            // every number encode as 0, the same as a null.
            encoder.numerical->low = encoder.numerical->mean;
            encoder.numerical->high = encoder.numerical->mean;
            held_columns.push_back(table.name + "." + column.name);
        }
        // A later column of an already encoded name is fitted but not kept.
        encoders.try_emplace(column.name, std::move(encoder));
    }
}

// Takes the encoders from a saved state instead of fitting them. Both sides have to match: each
// column that encodes accepts needs a saved entry of the same type, and each saved entry needs a
// column in the database. Only then does the raw row have the width that the trained projections
// expect.
void HeteroEncoder::fit_frozen(const Database& db, const EncoderState& state) {
    // Holds pointers into state.columns, which outlives this call.
    std::unordered_map<std::string, std::unordered_map<std::string, const ColumnEncoderState*>> saved;
    for (const ColumnEncoderState& entry : state.columns) saved[entry.table][entry.column] = &entry;
    size_t used = 0;
    for (const auto& [name, table] : db.tables) {
        std::unordered_map<std::string, ColumnEncoder>& encoders = column_encoders[name];
        for (const Column& column : table.columns) {
            // The second test skips a repeated column name, which would otherwise be counted twice
            // in used.
            if (!encodes(table, column) || encoders.count(column.name) != 0) continue;
            const auto table_entries = saved.find(name);
            // For a column without an entry, operator[] inserts a null pointer, which reads as not
            // found just as a missing table does.
            const auto found = table_entries == saved.end() ? nullptr : table_entries->second[column.name];
            const std::string where = "HeteroEncoder::fit_frozen: table '" + name + "', column '" + column.name + "'";
            if (found == nullptr)
                throw std::invalid_argument(where + " was not a feature of the model's training data");
            if (found->type != column.type) {
                throw std::invalid_argument(where + " is " + column_type_word(column.type) +
                                            "; the model was trained with it " + column_type_word(found->type));
            }
            encoders.emplace(column.name, restored_encoder(*found));
            ++used;
        }
    }
    // Equal counts mean that every saved entry found its column. With 5 saved and 4 used, the loop
    // looks for the entry that has no encoder, to name it in the error.
    if (used != state.columns.size()) {
        for (const ColumnEncoderState& entry : state.columns) {
            const auto it = column_encoders.find(entry.table);
            if (it == column_encoders.end() || it->second.count(entry.column) == 0) {
                throw std::invalid_argument("HeteroEncoder::fit_frozen: the model was trained with table '" +
                                            entry.table + "', column '" + entry.column +
                                            "' as a feature, which the database lacks");
            }
        }
    }
    make_projections(db);
}

// Learns the statistics from the visible rows only, so that hidden rows have no influence on how
// values are scaled or which categories exist. transform still encodes every row.
void HeteroEncoder::fit_visible(const Database& db, const VisibleRows& visible) {
    for (const auto& [name, table] : db.tables) {
        const auto keep = visible.find(name);
        fit_columns(table, keep == visible.end() ? nullptr : &keep->second);
    }
    make_projections(db);
}

// Must use the same test as is_one_hot in raw_features. A category exactly as wide as
// one_hot_dense_limit stays dense.
bool HeteroEncoder::has_one_hot_blocks(const std::string& table) const {
    auto it = column_encoders.find(table);
    if (it == column_encoders.end()) return false;
    for (const auto& entry : it->second) {
        const ColumnEncoder& encoder = entry.second;
        if (encoder.type == ColumnType::CATEGORICAL && encoder.output_dim() > one_hot_dense_limit) return true;
    }
    return false;
}

// Where a table has one-hot blocks, this matrix holds the dense columns only, dense_width floats
// per row.
const std::vector<float>& HeteroEncoder::raw_matrix(const std::string& table_name, const Table& table) {
    return raw_features(table_name, table).matrix;
}

namespace {

// A view without copies: it is valid only as long as the cached entry is neither rebuilt nor
// erased.
OneHotInput one_hot_input(const RawFeatures& raw) {
    return OneHotInput{raw.matrix.data(), raw.rows, raw.dense_width, &raw.runs, &raw.blocks};
}

}  // namespace

// Builds a table's raw features once and serves them from raw_cache afterwards. Wide category
// columns are kept as one position per row in blocks; all others go into one dense matrix, and
// runs tells where its columns sit in the full row. The cache test compares row count and width,
// not cells, so code that edits cells in place has to see to the entry itself.
const RawFeatures& HeteroEncoder::raw_features(const std::string& table_name, const Table& table) {
    const size_t rows = table.num_rows();
    const size_t width = std::max<size_t>(raw_dim(table_name), 1);
    RawFeatures& entry = raw_cache[table_name];
    if (entry.rows == rows && entry.width == width && (!entry.matrix.empty() || !entry.blocks.empty())) return entry;

    entry.rows = rows;
    entry.width = width;
    entry.dense_width = width;
    entry.runs.clear();
    entry.blocks.clear();
    entry.matrix.clear();
    auto encoders = column_encoders.find(table_name);
    // The width is 1 in this case, a single column of zeros.
    if (encoders == column_encoders.end()) {
        entry.matrix.assign(rows * width, 0.0f);
        return entry;
    }
    try {
        const std::vector<EncodedBlock> plan = encoded_blocks(table_name, table);
        const auto is_one_hot = [this](const EncodedBlock& p) {
            return p.encoder->type == ColumnType::CATEGORICAL && p.width > one_hot_dense_limit;
        };
        size_t one_hot_width = 0;
        for (const EncodedBlock& p : plan) {
            if (is_one_hot(p)) one_hot_width += p.width;
        }
        // Every column outside the one-hot blocks is dense, in order (trailing zero columns included).
        entry.dense_width = width - one_hot_width;
        // Each run is a start in the full row, a start in the dense row and a length. Take widths
        // 1, 12 and 5 with the 12 as one-hot: the full width is 18, the dense width 6, and the
        // runs are {0, 0, 1} and {13, 1, 5}.
        if (one_hot_width > 0) {
            size_t cursor = 0;
            size_t dense = 0;
            for (const EncodedBlock& p : plan) {
                if (!is_one_hot(p)) continue;
                if (p.offset > cursor) entry.runs.push_back({cursor, dense, p.offset - cursor});
                dense += p.offset - cursor;
                cursor = p.offset + p.width;
            }
            if (width > cursor) entry.runs.push_back({cursor, dense, width - cursor});
        }
        entry.matrix.assign(rows * entry.dense_width, 0.0f);
        size_t one_hot_before = 0;
        for (const EncodedBlock& p : plan) {
            const auto size_error = [&] {
                return std::runtime_error("HeteroEncoder::raw_matrix: column '" + p.column->name + "' of table '" +
                                          table_name + "' has " + std::to_string(p.column->values.size()) +
                                          " cells, expected " + std::to_string(rows));
            };
            if (is_one_hot(p)) {
                // The hot positions count from the start of the block, not of the full row.
                OneHotBlock block{p.offset, p.width, p.encoder->categorical->hot_positions(*p.column)};
                if (block.hot.size() != rows) throw size_error();
                entry.blocks.push_back(std::move(block));
                one_hot_before += p.width;
                continue;
            }
            const std::vector<float> values = p.encoder->transform(*p.column);
            if (values.size() != rows * p.width) throw size_error();
            // Drops the one-hot widths to the left from the offset: in the example above, the last
            // column moves from 13 to 1.
            const size_t at = p.offset - one_hot_before;
            // Copied row by row, because the encoder's rows are p.width floats wide and the matrix
            // rows dense_width.
            for (size_t r = 0; r < rows; ++r) {
                std::copy_n(values.data() + r * p.width, p.width, entry.matrix.data() + r * entry.dense_width + at);
            }
        }
    } catch (...) {
        // Never leave a half-built matrix behind as if it were current.
        raw_cache.erase(table_name);
        // The erase has destroyed what entry refers to, so nothing may use it from here on.
        throw;
    }
    return entry;
}

namespace {

// The projection reads rows x in_dim floats straight from the cache.
bool projection_fits(const RawFeatures& raw, const Linear& projection, size_t rows) {
    // Without blocks the matrix has the full width, so its size settles the question. With blocks
    // it holds only the dense part, so the full width is compared separately: 10 rows of width 18
    // with 6 dense columns make 60 floats, not 180.
    return raw.blocks.empty() ? raw.matrix.size() == rows * projection.in_dim
                              : raw.width == projection.in_dim && raw.matrix.size() == rows * raw.dense_width;
}

}  // namespace

// Fills the raw cache for every table and reports a missing or ill-fitting projection as false,
// where transform_into would throw. Errors from building the features still come through as
// exceptions.
bool HeteroEncoder::prepare(const Database& db) {
    for (const auto& [name, table] : db.tables) {
        const RawFeatures& raw = raw_features(name, table);
        const auto projection = projections.find(name);
        if (projection == projections.end() || !projection_fits(raw, projection->second, table.num_rows())) {
            return false;
        }
    }
    return true;
}

std::unordered_map<std::string, NodeFeatures> HeteroEncoder::transform(const Database& db) {
    std::unordered_map<std::string, NodeFeatures> out;
    transform_into(db, out);
    return out;
}

// Projects each table's raw features to channels floats per row, reusing the buffers in out from
// pass to pass. backward relies on what this pass leaves in the projections and in raw_cache.
void HeteroEncoder::transform_into(const Database& db, std::unordered_map<std::string, NodeFeatures>& out) {
    // Entries are reused only for the same tables; otherwise the map starts afresh, so that its
    // iteration order is that of a new map filled in table order.
    bool same_tables = out.size() == db.tables.size();
    // Equal sizes and every table present together mean that the two sets of names are the same.
    for (const auto& entry : db.tables) same_tables = same_tables && out.count(entry.first) != 0;
    if (!same_tables) out = std::unordered_map<std::string, NodeFeatures>();
    for (const auto& [name, table] : db.tables) {
        const size_t rows = table.num_rows();
        const RawFeatures& raw = raw_features(name, table);
        Linear& projection = checked_at(projections, name, "HeteroEncoder::transform_into");
        // The forward pass reads through a bare pointer, so a mismatch has to be caught before it.
        if (!projection_fits(raw, projection, rows)) {
            throw std::runtime_error("HeteroEncoder::transform: table '" + name + "' has " + std::to_string(raw.width) +
                                     " raw features per row, its projection expects " +
                                     std::to_string(projection.in_dim));
        }
        NodeFeatures& features = out[name];
        // Written into the storage of the previous pass.
        if (!raw.blocks.empty()) {
            one_hot_forward_into(projection, one_hot_input(raw), features.x);
        } else {
            projection.forward_view_into(raw.matrix.data(), rows, features.x);
        }
        features.node_type = name;
        features.num_nodes = rows;
        features.dim = channels;
    }
}

// Passes each table's output gradient to its projection. It has to follow a transform whose cached
// features are still in place; tables without a gradient are skipped.
void HeteroEncoder::backward(const std::unordered_map<std::string, std::vector<float>>& grads) {
    for (auto& [name, projection] : projections) {
        auto grad = grads.find(name);
        if (grad == grads.end()) continue;
        // The projection kept a pointer into the cached matrix; once the entry is
        // gone or rebuilt that pointer must not be read.
        auto cached = raw_cache.find(name);
        // Compares presence, address and row count with what the projection saw last. With
        // batch_rows at 0 there is no input to read, so the check is skipped.
        if (projection.batch_rows > 0 &&
            (cached == raw_cache.end() || projection.input_view != cached->second.matrix.data() ||
             projection.batch_rows != cached->second.rows)) {
            throw std::runtime_error("HeteroEncoder::backward: table '" + name +
                                     "' has no features from the latest transform");
        }
        // Takes the same branch as transform_into did, so the gradient goes through the same form
        // of the input as the forward pass.
        if (cached != raw_cache.end() && !cached->second.blocks.empty()) {
            one_hot_backward(projection, one_hot_input(cached->second), grad->second);
        } else {
            projection.backward(grad->second, false);
        }
    }
}

std::vector<Parameter*> HeteroEncoder::parameters() { return parameter_pointers(named_parameters()); }

// The order is that in which projections iterates, and parameters follows it too. The entries
// refer to parameters inside the projections, so they must not outlive them.
std::vector<NamedParameter> HeteroEncoder::named_parameters() {
    std::vector<NamedParameter> named;
    named.reserve(2 * projections.size());
    for (auto& [table, projection] : projections) projection.name_parameters("encoder.projection." + table, named);
    return named;
}

}  // namespace tavik
