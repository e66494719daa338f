// What a prediction request may carry and what it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavik {

struct InferenceField {
    std::string field;
    std::string role;  // "entity_key", "temporal_key", "context"; other texts are accepted and ignored
    std::string type;  // descriptive only
    bool required = true;
    std::string references;
    std::string description;

    std::string repr() const;
};

struct InferenceOutput {
    std::string type;
    std::string description;
    uint64_t num_classes = 0;

    std::string repr() const { return "InferenceOutput(type=" + type + ")"; }
};

struct InferenceSchema {
    std::vector<InferenceField> inputs;
    InferenceOutput output;

    std::vector<const InferenceField*> fields_by_role(const std::string& role) const;
    std::vector<std::string> required_fields() const;
    std::vector<InferenceField> entity_keys() const;
    std::vector<InferenceField> temporal_keys() const;
    std::vector<InferenceField> context_fields() const;
    std::string display() const;
};

}  // namespace tavik
