// Label transforms: threshold, standardisation and bucketing.
#include "task/label_transform.hpp"

#include <cstddef>

namespace tavik {

float LabelTransform::apply(float x) const {
    switch (kind) {
        case LabelTransformKind::THRESHOLD:
            // Written so that a NaN compares false both ways and gives 0.
            return (x > threshold || (inclusive && x == threshold)) ? 1.0f : 0.0f;
        case LabelTransformKind::NORMALIZE: return (x - mean) / std;
        case LabelTransformKind::BUCKETS: {
            // Stops at the first boundary above x, so a descending list is not a sorted count.
            size_t count = 0;
            for (float boundary : buckets) {
                if (!(x >= boundary)) break;
                ++count;
            }
            return static_cast<float>(count);
        }
        case LabelTransformKind::IDENTITY: break;
    }
    return x;
}

}  // namespace tavik
