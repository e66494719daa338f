// Reading of the task_dict argument: target, task type, label transform, split and inference settings.
#include "bindings/task_from_dict.hpp"

#include <string>

#include "bindings/py_convert.hpp"

namespace py = pybind11;

namespace tavik {

namespace {

// A key holding None fails the cast just as a number does, so keys that may be None are tested
// with has_value before they are read here.
std::string read_string(const py::dict& d, const char* key) { return py::cast<std::string>(d[key]); }

// Present and not None.
bool has_value(const py::dict& d, const char* key) { return d.contains(key) && !d[key].is_none(); }

// The match is exact, case included: "Regression" gives BINARY_CLASSIFICATION, as does any other
// text that is not one of the two tested.
TaskType task_type_from_string(const std::string& text) {
    if (text == "regression") return TaskType::REGRESSION;
    if (text == "multiclass_classification") return TaskType::MULTICLASS_CLASSIFICATION;
    return TaskType::BINARY_CLASSIFICATION;
}

InferenceAgg inference_agg_from_string(const std::string& text) {
    if (text == "mean") return InferenceAgg::MEAN;
    if (text == "fraction") return InferenceAgg::FRACTION;
    if (text == "count") return InferenceAgg::COUNT;
    return InferenceAgg::NONE;
}

// Any sequence but a text or byte string; the items are copied into a list
// first so that conversion code run per item cannot change the walk.
std::vector<float> number_sequence(const py::handle& value) {
    PyObject* object = value.ptr();
    // Text and byte strings pass PySequence_Check too, so they are excluded by name; a dict, a set
    // or a generator already fails the first test.
    if (PySequence_Check(object) == 0 || PyUnicode_Check(object) || PyBytes_Check(object) ||
        PyByteArray_Check(object)) {
        throw py::cast_error("task_from_dict: expected a sequence of numbers, got " +
                             py::str(py::type::handle_of(value)).cast<std::string>());
    }
    std::vector<float> numbers;
    // The cast takes Python ints as well as floats. An item that is not a number throws out of the
    // walk, and the partly filled vector is discarded.
    for_each_item(as_list(value), [&](const py::object& item) { numbers.push_back(py::cast<float>(item)); });
    return numbers;
}

std::unordered_map<std::string, std::string> string_map(const py::handle& value) {
    if (!py::isinstance<py::dict>(value)) {
        throw py::cast_error("task_from_dict: expected a dict of strings, got " +
                             py::str(py::type::handle_of(value)).cast<std::string>());
    }
    std::unordered_map<std::string, std::string> map;
    for_each_dict_item(value, [&](const py::handle& key, const py::handle& text) {
        // Keys that differ in Python can meet here: "a" and b"a" both become the C++ string "a",
        // and the one visited later wins.
        map[py::cast<std::string>(key)] = py::cast<std::string>(text);
    });
    return map;
}

// Only "kind" is needed for every transform; the other keys are read in the branch that uses them,
// so a stray "threshold" beside "buckets" is ignored. An unmatched kind returns the transform as
// constructed.
LabelTransform label_transform_from_dict(const py::dict& d) {
    LabelTransform transform;
    const std::string kind = read_string(d, "kind");
    if (kind == "buckets") {
        transform.kind = LabelTransformKind::BUCKETS;
        transform.buckets = number_sequence(d["buckets"]);
    } else if (kind == "threshold") {
        transform.kind = LabelTransformKind::THRESHOLD;
        transform.threshold = py::cast<float>(d["threshold"]);
        // An absent key means true, whereas an explicit None casts to false.
        transform.inclusive = d.contains("inclusive") ? py::cast<bool>(d["inclusive"]) : true;
    } else if (kind == "normalize") {
        transform.kind = LabelTransformKind::NORMALIZE;
    }
    return transform;
}

}  // namespace

TaskSpec task_from_dict(const py::dict& task_dict) {
    // The order of the reads decides which error is reported when several keys are wrong.
    TaskSpec task;
    task.target_table = read_string(task_dict, "target_table");
    task.target_column = read_string(task_dict, "target_column");
    task.task_type = task_type_from_string(read_string(task_dict, "task_type"));
    task.label_transform = label_transform_from_dict(as_dict(task_dict["label_transform"]));

    // The test is for presence alone: a missing key means "random", but an explicit None reaches
    // the string cast and raises.
    const std::string split =
        task_dict.contains("split_strategy") ? read_string(task_dict, "split_strategy") : "random";
    if (split == "temporal") {
        task.split_strategy = SplitStrategy::TEMPORAL;
        // The time column is read for a temporal split only; with another strategy the key is
        // ignored, even if its value has the wrong type.
        if (has_value(task_dict, "time_col")) task.time_col = read_string(task_dict, "time_col");
    }

    // For both fractions, absent and None alike keep the value TaskSpec starts with.
    if (has_value(task_dict, "train_frac")) task.train_frac = py::cast<float>(task_dict["train_frac"]);
    if (has_value(task_dict, "val_frac")) task.val_frac = py::cast<float>(task_dict["val_frac"]);

    const std::string mode =
        task_dict.contains("inference_mode") ? read_string(task_dict, "inference_mode") : "row_based";
    if (mode == "entity_synthesis") {
        task.inference_mode = InferenceMode::ENTITY_SYNTHESIS;
        // Unlike time_col, a None here is not skipped: string_map refuses it because it is not a
        // dict.
        if (task_dict.contains("entity_refs")) task.entity_refs = string_map(task_dict["entity_refs"]);
    }

    if (task_dict.contains("inference_agg")) {
        task.inference_agg = inference_agg_from_string(read_string(task_dict, "inference_agg"));
    }
    return task;
}

}  // namespace tavik
