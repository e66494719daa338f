// Evaluation mode of the head for the duration of a scoring pass.
#pragma once

#include "nn/dense/mlp_head.hpp"

namespace tavik {

// No dropout while it lives; training mode again afterwards, even when the pass fails.
class EvalMode {
public:
    explicit EvalMode(MLPHead& head) : head_(head) { head_.training = false; }
    EvalMode(const EvalMode&) = delete;
    EvalMode& operator=(const EvalMode&) = delete;
    ~EvalMode() { head_.training = true; }

private:
    MLPHead& head_;
};

}  // namespace tavik
