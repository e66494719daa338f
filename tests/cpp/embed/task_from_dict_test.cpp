// Task-dictionary reader, driven from an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "bindings/task_from_dict.hpp"

namespace py = pybind11;

namespace tavik {
namespace {

// Evaluates the text as one Python expression and hands the resulting dict to task_from_dict. It
// needs a running interpreter, and because eval takes expressions and not statements, tests that
// want a module use __import__ inside the text. Errors from either step reach the caller
// unchanged.
TaskSpec read_task(const std::string& python_expression) {
    py::dict task = py::eval(python_expression);
    return task_from_dict(task);
}

// The transform here carries keys that belong to other kinds, to show that a key's presence alone
// does not make it take effect. The optional keys are left out, so the remaining expectations pin
// the default values.
TEST(TaskFromDictTest, RequiredKeysOnlyGiveTheDefaults) {
    const TaskSpec task = read_task(R"({"target_table": "orders", "target_column": "amount",
        "task_type": "regression", "label_transform": {"kind": "log", "threshold": 2, "buckets": [1]}})");
    EXPECT_EQ(task.target_table, "orders");
    EXPECT_EQ(task.target_column, "amount");
    EXPECT_EQ(task.task_type, TaskType::REGRESSION);
    // "log" is not one of the recognised kinds. An unknown kind falls back to IDENTITY and does
    // not throw, so the threshold of 2 and the bucket list beside it are ignored as well.
    EXPECT_EQ(task.label_transform.kind, LabelTransformKind::IDENTITY);
    EXPECT_EQ(task.label_transform.threshold, 0.0f);  // read only for its own kind
    EXPECT_TRUE(task.label_transform.inclusive);
    EXPECT_TRUE(task.label_transform.buckets.empty());
    // Mean 0 and std 1 are the neutral pair: value * std + mean then gives the value back.
    EXPECT_EQ(task.label_transform.mean, 0.0f);
    EXPECT_EQ(task.label_transform.std, 1.0f);
    EXPECT_EQ(task.split_strategy, SplitStrategy::RANDOM);
    EXPECT_FALSE(task.time_col.has_value());
    EXPECT_EQ(task.train_frac, 0.7f);
    EXPECT_EQ(task.val_frac, 0.15f);
    EXPECT_EQ(task.inference_mode, InferenceMode::ROW_BASED);
    EXPECT_EQ(task.inference_agg, InferenceAgg::NONE);
    EXPECT_TRUE(task.entity_refs.empty());
    EXPECT_TRUE(task.row_filters.empty());
}

// Builds the source text of a task dict. The arguments are Python source themselves, so a string
// value must bring its own quotes: "x" with quotes is text, while None or 1 without them is an
// object. The rest argument holds further members separated by commas, and the joining comma is
// added only when it is not empty. Table and column are written as bytes and bytearray, so tests
// built on this helper also pass through the conversion of those two types.
std::string with_required(const std::string& task_type, const std::string& transform, const std::string& rest = "") {
    return R"({"target_table": b"t", "target_column": bytearray(b"c"), "task_type": )" + task_type +
           R"(, "label_transform": )" + transform + (rest.empty() ? "" : ", " + rest) + "}";
}

// Matching is by exact text: another letter case or a leading space makes a different word. An
// unknown word is no error but selects a fallback, BINARY_CLASSIFICATION for the task type and
// NONE for the aggregation. Bytes are decoded first, so b"regression" matches as the str does.
TEST(TaskFromDictTest, EnumerationTextsMatchExactly) {
    // The text is Python source with its quotes included, which lets one row of the table hold a
    // bytes literal.
    struct Case {
        const char* text;
        TaskType expected;
    };
    const Case task_types[] = {
        {R"("binary_classification")", TaskType::BINARY_CLASSIFICATION},
        {R"("regression")", TaskType::REGRESSION},
        {R"("multiclass_classification")", TaskType::MULTICLASS_CLASSIFICATION},
        {R"("Regression")", TaskType::BINARY_CLASSIFICATION},
        {R"(" regression")", TaskType::BINARY_CLASSIFICATION},
        {R"(b"regression")", TaskType::REGRESSION},
    };
    for (const Case& c : task_types) {
        SCOPED_TRACE(c.text);
        const TaskSpec task = read_task(with_required(c.text, R"({"kind": "normalize"})"));
        EXPECT_EQ(task.task_type, c.expected);
        // The helper passed b"t" and bytearray(b"c"); both arrive as plain text without the Python
        // prefix.
        EXPECT_EQ(task.target_table, "t");
        EXPECT_EQ(task.target_column, "c");
        EXPECT_EQ(task.label_transform.kind, LabelTransformKind::NORMALIZE);
    }

    // Unlike Case, the text here is the bare word; the quotes are added where the dict is built.
    struct AggCase {
        const char* text;
        InferenceAgg expected;
    };
    const AggCase aggs[] = {
        {"mean", InferenceAgg::MEAN}, {"fraction", InferenceAgg::FRACTION}, {"count", InferenceAgg::COUNT},
        {"none", InferenceAgg::NONE}, {"Mean", InferenceAgg::NONE},         {"sum", InferenceAgg::NONE},
    };
    // "Mean" and "sum" give the same NONE as the real word "none", so a caller cannot tell a
    // misspelt aggregation from a deliberate one by the result.
    for (const AggCase& c : aggs) {
        SCOPED_TRACE(c.text);
        const TaskSpec task = read_task(
            with_required(R"("regression")", R"({"kind": "x"})", std::string(R"("inference_agg": ")") + c.text + "\""));
        EXPECT_EQ(task.inference_agg, c.expected);
    }
}

// The task type "x" is unknown and falls back, which does not stop the transform from being read.
// Each kind then takes only its own fields: a threshold with its inclusive flag, or a list of
// buckets.
TEST(TaskFromDictTest, LabelTransformKinds) {
    TaskSpec task = read_task(with_required(R"("x")", R"({"kind": "threshold", "threshold": 3})"));
    EXPECT_EQ(task.label_transform.kind, LabelTransformKind::THRESHOLD);
    // The Python int 3 is accepted where a float is wanted.
    EXPECT_EQ(task.label_transform.threshold, 3.0f);
    EXPECT_TRUE(task.label_transform.inclusive);
    struct InclusiveCase {
        const char* value;
        bool expected;
    };
    // The flag follows Python truth for None and for numbers, so 0 is false and 7 is true. Text
    // does not qualify: "no" is refused in the error table further down.
    const InclusiveCase inclusive_cases[] = {
        {"False", false}, {"None", false}, {"True", true}, {"0", false}, {"7", true}};
    for (const InclusiveCase& c : inclusive_cases) {
        SCOPED_TRACE(c.value);
        task = read_task(with_required(
            R"("x")", std::string(R"({"kind": "threshold", "threshold": -0.8, "inclusive": )") + c.value + "}"));
        EXPECT_EQ(task.label_transform.inclusive, c.expected);
        EXPECT_EQ(task.label_transform.threshold, -0.8f);
    }

    // A tuple serves as well as a list, and ints may be mixed with floats. The threshold of 4 is
    // present but the kind is "buckets", so the field keeps its default of 0.
    task = read_task(with_required(R"("x")", R"({"kind": "buckets", "buckets": (10, 20.5), "threshold": 4})"));
    EXPECT_EQ(task.label_transform.kind, LabelTransformKind::BUCKETS);
    EXPECT_EQ(task.label_transform.buckets, (std::vector<float>{10.0f, 20.5f}));
    EXPECT_EQ(task.label_transform.threshold, 0.0f);
    // True is a number in Python and becomes 1.0. The order 30, 1, 0.1, 5 is kept, so code that
    // relies on ascending boundaries must not assume that this reader established them.
    task = read_task(with_required(R"("x")", R"({"kind": "buckets", "buckets": [30, True, 0.1, 5]})"));
    EXPECT_EQ(task.label_transform.buckets,
              (std::vector<float>{30.0f, 1.0f, 0.1f, 5.0f}));  // neither sorted nor checked
    // A range is neither list nor tuple but is still a sequence, which is enough. Sets and
    // generators are not sequences and are refused below.
    task = read_task(with_required(R"("x")", R"({"kind": "buckets", "buckets": range(3)})"));
    EXPECT_EQ(task.label_transform.buckets, (std::vector<float>{0.0f, 1.0f, 2.0f}));

    // The transform may be anything that Python's dict() accepts, here a list with one pair.
    // entity_refs is stricter: the same shape is refused there.
    task = read_task(with_required(R"("x")", R"([("kind", "normalize")])"));
    EXPECT_EQ(task.label_transform.kind, LabelTransformKind::NORMALIZE);
}

// Follows the fields whose use depends on another field: time_col on the split strategy, and
// entity_refs on the inference mode. The same TaskSpec variable is reassigned for each scenario,
// so a value left at its default proves that nothing carried over from the scenario before.
TEST(TaskFromDictTest, SplitFractionsAndInferenceSettings) {
    TaskSpec task = read_task(with_required(R"("x")", R"({"kind": "x"})",
                                            R"("split_strategy": "temporal", "time_col": "ts", "train_frac": 0.8,
                                               "val_frac": 1, "inference_mode": "entity_synthesis",
                                               "entity_refs": {"user": "17", b"shop": "a"}, "inference_agg": "count")"));
    EXPECT_EQ(task.split_strategy, SplitStrategy::TEMPORAL);
    EXPECT_EQ(task.time_col, std::optional<std::string>("ts"));
    EXPECT_EQ(task.train_frac, 0.8f);
    // The int 1 converts to 1.0. Together with a train_frac of 0.8 the sum exceeds 1, which is
    // accepted at this point.
    EXPECT_EQ(task.val_frac, 1.0f);
    EXPECT_EQ(task.inference_mode, InferenceMode::ENTITY_SYNTHESIS);
    // The bytes key b"shop" is decoded like other text. Reference values must be text even when
    // they look numeric: "17" passes, while the int 1 is refused in the error table.
    EXPECT_EQ(task.entity_refs, (std::unordered_map<std::string, std::string>{{"user", "17"}, {"shop", "a"}}));
    // 1.0 is the standard library's default, so the map handed back has no changed load factor.
    EXPECT_EQ(task.entity_refs.max_load_factor(), 1.0f);
    EXPECT_EQ(task.inference_agg, InferenceAgg::COUNT);

    // Fields that the chosen strategy or mode does not use are not read, not even checked.
    task = read_task(with_required(R"("x")", R"({"kind": "x"})",
                                   R"("split_strategy": "random", "time_col": 5, "train_frac": None,
                                      "val_frac": None, "entity_refs": [("a", "b")])"));
    EXPECT_EQ(task.split_strategy, SplitStrategy::RANDOM);
    EXPECT_FALSE(task.time_col.has_value());
    // A fraction given as None keeps its default. The strategy enum alone does not decide whether
    // a fraction is read: the next scenario also ends as RANDOM, yet its train_frac of -2 is taken
    // over.
    EXPECT_EQ(task.train_frac, 0.7f);
    EXPECT_EQ(task.val_frac, 0.15f);
    EXPECT_EQ(task.inference_mode, InferenceMode::ROW_BASED);
    EXPECT_TRUE(task.entity_refs.empty());

    task = read_task(with_required(R"("x")", R"({"kind": "x"})",
                                   R"("split_strategy": "Temporal", "time_col": "ts", "train_frac": -2,
                                      "inference_mode": "row_based", "entity_refs": {"a": "b"})"));
    // The capital letter makes "Temporal" an unknown word, so the strategy falls back to RANDOM
    // and the valid time_col beside it is dropped without an error.
    EXPECT_EQ(task.split_strategy, SplitStrategy::RANDOM);
    EXPECT_FALSE(task.time_col.has_value());
    EXPECT_EQ(task.train_frac, -2.0f);  // no range check here
    EXPECT_TRUE(task.entity_refs.empty());

    // Dict subclasses are dicts.
    task = read_task(with_required(R"("x")", R"(__import__("collections").OrderedDict(kind="normalize"))",
                                   R"("inference_mode": "entity_synthesis",
                                      "entity_refs": __import__("collections").OrderedDict(user="3"))"));
    EXPECT_EQ(task.label_transform.kind, LabelTransformKind::NORMALIZE);
    EXPECT_EQ(task.entity_refs, (std::unordered_map<std::string, std::string>{{"user", "3"}}));

    // None for time_col means that no column was named. The strategy stays TEMPORAL, so a later
    // user of the task has to handle a temporal split with an empty time_col.
    task = read_task(with_required(R"("x")", R"({"kind": "x"})", R"("split_strategy": "temporal", "time_col": None)"));
    EXPECT_EQ(task.split_strategy, SplitStrategy::TEMPORAL);
    EXPECT_FALSE(task.time_col.has_value());
}

// One rejected input: the Python source of a task and the exception it must raise.
struct ErrorCase {
    const char* name;
    // Owns its text, because most cases build it with with_required, whose returned temporary
    // would be gone before a const char* could be used.
    std::string task;
    PyObject* const* python_type;  // address of the PyExc_* global
    // Null means that only the exception's type is compared.
    const char* key;               // the KeyError's key, when a key is missing
};

// Three sources of failure keep their own Python types. A missing required key is a KeyError. A
// label_transform that dict() cannot convert gives dict()'s own TypeError or ValueError. A value
// of the wrong type is a failed pybind11 cast, which is translated to RuntimeError.
TEST(TaskFromDictTest, RejectsBadInputWithThePythonTypeExpected) {
    // A valid transform for the cases that test some other field, so that the transform cannot be
    // the reason for the failure.
    const std::string normalize = R"({"kind": "normalize"})";
    // Some rows depend on detail. In ["ab", "cde"] the first string counts as the pair a and b,
    // and the second has three characters, hence ValueError. {"task_type": 5} has a bad value too,
    // but target_table is looked up first and its absence is what gets reported. 10**400 is a
    // valid Python int that no double can hold.
    const ErrorCase cases[] = {
        {"missing target_table", R"({"target_column": "c", "task_type": "x", "label_transform": {"kind": "x"}})",
         &PyExc_KeyError, "target_table"},
        {"missing target_column", R"({"target_table": "t", "task_type": "x", "label_transform": {"kind": "x"}})",
         &PyExc_KeyError, "target_column"},
        {"missing task_type", R"({"target_table": "t", "target_column": "c", "label_transform": {"kind": "x"}})",
         &PyExc_KeyError, "task_type"},
        {"missing label_transform", R"({"target_table": "t", "target_column": "c", "task_type": "regression"})",
         &PyExc_KeyError, "label_transform"},
        {"missing kind", with_required(R"("x")", "{}"), &PyExc_KeyError, "kind"},
        {"threshold without threshold", with_required(R"("x")", R"({"kind": "threshold", "inclusive": True})"),
         &PyExc_KeyError, "threshold"},
        {"buckets without buckets", with_required(R"("x")", R"({"kind": "buckets"})"), &PyExc_KeyError, "buckets"},
        {"first missing key wins", R"({"task_type": 5})", &PyExc_KeyError, "target_table"},
        {"label_transform None", with_required(R"("x")", "None"), &PyExc_TypeError, nullptr},
        {"label_transform number", with_required(R"("x")", "3"), &PyExc_TypeError, nullptr},
        {"label_transform bad pairs", with_required(R"("x")", R"(["ab", "cde"])"), &PyExc_ValueError, nullptr},
        {"task_type None", with_required("None", normalize), &PyExc_RuntimeError, nullptr},
        {"task_type number", with_required("1", normalize), &PyExc_RuntimeError, nullptr},
        {"target_table number", R"({"target_table": 1, "target_column": "c", "task_type": "x",
                                    "label_transform": {"kind": "x"}})",
         &PyExc_RuntimeError, nullptr},
        {"kind None", with_required(R"("x")", R"({"kind": None})"), &PyExc_RuntimeError, nullptr},
        {"threshold as text", with_required(R"("x")", R"({"kind": "threshold", "threshold": "3"})"),
         &PyExc_RuntimeError, nullptr},
        {"inclusive as text", with_required(R"("x")", R"({"kind": "threshold", "threshold": 3, "inclusive": "no"})"),
         &PyExc_RuntimeError, nullptr},
        {"buckets as text", with_required(R"("x")", R"({"kind": "buckets", "buckets": "123"})"), &PyExc_RuntimeError,
         nullptr},
        {"buckets as bytes", with_required(R"("x")", R"({"kind": "buckets", "buckets": b"12"})"), &PyExc_RuntimeError,
         nullptr},
        {"buckets as bytearray", with_required(R"("x")", R"({"kind": "buckets", "buckets": bytearray(b"12")})"),
         &PyExc_RuntimeError, nullptr},
        {"buckets as generator", with_required(R"("x")", R"({"kind": "buckets", "buckets": (x for x in [1])})"),
         &PyExc_RuntimeError, nullptr},
        {"buckets as set", with_required(R"("x")", R"({"kind": "buckets", "buckets": {1.0}})"), &PyExc_RuntimeError,
         nullptr},
        {"bucket item as text", with_required(R"("x")", R"({"kind": "buckets", "buckets": [1, "2"]})"),
         &PyExc_RuntimeError, nullptr},
        {"split_strategy None", with_required(R"("x")", normalize, R"("split_strategy": None)"), &PyExc_RuntimeError,
         nullptr},
        {"time_col number", with_required(R"("x")", normalize, R"("split_strategy": "temporal", "time_col": 3)"),
         &PyExc_RuntimeError, nullptr},
        {"train_frac as text", with_required(R"("x")", normalize, R"("train_frac": "0.5")"), &PyExc_RuntimeError,
         nullptr},
        {"val_frac huge int", with_required(R"("x")", normalize, R"("val_frac": 10**400)"), &PyExc_RuntimeError,
         nullptr},
        {"inference_mode None", with_required(R"("x")", normalize, R"("inference_mode": None)"), &PyExc_RuntimeError,
         nullptr},
        {"entity_refs as pairs",
         with_required(R"("x")", normalize, R"("inference_mode": "entity_synthesis", "entity_refs": [("a", "b")])"),
         &PyExc_RuntimeError, nullptr},
        {"entity_refs value number",
         with_required(R"("x")", normalize, R"("inference_mode": "entity_synthesis", "entity_refs": {"a": 1})"),
         &PyExc_RuntimeError, nullptr},
        {"entity_refs None",
         with_required(R"("x")", normalize, R"("inference_mode": "entity_synthesis", "entity_refs": None)"),
         &PyExc_RuntimeError, nullptr},
        {"inference_agg None", with_required(R"("x")", normalize, R"("inference_agg": None)"), &PyExc_RuntimeError,
         nullptr},
    };
    // Called through a bound function, so that exceptions are translated exactly
    // as they are at the module's boundary.
    py::cpp_function convert([](const py::dict& task) { task_from_dict(task); });
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The lambda behind convert discards the TaskSpec, so no Python type has to be
            // registered for the result. A mistake in the case's own source would also arrive as
            // error_already_set and then fail the type comparison.
            convert(py::eval(c.task));
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (py::error_already_set& e) {
            EXPECT_TRUE(e.matches(*c.python_type)) << e.what();
            if (c.key != nullptr) {
                // The whole repr is compared, which requires the exception's argument to be the
                // bare key and not a sentence that mentions it.
                EXPECT_EQ(py::repr(e.value()).cast<std::string>(), std::string("KeyError('") + c.key + "')");
            }
        }
    }
}

// Converting an item can run arbitrary Python code, which may change the very list being read. The
// reader therefore cannot rely on a length taken at the start.
TEST(TaskFromDictTest, ConversionCodeMayMutateTheInput) {
    // A __float__ that empties the bucket list while it is being read.
    py::dict scope;
    // The script runs with scope as its globals, so the name buckets inside __float__ refers to
    // the same list that the task dict holds.
    py::exec(R"(
class Evil:
    def __float__(self):
        buckets.clear()
        return 4.0
buckets = [1.0, Evil(), 2.0, 3.0]
task = {"target_table": "t", "target_column": "c", "task_type": "multiclass_classification",
        "label_transform": {"kind": "buckets", "buckets": buckets}}
)",
             scope);
    const TaskSpec task = task_from_dict(scope["task"].cast<py::dict>());
    // Item 0 gives 1.0. Converting item 1 empties the list and returns 4.0, which is still stored.
    // The list now has length 0, so reading stops, and 2.0 and 3.0 are never reached.
    EXPECT_EQ(task.label_transform.buckets, (std::vector<float>{1.0f, 4.0f}));
    // Two boundaries separate three classes, so the width follows the buckets that were actually
    // read and not the four that were written.
    EXPECT_EQ(task.output_dim(), 3u);
}

}  // namespace
}  // namespace tavik
