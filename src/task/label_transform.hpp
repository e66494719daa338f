// The raw-label-to-training-target transform of a task.
#pragma once

#include <cstdint>
#include <vector>

namespace tavik {

enum class LabelTransformKind : int32_t {
    THRESHOLD = 0,
    IDENTITY = 1,
    NORMALIZE = 2,
    BUCKETS = 3,
};

struct LabelTransform {
    LabelTransformKind kind = LabelTransformKind::IDENTITY;
    float threshold = 0.0f;
    // With THRESHOLD: whether a label equal to the threshold counts as positive.
    bool inclusive = true;
    // Boundaries meant to ascend; neither checked nor sorted.
    std::vector<float> buckets;
    // Filled by the split builder under NORMALIZE; the trainer maps predictions back with them.
    float mean = 0.0f;
    float std = 1.0f;

    float apply(float x) const;
};

}  // namespace tavik
