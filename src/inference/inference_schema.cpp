// Role lookups and the text forms of inference schemas.
#include "inference/inference_schema.hpp"

namespace tavik {

// Describes the inputs and the output of a prediction request and renders them as text. Lookups
// filter the input list by role or by the required flag and keep its order. The role lookup
// returns pointers, while the three role-specific getters return copies made through it.
std::string InferenceField::repr() const {
    // A required key reads like "[entity_key] customer_id: int -> customers (required)"; the arrow
    // part is left out when there is no reference.
    std::string text = "[" + role + "] " + field + ": " + type;
    if (!references.empty()) text += " -> " + references;
    text += required ? " (required)" : " (optional)";
    return text;
}

std::vector<const InferenceField*> InferenceSchema::fields_by_role(const std::string& role) const {
    std::vector<const InferenceField*> fields;
    for (const InferenceField& input : inputs) {
        // The pointers aim into `inputs`, so they dangle once that vector grows or the schema is
        // destroyed. An unknown role gives an empty list.
        if (input.role == role) fields.push_back(&input);
    }
    return fields;
}

std::vector<std::string> InferenceSchema::required_fields() const {
    std::vector<std::string> names;
    for (const InferenceField& input : inputs) {
        if (input.required) names.push_back(input.field);
    }
    return names;
}

namespace {

std::vector<InferenceField> copies_with_role(const InferenceSchema& schema, const char* role) {
    std::vector<InferenceField> fields;
    // Copying the fields lets the result outlive the schema, unlike the pointers it is built from.
    for (const InferenceField* field : schema.fields_by_role(role)) fields.push_back(*field);
    return fields;
}

}  // namespace

std::vector<InferenceField> InferenceSchema::entity_keys() const { return copies_with_role(*this, "entity_key"); }

std::vector<InferenceField> InferenceSchema::temporal_keys() const { return copies_with_role(*this, "temporal_key"); }

std::vector<InferenceField> InferenceSchema::context_fields() const { return copies_with_role(*this, "context"); }

std::string InferenceSchema::display() const {
    std::string text = "InferenceSchema\n  Inputs:\n";
    for (const InferenceField& input : inputs) {
        text += "    [" + input.role + "]  " + input.field + ": " + input.type;
        if (!input.references.empty()) text += "  ->  " + input.references;
        text += input.required ? "  (required)\n" : "  (optional)\n";
        if (!input.description.empty()) text += "      " + input.description + "\n";
    }
    text += "  Output:  " + output.type;
    // The escaped bytes are a dash in UTF-8, spelled out so that the text does not depend on the
    // source file's encoding.
    if (!output.description.empty()) text += "  \xe2\x80\x94  " + output.description;
    text += "\n";
    return text;
}

}  // namespace tavik
