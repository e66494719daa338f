// What the column encoders learnt from the training data, as plain values that a model keeps, so that
// any later database is encoded exactly as the training data was.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/column.hpp"
#include "data/database.hpp"

namespace tavik {

struct HeteroEncoder;

// One fitted column encoder. Only the fields of its type are meaningful.
struct ColumnEncoderState {
    std::string table;
    std::string column;
    ColumnType type = ColumnType::NUMERICAL;
    float mean = 0.0f;  // numerical
    float std = 1.0f;   // numerical
    // numerical: values are held within [low, high]; infinite where the encoder kept no range
    float low = -std::numeric_limits<float>::infinity();
    float high = std::numeric_limits<float>::infinity();
    std::vector<std::string> vocabulary;  // categorical, in one-hot order
    float year_mean = 2000.0f;            // timestamp
    float year_std = 20.0f;               // timestamp
    bool held = false;                    // timestamp: every cell encodes as a null
};

// Every fitted column encoder, sorted by table then column name.
struct EncoderState {
    std::vector<ColumnEncoderState> columns;
};

// The rows of each table that statistics may be fitted on (1 = visible); a table without an entry
// is fitted on all of its rows.
using VisibleRows = std::unordered_map<std::string, std::vector<uint8_t>>;

EncoderState capture_encoder_state(const HeteroEncoder& encoder);

}  // namespace tavik
