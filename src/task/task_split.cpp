// Split building: labelled samples of the target table, ordered and cut into three parts.
#include "task/task_split.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "task/task_spec.hpp"

namespace tavik {

namespace {

struct SplitRecord {
    uint64_t row;
    int64_t time;  // 0 under RANDOM
    float raw_label;
};

// Fixed-seed xorshift64* Fisher-Yates: the same records always come out in the same order.
void shuffle_records(std::vector<SplitRecord>& records) {
    uint64_t s = 0x9e3779b97f4a7c15ULL;
    for (size_t m = records.size(); m >= 2; --m) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const uint64_t r = s * 0x2545f4914f6cdd1dULL;
        std::swap(records[m - 1], records[r % m]);
    }
}

// frac * n truncated toward zero, held within 0..n so that no fraction can read past the records.
size_t cut_point(float frac, size_t n) {
    const float product = frac * static_cast<float>(n);
    if (!(product > 0.0f)) return 0;
    if (product >= 18446744073709551616.0f) return n;
    return std::min(static_cast<size_t>(product), n);
}

// Mean and std of the first n_train raw labels; an empty training part keeps the neutral 0 and 1.
void compute_normalization(const std::vector<SplitRecord>& records, size_t n_train, LabelTransform& transform) {
    transform.mean = 0.0f;
    transform.std = 1.0f;
    if (n_train == 0) return;
    double sum = 0.0;
    double sumsq = 0.0;
    for (size_t p = 0; p < n_train; ++p) {
        const float x = records[p].raw_label;
        sum += static_cast<double>(x);
        sumsq += static_cast<double>(x * x);
    }
    const auto count = static_cast<double>(n_train);
    const auto mean = static_cast<float>(sum / count);
    const auto ex2 = static_cast<float>(sumsq / count);
    const float variance = std::fma(-mean, mean, ex2);
    transform.mean = mean;
    transform.std = variance > 1e-8f ? std::sqrt(variance) : 1.0f;
}

std::string format_label(float label) {
    std::ostringstream out;
    out << label;
    return out.str();
}

// A numerical time truncated toward zero. Converting a value that no 64-bit integer holds (NaN,
// infinities, magnitudes from 2^63 on) is undefined, so such a time is refused instead of ordered.
int64_t numerical_time(const Column& time, size_t row) {
    const double value = time.get_numerical(row);
    if (!(value >= -0x1p63 && value < 0x1p63)) {
        std::ostringstream message;
        message << "TaskSpec: time column '" << time.name << "' holds " << value << " at row " << row
                << ", outside the 64-bit time range";
        throw std::runtime_error(message.str());
    }
    return static_cast<int64_t>(value);
}

// The labelled rows of the target table (with a time under a temporal split), in row order. The target's
// type is checked at the first labelled row.
std::vector<SplitRecord> collect_records(const Table& table, const Column& target, const Column* time,
                                         const std::string& target_column) {
    const size_t num_rows = table.num_rows();
    std::vector<SplitRecord> records;
    records.reserve(num_rows);
    for (size_t j = 0; j < num_rows; ++j) {
        if (target.is_null(j)) continue;
        if (target.type != ColumnType::NUMERICAL) {
            throw std::runtime_error("TaskSpec: target column '" + target_column + "' must be NUMERICAL");
        }
        const auto raw_label = static_cast<float>(target.get_numerical(j));
        int64_t time_value = 0;
        if (time != nullptr) {
            if (time->is_null(j)) continue;
            time_value = time->type != ColumnType::NUMERICAL ? time->get_timestamp(j) : numerical_time(*time, j);
        }
        records.push_back({j, time_value, raw_label});
    }
    return records;
}

// The label transform with its statistics fitted on the first n_train records, when it normalises.
LabelTransform fitted_transform(const LabelTransform& given, const std::vector<SplitRecord>& records, size_t n_train,
                                const std::string& target_column) {
    LabelTransform transform = given;
    if (transform.kind != LabelTransformKind::NORMALIZE) return transform;
    compute_normalization(records, n_train, transform);
    // Squares of labels beyond about 1.8e19 overflow single precision; standardising with an
    // infinite or NaN statistic would train a model that predicts nothing but infinities.
    if (!std::isfinite(transform.mean) || !std::isfinite(transform.std)) {
        throw std::runtime_error("TaskSpec: cannot normalize target column '" + target_column +
                                 "': its training labels overflow single-precision statistics (mean " +
                                 format_label(transform.mean) + ", std " + format_label(transform.std) +
                                 "); labels must stay below about 1.8e19 in magnitude");
    }
    return transform;
}

// The losses and metrics index their per-class counters with the truncated label.
void check_class_labels(const std::vector<float>& labels, const std::vector<SplitRecord>& records, size_t num_classes,
                        const std::string& target_column) {
    for (size_t p = 0; p < labels.size(); ++p) {
        if (!(labels[p] >= 0.0f && labels[p] < static_cast<float>(num_classes))) {
            throw std::runtime_error("TaskSpec: target column '" + target_column + "' gives class label " +
                                     format_label(labels[p]) + " at row " + std::to_string(records[p].row) +
                                     ", outside 0.." + std::to_string(num_classes - 1));
        }
    }
}

}  // namespace

TaskSplit TaskSpec::build_split(const Database& db) {
    const Table& table = db.get_table(target_table);
    if (!table.has_column(target_column)) {
        throw std::runtime_error("TaskSpec: column '" + target_column + "' not found in table '" + target_table + "'");
    }
    const Column& target = table.get_column(target_column);

    const bool temporal = split_strategy == SplitStrategy::TEMPORAL;
    const Column* time = nullptr;
    if (temporal) {
        const std::string name = time_col ? *time_col : table.time_col.value_or("");
        if (name.empty()) {
            throw std::runtime_error("TaskSpec: temporal split requested but no time_col for '" + target_table + "'");
        }
        time = &table.get_column(name);
    }

    std::vector<SplitRecord> records = collect_records(table, target, time, target_column);
    if (temporal) {
        std::sort(records.begin(), records.end(),
                  [](const SplitRecord& a, const SplitRecord& b) { return a.time < b.time; });
    } else {
        shuffle_records(records);
    }

    const size_t n = records.size();
    const size_t n_train = cut_point(train_frac, n);
    const size_t n_trainval = cut_point(train_frac + val_frac, n);

    // Transform with a local copy, so that a rejected split leaves this task unchanged.
    const LabelTransform transform = fitted_transform(label_transform, records, n_train, target_column);
    std::vector<float> labels(n);
    for (size_t p = 0; p < n; ++p) labels[p] = transform.apply(records[p].raw_label);
    if (task_type == TaskType::MULTICLASS_CLASSIFICATION)
        check_class_labels(labels, records, output_dim(), target_column);

    if (transform.kind == LabelTransformKind::NORMALIZE) {
        label_transform.mean = transform.mean;
        label_transform.std = transform.std;
    }

    TaskSplit split;
    for (size_t p = 0; p < n; ++p) {
        const TaskSample sample{records[p].row, labels[p]};
        if (p < n_train) {
            split.train.push_back(sample);
        } else if (p < n_trainval) {
            split.val.push_back(sample);
        } else {
            split.test.push_back(sample);
        }
    }
    return split;
}

namespace {

// "12 samples (0: 5, 1: 7)" for a classification, "12 samples" otherwise.
std::string describe_part(const std::vector<TaskSample>& part, bool classification, size_t* classes) {
    std::string out = std::to_string(part.size()) + (part.size() == 1 ? " sample" : " samples");
    *classes = 0;
    if (!classification || part.empty()) return out;
    std::vector<float> labels;
    for (const TaskSample& sample : part) labels.push_back(sample.label);
    std::sort(labels.begin(), labels.end());
    out += " (";
    for (size_t i = 0; i < labels.size();) {
        size_t j = i;
        while (j < labels.size() && labels[j] == labels[i]) ++j;
        std::ostringstream value;
        value << labels[i];
        out += (*classes == 0 ? "" : ", ") + value.str() + ": " + std::to_string(j - i);
        ++*classes;
        i = j;
    }
    return out + ")";
}

}  // namespace

void check_labelled_parts(const TaskSpec& task, const TaskSplit& split) {
    const bool classification = task.task_type != TaskType::REGRESSION;
    const std::string target = task.target_table + "." + task.target_column;
    if (split.train.empty() && split.val.empty() && split.test.empty()) {
        throw std::invalid_argument("Trainer: the target " + target +
                                    " has no label: no row has both a label and what the split needs (a time)");
    }
    const char* names[3] = {"training", "validation", "test"};
    const std::vector<TaskSample>* parts[3] = {&split.train, &split.val, &split.test};
    size_t classes[3];
    std::string counts;
    for (size_t p = 0; p < 3; ++p) {
        counts +=
            std::string(p == 0 ? "" : "; ") + names[p] + ": " + describe_part(*parts[p], classification, &classes[p]);
    }
    for (size_t p = 0; p < 3; ++p) {
        if (parts[p]->empty()) {
            throw std::invalid_argument("Trainer: the " + std::string(names[p]) + " part of " + target +
                                        " has no labelled sample (" + counts + "); label more rows or move the split");
        }
        if (classification && classes[p] < 2) {
            throw std::invalid_argument("Trainer: every sample of the " + std::string(names[p]) + " part of " + target +
                                        " has the same class (" + counts +
                                        "), so it can neither teach nor judge a classifier; move the split or "
                                        "change the label");
        }
    }
}

}  // namespace tavik
