// Entity-reference prediction: the head applied to the mean embedding of referenced entities.
#include "inference/entity_prediction.hpp"

#include <iostream>
#include <stdexcept>

#include "data/checked_at.hpp"
#include "training/eval_mode.hpp"
#include "training/trainer.hpp"

namespace tavik {

namespace {

const std::string* referenced_table(const Table& table, const std::string& column) {
    for (const auto& [fk_column, target] : table.foreign_keys) {
        if (fk_column == column) return &target;
    }
    return nullptr;
}

// A made-up row has no time as of which its entities could be seen.
void refuse_time_consistent(const Trainer& trainer) {
    if (trainer.config.time_consistent) {
        throw std::invalid_argument(
            "synthesize_prediction: a time-consistent model scores existing rows only (predict_all)");
    }
}

}  // namespace

std::optional<size_t> find_entity_row(const Column& pkey, const std::string& value) {
    const double key = std::stod(value);
    for (size_t i = 0; i < pkey.values.size(); ++i) {
        if (!pkey.is_null(i) && pkey.get_numerical(i) == key) return i;
    }
    return std::nullopt;
}

float synthesize_prediction(Trainer& trainer, const std::unordered_map<std::string, std::string>& entity_refs,
                            const Database& db, const HeteroGraph& graph) {
    refuse_time_consistent(trainer);
    NodeFeatureMap emb;
    {
        EvalMode eval_mode(trainer.head);
        emb = trainer.gnn.forward_inference(trainer.encoder.transform(db), graph);
    }
    return synthesize_prediction(trainer, entity_refs, db, emb);
}

float synthesize_prediction(Trainer& trainer, const std::unordered_map<std::string, std::string>& entity_refs,
                            const Database& db, const NodeFeatureMap& emb) {
    refuse_time_consistent(trainer);
    EvalMode eval_mode(trainer.head);
    const Table& task_table = db.get_table(trainer.config.task.target_table);

    const size_t channels = trainer.config.channels;
    std::vector<float> mean(channels, 0.0f);
    int32_t resolved = 0;
    for (const auto& [column, value] : entity_refs) {
        const std::string* target = referenced_table(task_table, column);
        if (target == nullptr || target->empty()) {
            std::cerr << "  Warning: FK column '" + column + "' not found in '" + task_table.name + "', skipping\n";
            continue;
        }
        const Table& referenced = db.get_table(*target);
        if (!referenced.pkey_col) continue;
        const std::optional<size_t> row = find_entity_row(referenced.get_column(*referenced.pkey_col), value);
        if (!row) {
            std::cerr << "  Warning: entity " + column + "=" + value + " not found in '" + *target + "'\n";
            continue;
        }
        // gather checks the row against the embedding matrix it reads.
        const std::vector<float> x = trainer.gather(checked_at(emb, *target), {TaskSample{*row, 0.0f}});
        for (size_t k = 0; k < channels; ++k) mean[k] += x[k];
        ++resolved;
    }
    if (resolved == 0) throw std::runtime_error("synthesize_prediction: none of the entity references could be resolved");
    const float count = static_cast<float>(resolved);
    for (float& v : mean) v /= count;

    // One row, the same call as ever: a product's bits may depend on its row count.
    const std::vector<float> out = trainer.head.forward(mean, 1);
    return trainer.prediction_from_output(out.data());
}

}  // namespace tavik
