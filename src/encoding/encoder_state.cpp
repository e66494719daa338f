// Capturing the fitted column encoders as plain values.
#include "encoding/encoder_state.hpp"

#include <algorithm>

#include "encoding/hetero_encoder.hpp"

namespace tavik {

// Copies the fitted column encoders of a HeteroEncoder into plain values, from which
// HeteroEncoder::fit_frozen can rebuild them for another database. It walks the encoders by table
// and column, fills the fields of the one encoder each holds, leaves the rest at their defaults,
// and sorts the result.
EncoderState capture_encoder_state(const HeteroEncoder& encoder) {
    EncoderState state;
    for (const auto& [table, encoders] : encoder.column_encoders) {
        for (const auto& [column, column_encoder] : encoders) {
            ColumnEncoderState entry;
            entry.table = table;
            entry.column = column;
            entry.type = column_encoder.type;
            if (column_encoder.numerical) {
                entry.mean = column_encoder.numerical->mean;
                entry.std = column_encoder.numerical->std;
                entry.low = column_encoder.numerical->low;
                entry.high = column_encoder.numerical->high;
            }
            if (column_encoder.categorical) {
                entry.vocabulary.resize(column_encoder.categorical->vocab.size());
                // Turns the map from value to position into a list: a = 0, b = 1 becomes [a, b].
                // This needs the positions to run from 0 without gaps, as fit and fit_frozen
                // assign them.
                for (const auto& [value, index] : column_encoder.categorical->vocab) entry.vocabulary[index] = value;
            }
            if (column_encoder.timestamp) {
                entry.year_mean = column_encoder.timestamp->year_mean;
                entry.year_std = column_encoder.timestamp->year_std;
                entry.held = column_encoder.timestamp->held;
            }
            state.columns.push_back(std::move(entry));
        }
    }
    // The maps have no fixed iteration order. A table and column pair occurs once, so this order
    // leaves no ties.
    std::sort(state.columns.begin(), state.columns.end(), [](const ColumnEncoderState& a, const ColumnEncoderState& b) {
        return a.table != b.table ? a.table < b.table : a.column < b.column;
    });
    return state;
}

}  // namespace tavik
