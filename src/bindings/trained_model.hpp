// The trained model handed to Python: it owns the database, graph, task, trainer and schema.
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
#include "inference/serving_cache.hpp"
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
    // One evaluation pass kept for the prediction calls; rebuilt when the weights or the
    // tables' sizes no longer match it, dropped by load and by a perturbed call that fails.
    std::optional<tavik::ServingCache> serving_cache;
    // Perturbed calls under way. Python code run by an override's conversion can call the
    // model while cells are overridden: such calls run the whole pass over the cells as they are.
    size_t perturbations = 0;
    // The cache holds one full-graph pass; a time-consistent model scores each row as of its own
    // time instead, and calls made while cells are overridden see the cells as they are.
    bool cache_usable() const { return perturbations == 0 && !trainer->config.time_consistent; }

    std::vector<float> predict_all();
    // as_of (time-consistent models only): the entities are embedded as of that time.
    float predict_entity(const std::unordered_map<std::string, std::string>& entity_refs,
                         std::optional<int64_t> as_of = std::nullopt, bool match_text = false);
    // Field name -> str() of the value, answered against the model's schema.
    float predict(const pybind11::dict& inputs);
    void save(const std::string& path) const { trainer->save_weights(path); }
    void load(const std::string& path) {
        serving_cache.reset();
        trainer->load_weights(path);
    }

    // Introspection of the model's database; every call builds new Python objects.
    pybind11::dict get_table_info(const std::string& table_name) const;
    pybind11::list get_column_values(const std::string& table_name, const std::string& col_name) const;
    pybind11::dict get_row(const std::string& table_name, uint64_t row_idx) const;
    // Scores the task table with some cells of one row overridden, recomputing only what
    // the row reaches; the cells are restored before it returns or throws.
    // as_of (time-consistent models only): the task row is scored as of that time.
    float predict_row_perturbed(const std::string& table_name, uint64_t row_idx, const pybind11::dict& overrides,
                                std::optional<int64_t> as_of = std::nullopt);

    // The serving cache, built on first use and whenever it no longer matches the model.
    tavik::ServingCache& serving();
    // The time-consistent path keeps its graph view (row times, labels) between calls; a call made
    // while cells are overridden must read them as they are.
    void fresh_temporal_view();
};
