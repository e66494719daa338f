// Turns a database into a heterogeneous graph by resolving foreign keys against primary keys.
#pragma once

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"

namespace tavik {

class GraphBuilder {
public:
    // Unusable foreign keys are reported on standard error and skipped;
    // a key or foreign-key column missing from its table ends the build. The note of unresolved
    // values counts null cells too, unless fk_note_ignores_nulls.
    static HeteroGraph build(const Database& db, bool fk_note_ignores_nulls = false);
};

}  // namespace tavik
