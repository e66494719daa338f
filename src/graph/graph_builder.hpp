// Turns a database into a heterogeneous graph by resolving foreign keys against primary keys.
#pragma once

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"

namespace tavik {

class GraphBuilder {
public:
    // Unusable foreign keys are reported on standard error and skipped;
    // a key or foreign-key column missing from its table ends the build.
    static HeteroGraph build(const Database& db);
};

}  // namespace tavik
