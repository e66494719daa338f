// One node type's feature matrix, shared by the encoder, the SAGE layers and the trainer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavik {

struct NodeFeatures {
    std::string node_type;
    size_t num_nodes = 0;
    size_t dim = 0;
    std::vector<float> x;  // num_nodes x dim, row i = row i of the table
};

}  // namespace tavik
