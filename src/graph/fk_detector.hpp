// Discovery of undeclared foreign keys from column names and value coverage.
#pragma once

#include <string>
#include <vector>

#include "data/database.hpp"

namespace tavik {

struct DetectedFK {
    std::string table;
    std::string column;
    std::string ref_table;
    std::string ref_column;
    double coverage = 0.0;
};

class FKDetector {
public:
    static constexpr double kMinCoverage = 0.99;

    static bool name_matches_pk(const std::string& column_name, const std::string& table_name,
                                const std::string& pk_name);
    static double compute_coverage_numerical(const Column& fk, const Column& pk);
    static double compute_coverage_string(const Column& fk, const Column& pk);
    // Appends every link found to its table's foreign_keys and returns them in order found.
    static std::vector<DetectedFK> detect(Database& db);
};

}  // namespace tavik
