// The trained model handed to Python: it owns the database, graph, task, trainer and schema.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/inference_schema.hpp"
#include "task/task_spec.hpp"
#include "training/trainer.hpp"

// Lives outside the core namespace: it is the binding layer's object.
class TrainedModel {
public:
    // Destroyed in reverse: schema, trainer, task, graph, database.
    tavik::Database database;
    tavik::HeteroGraph graph;
    tavik::TaskSpec task;
    std::unique_ptr<tavik::Trainer> trainer;
    std::optional<tavik::InferenceSchema> inference_schema;

    std::vector<float> predict_all() { return trainer->predict_all(database, graph); }
    void save(const std::string& path) const { trainer->save_weights(path); }
    void load(const std::string& path) { trainer->load_weights(path); }
};
