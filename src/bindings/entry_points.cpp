// The module functions train and load_model: dictionaries in, a ready TrainedModel out.
#include <cstdint>
#include <memory>
#include <optional>

#include <pybind11/stl.h>

#include "bindings/bindings.hpp"
#include "bindings/database_from_dict.hpp"
#include "bindings/inference_schema_bindings.hpp"
#include "bindings/python_streams.hpp"
#include "bindings/task_from_dict.hpp"
#include "bindings/trained_model.hpp"
#include "graph/fk_detector.hpp"
#include "graph/graph_builder.hpp"
#include "training/trainer.hpp"

namespace py = pybind11;

namespace tavik {

namespace {

struct Architecture {
    size_t channels;
    size_t gnn_layers;
    size_t hidden;
    float dropout;
    float lr;
    size_t batch_size;
};

// Keyword-only options beyond the positional arguments; the defaults train as before.
struct TrainOptions {
    bool exclude_keys = false;
    bool step_per_batch = false;
    std::optional<uint64_t> shuffle_seed;
    size_t patience = 0;
    bool time_consistent = false;
    bool label_history = false;
    bool relative_time = false;
    bool project_means = false;
};

TrainConfig make_config(const Architecture& arch, size_t epochs, const TaskSpec& task, const TrainOptions& options) {
    TrainConfig config;
    config.channels = arch.channels;
    config.gnn_layers = arch.gnn_layers;
    config.hidden = arch.hidden;
    config.dropout = arch.dropout;
    config.lr = arch.lr;
    config.pos_weight = 1.0f;
    config.epochs = epochs;
    config.batch_size = arch.batch_size;
    config.task = task;
    config.exclude_keys = options.exclude_keys;
    config.step_per_batch = options.step_per_batch;
    config.shuffle_seed = options.shuffle_seed;
    config.patience = options.patience;
    config.time_consistent = options.time_consistent;
    config.label_history = options.label_history;
    config.relative_time = options.relative_time;
    config.project_means = options.project_means;
    // Ctrl-C reaches Python as KeyboardInterrupt between training steps; the model under
    // construction is then dropped whole.
    config.poll = [] {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    };
    return config;
}

Database ingest(const py::dict& db_tables, bool skip_fk_detection) {
    Database database = database_from_dict(db_tables);
    if (!skip_fk_detection) FKDetector::detect(database);
    return database;
}

std::shared_ptr<TrainedModel> make_model(Database& database, HeteroGraph& graph, const TaskSpec& task,
                                         std::unique_ptr<Model> trained, const py::object& inference_schema) {
    auto model = std::make_shared<TrainedModel>();
    model->database = std::move(database);
    model->graph = std::move(graph);
    model->task = task;
    model->model = std::move(trained);
    if (!inference_schema.is_none()) {
        model->inference_schema = static_cast<const InferenceSchema&>(inference_schema.cast<const PyInferenceSchema&>());
    }
    return model;
}

std::shared_ptr<TrainedModel> train(const py::dict& db_tables, const py::dict& task_dict, size_t channels,
                                    size_t gnn_layers, size_t hidden, float dropout, float lr, size_t epochs,
                                    size_t batch_size, const py::object& inference_schema, bool skip_fk_detection,
                                    bool exclude_keys, bool step_per_batch, std::optional<uint64_t> shuffle_seed,
                                    size_t patience, bool time_consistent, bool label_history, bool relative_time,
                                    bool project_means) {
    Database database = ingest(db_tables, skip_fk_detection);
    TaskSpec task = task_from_dict(task_dict);
    HeteroGraph graph = GraphBuilder::build(database);
    const TaskSplit split = task.build_split(database);
    const TrainConfig config =
        make_config(Architecture{channels, gnn_layers, hidden, dropout, lr, batch_size}, epochs, task,
                    TrainOptions{exclude_keys, step_per_batch, shuffle_seed, patience, time_consistent, label_history,
                                 relative_time, project_means});
    check_temporal_options(config, database);  // before the trainer draws any weight
    auto trainer = std::make_unique<Trainer>(config, database, graph);
    trainer->fit(split, database, graph);
    return make_model(database, graph, task, trainer->release_model(), inference_schema);
}

std::shared_ptr<TrainedModel> load_model(const py::dict& db_tables, const py::dict& task_dict,
                                         const std::string& weights_path, size_t channels, size_t gnn_layers,
                                         size_t hidden, float dropout, float lr, size_t batch_size,
                                         const py::object& inference_schema, bool skip_fk_detection,
                                         bool exclude_keys, bool time_consistent, bool label_history,
                                         bool relative_time, bool project_means) {
    Database database = ingest(db_tables, skip_fk_detection);
    TaskSpec task = task_from_dict(task_dict);
    HeteroGraph graph = GraphBuilder::build(database);
    // Only the options that shape the weights matter for rebuilding the model.
    TrainOptions options;
    options.exclude_keys = exclude_keys;
    options.time_consistent = time_consistent;
    options.label_history = label_history;
    options.relative_time = relative_time;
    options.project_means = project_means;
    const TrainConfig config =
        make_config(Architecture{channels, gnn_layers, hidden, dropout, lr, batch_size}, 0, task, options);
    check_temporal_options(config, database);
    std::unique_ptr<Model> model = build_model(config, database, graph);
    model->load_weights(weights_path);
    return make_model(database, graph, task, std::move(model), inference_schema);
}

}  // namespace

void register_entry_points(py::module_& m) {
    m.def("train", &train, py::arg("db_tables"), py::arg("task_dict"), py::arg("channels") = 64,
          py::arg("gnn_layers") = 2, py::arg("hidden") = 64, py::arg("dropout") = 0.3f, py::arg("lr") = 0.0003f,
          py::arg("epochs") = 30, py::arg("batch_size") = 0, py::arg("inference_schema") = py::none(),
          py::arg("skip_fk_detection") = false, py::kw_only(), py::arg("exclude_keys") = false,
          py::arg("step_per_batch") = false, py::arg("shuffle_seed") = py::none(), py::arg("patience") = 0,
          py::arg("time_consistent") = false, py::arg("label_history") = false, py::arg("relative_time") = false,
          py::arg("project_means") = false, py::call_guard<PythonStreams>());
    m.def("load_model", &load_model, py::arg("db_tables"), py::arg("task_dict"), py::arg("weights_path"),
          py::arg("channels") = 64, py::arg("gnn_layers") = 2, py::arg("hidden") = 64, py::arg("dropout") = 0.3f,
          py::arg("lr") = 0.0003f, py::arg("batch_size") = 0, py::arg("inference_schema") = py::none(),
          py::arg("skip_fk_detection") = false, py::kw_only(), py::arg("exclude_keys") = false,
          py::arg("time_consistent") = false, py::arg("label_history") = false, py::arg("relative_time") = false,
          py::arg("project_means") = false, py::call_guard<PythonStreams>());
}

}  // namespace tavik
