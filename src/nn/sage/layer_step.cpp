// The layer step: products by the rows' own product kind, fused bias-and-sum kernels split over row ranges.
#include "nn/sage/layer_step.hpp"

#include "nn/sage/full_pass_rows.hpp"
#include "nn/sage/sage_kernels.hpp"
#include "util/checked_at.hpp"

namespace tavik {

// Turns aggregated means into the output rows of one node type. Each add_message call projects one
// edge type's means and adds them to the running sum in scratch.neigh; finish then adds the self
// projection and the biases and applies the activation. A product is formed over all the rows
// first, and by_rows then splits just the element-wise work. The layer and the scratch are held by
// reference, so they must outlive the step, and no other step may use the scratch between the
// first message and finish.
void by_rows(RowWorkers* workers, size_t rows, const std::function<void(size_t, size_t)>& fn) {
    if (workers != nullptr) {
        workers->for_rows(rows, kMinRowsPerRange, fn);
    } else if (rows > 0) {
        fn(0, rows);
    }
}

LayerStep::LayerStep(const SAGELayer& layer, const std::string& node_type, const StepRows& rows, SageScratch& scratch,
                     RowWorkers* workers)
    : self_(checked_at(layer.lin_self, node_type, "LayerStep")),
      bias_(checked_at(layer.bias, node_type, "LayerStep").data.data()),
      rows_(rows),
      channels_(layer.channels),
      scratch_(scratch),
      workers_(workers) {}

void LayerStep::multiply(const Linear& lin, const float* x, float* y) const {
    if (rows_.full_pass_ids != nullptr) {
        multiply_full_pass_rows(lin, x, rows_.count, *rows_.full_pass_ids, rows_.full_rows, y);
    } else {
        lin.multiply(x, rows_.count, y);
    }
}

void LayerStep::add_message(const Linear& lin, const float* means, const SideInput& side) {
    const size_t n = rows_.count;
    const size_t c = channels_;
    const bool first = !has_messages_;
    // The first product goes straight into the sum, which the kernel then starts from +0.
    std::vector<float>& target = first ? scratch_.neigh : scratch_.proj;
    target.resize(n * c);
    multiply(lin, means, target.data());
    const float* proj = target.data();
    float* sum = scratch_.neigh.data();
    const float* b = lin.bias.data.data();
    by_rows(workers_, n, [&](size_t begin, size_t end) {
        if (side.width == 0) {
            sage_kernels::add_projection(proj + begin * c, b, sum + begin * c, end - begin, c, first);
        } else {
            // The side values advance by their own width per row, not by c. Weights and bias are
            // shared by the rows and are passed without an offset.
            sage_kernels::add_projection_with_side(proj + begin * c, b, side.values + begin * side.width, side.weight,
                                                   side.width, sum + begin * c, end - begin, c, first);
        }
    });
    has_messages_ = true;
}

void LayerStep::finish(const float* self_input, bool relu, float* out, float* pre) {
    const size_t c = channels_;
    // The self product lands in the buffer that the kernel updates in place: pre when the caller
    // keeps it, otherwise out itself.
    float* acc = pre != nullptr ? pre : out;
    multiply(self_, self_input, acc);
    // Without messages scratch.neigh may still hold the sum of another step, so the kernel gets
    // null and adds zero instead.
    const float* neigh = has_messages_ ? scratch_.neigh.data() : nullptr;
    const float* self_bias = self_.bias.data.data();
    by_rows(workers_, rows_.count, [&](size_t begin, size_t end) {
        const float* n = neigh != nullptr ? neigh + begin * c : nullptr;
        if (pre != nullptr) {
            sage_kernels::finish_output_keep_pre(acc + begin * c, self_bias, n, bias_, out + begin * c, end - begin, c,
                                                 relu);
        } else {
            sage_kernels::finish_output(acc + begin * c, self_bias, n, bias_, end - begin, c, relu);
        }
    });
}

}  // namespace tavik
