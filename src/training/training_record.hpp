// What a training run did, as data: each epoch's loss and validation metrics, the epoch kept, the best
// validation and the test metrics, and which task rows were in which part.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "inference/metrics.hpp"
#include "task/task_split.hpp"

namespace tavik {

struct EpochRecord {
    size_t epoch = 0;
    float train_loss = 0.0f;
    EvalMetrics val;
    double seconds = 0.0;
};

struct TrainingRecord {
    std::vector<EpochRecord> epochs;
    size_t best_epoch = 0;         // 0: no epoch improved on the initial weights, which are kept
    std::string selection_metric;  // the validation metric that picked it
    EvalMetrics best_val;
    EvalMetrics test;
    TaskSplit split;
};

}  // namespace tavik
