// The trained model handed to Python: it owns the database, graph, task, model and schema.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/database.hpp"
#include "graph/hetero_graph.hpp"
#include "inference/entity_prediction.hpp"
#include "inference/inference_schema.hpp"
#include "inference/model.hpp"
#include "inference/serving_cache.hpp"
#include "task/task_spec.hpp"
#include "training/training_record.hpp"

// Lives outside the core namespace: it is the binding layer's object.
class TrainedModel {
public:
    // Destroyed in reverse: schema, model, task, graph, database.
    tavik::Database database;
    tavik::HeteroGraph graph;
    tavik::TaskSpec task;
    // The model keeps the serving cache and its rules (Model::serving, Model::cache_usable).
    std::unique_ptr<tavik::Model> model;
    std::optional<tavik::InferenceSchema> inference_schema;
    // What training did (epochs, metrics, split); none for a model rebuilt by load_model.
    std::optional<tavik::TrainingRecord> training;

    std::vector<float> predict_all();
    // The head's raw outputs (rows x output_dim: logits, or the regression value before its transform)
    // of every task row, from the same pass as predict_all.
    std::vector<float> predict_all_outputs();
    // as_of (time-consistent models only): the entities are embedded as of that time.
    float predict_entity(const std::unordered_map<std::string, std::string>& entity_refs,
                         std::optional<int64_t> as_of = std::nullopt, bool match_text = false);
    // Field name -> str() of the value, answered against the model's schema.
    float predict(const pybind11::dict& inputs);
    void save(const std::string& path) const { model->save_weights(path); }
    void load(const std::string& path) { model->load_weights(path); }

    // Introspection of the model's database; every call builds new Python objects.
    pybind11::dict get_table_info(const std::string& table_name) const;
    pybind11::list get_column_values(const std::string& table_name, const std::string& col_name) const;
    pybind11::dict get_row(const std::string& table_name, uint64_t row_idx) const;
    // Scores the task table with some cells of one row overridden, recomputing only what
    // the row reaches; the cells are restored before it returns or throws.
    // as_of (time-consistent models only): the task row is scored as of that time.
    float predict_row_perturbed(const std::string& table_name, uint64_t row_idx, const pybind11::dict& overrides,
                                std::optional<int64_t> as_of = std::nullopt);

private:
    // The serving cache when the model may use it now, else nullptr.
    tavik::ServingCache* usable_cache() { return model->cache_usable() ? &model->serving(database, graph) : nullptr; }
};
