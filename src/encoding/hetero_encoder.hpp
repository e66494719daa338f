// Per-table feature encoder: column encoders, cached raw matrices and a trained projection per table.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/database.hpp"
#include "encoding/column_encoder.hpp"
#include "encoding/encoder_state.hpp"
#include "nn/dense/linear.hpp"
#include "nn/dense/node_features.hpp"
#include "nn/dense/one_hot_input.hpp"

namespace tavik {

// Categorical blocks up to this width are dense columns of the raw matrix; wider ones are kept
// as one hot position per row, so that they cost rows plus vocabulary x channels, not
// rows x vocabulary. Below it the projection is the one sgemm over the full matrix.
inline constexpr size_t kOneHotDenseLimit = 256;

// One table's concatenated column features, rows x width, row-major. When `blocks` is not
// empty, `matrix` holds only the columns outside them (rows x dense_width, placed by `runs`).
struct RawFeatures {
    std::vector<float> matrix;
    size_t rows = 0;
    size_t width = 0;
    size_t dense_width = 0;
    std::vector<DenseRun> runs;
    std::vector<OneHotBlock> blocks;
};

// Where one encoded column's block sits in its table's raw feature row.
struct EncodedBlock {
    const Column* column;
    const ColumnEncoder* encoder;
    size_t offset;
    size_t width;
};

// The maps are std::unordered_map keyed by std::string: its hash carries no
// per-process seed, so the same insertions give the same iteration order in
// every process, which the parameter order (and the weights file) relies on.
struct HeteroEncoder {
    size_t channels = 0;
    std::unordered_map<std::string, std::unordered_map<std::string, ColumnEncoder>> column_encoders;
    std::unordered_map<std::string, Linear> projections;
    bool fitted = false;
    std::string target_table;
    std::string target_column;
    std::string task_time_table;
    std::string task_time_column;
    // Primary- and foreign-key columns (declared or detected) only link rows: an id standardised
    // as a quantity, or one-hot per entity, cannot generalise.
    bool exclude_key_columns = false;
    // Numerical cells are held within the range of the values their encoder was fitted on.
    bool clip_numeric = false;
    // A numerical column that follows its table's row times (is_time_proxy on the rows fitted on) is held
    // at its mean, which encodes as 0 for every row.
    bool hold_time_proxies = false;
    // "table.column" of every column fit held, in fitting order.
    std::vector<std::string> held_columns;
    // A numerical or timestamp column without a value in the rows it is fitted on encodes every cell as a
    // null: its weights never learnt from a value, so a later one would reach them raw.
    bool hold_unseen = false;
    // "table.column" of every column held for that reason, in fitting order.
    std::vector<std::string> unseen_columns;
    std::unordered_map<std::string, RawFeatures> raw_cache;
    size_t one_hot_dense_limit = kOneHotDenseLimit;

    explicit HeteroEncoder(size_t projection_channels) : channels(projection_channels) {}

    void fit(const Database& db);
    void fit_table(const Table& table);
    // fit, with the column encoders taken from what training learnt instead of fitted on db: every column
    // that fit_table would encode needs an entry of its type in `state`, and every entry such a column
    // (std::invalid_argument naming the table and column otherwise). Values outside a vocabulary
    // encode as an all-zero block, as nulls do.
    void fit_frozen(const Database& db, const EncoderState& state);
    // fit, with each column's statistics taken over the visible rows of its table only.
    void fit_visible(const Database& db, const VisibleRows& visible);
    // Whether fit_table encodes this column of the table.
    bool encodes(const Table& table, const Column& column) const;
    size_t raw_dim(const std::string& table) const;
    // The blocks of the table's raw row in column order. The width counts each encoded name
    // once, so only the column its encoder was fitted on gets a block: the first non-TEXT column
    // of that name. Columns encoded to width 0 get none.
    std::vector<EncodedBlock> encoded_blocks(const std::string& table_name, const Table& table) const;
    // One row of the table's raw feature matrix from its cells as they are now, filled as raw_features
    // fills it (max(raw_dim, 1) floats, one-hot blocks expanded): each encoder is given just this row's cell.
    std::vector<float> raw_row(const std::string& table_name, const Table& table, size_t row) const;
    // Whether the table has a categorical block wider than one_hot_dense_limit, which the
    // projection reads as hot positions rather than as dense columns.
    bool has_one_hot_blocks(const std::string& table) const;
    // Built on first use, then served from raw_cache until the table's row count
    // or width changes or clear_raw_cache is called.
    const std::vector<float>& raw_matrix(const std::string& table_name, const Table& table);
    const RawFeatures& raw_features(const std::string& table_name, const Table& table);
    std::unordered_map<std::string, NodeFeatures> transform(const Database& db);
    // transform's result written into out, reusing the storage of its vectors when out holds
    // the previous result for the same database.
    void transform_into(const Database& db, std::unordered_map<std::string, NodeFeatures>& out);
    // Builds the raw features transform would read, in its order and with its errors, without
    // projecting them; false when transform would then fail (a table without a fitting projection).
    bool prepare(const Database& db);
    // grads: table -> num_nodes x channels, for the tables of the latest transform.
    void backward(const std::unordered_map<std::string, std::vector<float>>& grads);
    std::vector<Parameter*> parameters();
    // The same, named encoder.projection.<table>.weight (channels x raw width) and .bias (channels).
    std::vector<NamedParameter> named_parameters();
    void clear_raw_cache() { raw_cache.clear(); }

private:
    // fit_table, with the statistics taken over the rows `keep` marks (all rows when null).
    void fit_columns(const Table& table, const std::vector<uint8_t>* keep);
    // The column of the table's row times, or null when its rows have none.
    const Column* row_times(const Table& table) const;
    // One projection per table, drawn from the shared generator in table iteration order.
    void make_projections(const Database& db);
};

}  // namespace tavik
