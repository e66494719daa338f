// The Python face of inference schemas.
#pragma once

#include <memory>
#include <vector>

#include "inference/inference_schema.hpp"

namespace tavik {

// Python hands out views of a schema's fields (`schema.inputs[0].required = False`
// edits the schema). Assigning `schema.inputs` would free the fields such views
// point into, so replaced field lists are retired here and live as long as the schema.
struct PyInferenceSchema : InferenceSchema {
    std::vector<std::shared_ptr<std::vector<InferenceField>>> retired_inputs;

    PyInferenceSchema() = default;
    explicit PyInferenceSchema(InferenceSchema schema) : InferenceSchema(std::move(schema)) {}

    void replace_inputs(std::vector<InferenceField> fields) {
        retired_inputs.push_back(std::make_shared<std::vector<InferenceField>>(std::move(inputs)));
        inputs = std::move(fields);
    }
};

}  // namespace tavik
