// Foreign-key detection: a name that fits the target plus 99% of values among its keys.
#include "graph/fk_detector.hpp"

#include <string_view>
#include <unordered_set>

namespace tavik {

namespace {

// Finds columns that link to another table's primary key and records them as foreign keys. For
// each undeclared candidate column, detect tries the other tables' keys: the cheap name test comes
// first, and only a match pays for building a set of key values and measuring how many of the
// column's cells occur in it. Links that reach kMinCoverage are written into the database itself,
// so detection has to run before whatever reads foreign_keys.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The share of non-null foreign-key cells whose value is among the non-null keys. Repeated cells
// count each time: 99 hits in 100 set cells give 0.99, however many nulls lie between them. With
// Value = std::string_view the set only points into pk's cells, which must stay unchanged during
// the call.
template <typename Value, typename Get>
double coverage_of(const Column& fk, const Column& pk, Get get) {
    std::unordered_set<Value> keys;
    keys.reserve(pk.values.size());
    for (size_t j = 0; j < pk.values.size(); ++j) {
        if (!pk.is_null(j)) keys.insert(get(pk.values[j]));
    }
    size_t present = 0;
    size_t found = 0;
    for (size_t j = 0; j < fk.values.size(); ++j) {
        if (fk.is_null(j)) continue;
        ++present;
        if (keys.count(get(fk.values[j])) != 0) ++found;
    }
    // A column with no set cell gives 0 and so is never linked, rather than dividing by zero.
    return present == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(present);
}

}  // namespace

bool FKDetector::name_matches_pk(const std::string& column_name, const std::string& table_name,
                                 const std::string& pk_name) {
    // An exact match with the key's own name is case-sensitive; the constructed name below ignores
    // ASCII case.
    if (column_name == pk_name) return true;
    std::string expected = table_name;
    // Only one trailing 's' is dropped: table "users" expects "userId", which "USERID" fits but
    // "user_id" does not, being a character longer. The empty check guards back().
    if (!expected.empty() && expected.back() == 's') expected.pop_back();
    expected += "Id";
    if (column_name.size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (ascii_lower(column_name[i]) != ascii_lower(expected[i])) return false;
    }
    return true;
}

double FKDetector::compute_coverage_numerical(const Column& fk, const Column& pk) {
    return coverage_of<double>(fk, pk, [](const CellValue& cell) { return std::get<double>(cell); });
}

double FKDetector::compute_coverage_string(const Column& fk, const Column& pk) {
    return coverage_of<std::string_view>(
        fk, pk, [](const CellValue& cell) { return std::string_view(std::get<std::string>(cell)); });
}

std::vector<DetectedFK> FKDetector::detect(Database& db) {
    std::vector<DetectedFK> found;
    for (auto& [table_name, table] : db.tables) {
        // Index-based: appending to foreign_keys must not disturb the column walk.
        for (size_t c = 0; c < table.columns.size(); ++c) {
            const Column& column = table.columns[c];
            if (table.pkey_col && *table.pkey_col == column.name) continue;
            if (column.type == ColumnType::TIMESTAMP) continue;
            bool declared = false;
            // Declared links are left alone, and because this looks at the live list, a second
            // detect on the same database does not add its earlier finds again.
            for (const auto& fk : table.foreign_keys) declared = declared || fk.first == column.name;
            if (declared) continue;

            // The walk does not stop at the first hit, so a column that fits several tables gets a
            // link to each. The table itself is passed over, so self-references are not detected.
            for (const auto& [target_name, target] : db.tables) {
                if (target_name == table_name || !target.pkey_col) continue;
                if (!name_matches_pk(column.name, target_name, *target.pkey_col)) continue;
                const Column& key = target.get_column(*target.pkey_col);
                double coverage = 0.0;
                if (column.type == ColumnType::NUMERICAL && key.type == ColumnType::NUMERICAL) {
                    coverage = compute_coverage_numerical(column, key);
                } else if (is_string_type(column.type) && is_string_type(key.type)) {
                    coverage = compute_coverage_string(column, key);
                } else {
                    continue;
                }
                if (coverage >= kMinCoverage) {
                    table.foreign_keys.emplace_back(column.name, target_name);
                    found.push_back(DetectedFK{table_name, column.name, target_name, *target.pkey_col, coverage});
                }
            }
        }
    }
    return found;
}

}  // namespace tavik
