// Entity-reference prediction: the head applied to the mean embedding of referenced entities.
#include "inference/entity_prediction.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "inference/eval_mode.hpp"
#include "inference/temporal_inputs.hpp"
#include "inference/time_consistent_embedder.hpp"
#include "util/checked_at.hpp"

namespace tavik {

namespace {

// The result points into the table's own foreign-key list, so it lasts only while that table stays
// unchanged. A column that is no foreign key gives nullptr, and the first entry wins if a column
// is listed twice.
const std::string* referenced_table(const Table& table, const std::string& column) {
    for (const auto& [fk_column, target] : table.foreign_keys) {
        if (fk_column == column) return &target;
    }
    return nullptr;
}

// A made-up row has no time as of which its entities could be seen, unless the caller names one.
void refuse_time_consistent(const Model& model) {
    if (model.is_time_consistent()) {
        throw std::invalid_argument(
            "synthesize_prediction: a time-consistent model scores existing rows only (predict_all), or "
            "entities as of a given time (predict_entity(..., as_of=t))");
    }
}

// The own-time outputs of the serving cache, when it holds the cells as they are.
const KnownSlots* known_outputs(Model& model, const Database& db) {
    // The cache is looked up here, not built: a missing or outdated one gives nullptr, and the
    // embedder then gets no stored outputs to reuse.
    if (!model.cache_usable()) return nullptr;
    const ServingCache* cache = model.current_serving_cache(db);
    return cache != nullptr ? &cache->own_time : nullptr;
}

// The predictions of `rows` embeddings through the head, which the caller holds in evaluation mode.
std::vector<float> head_predictions(Model& model, const std::vector<float>& emb, size_t rows) {
    // The head's output may be a temporary, which lives until this whole expression ends. The
    // predictions go into a new vector before that, so the raw pointer stays valid while it is
    // read.
    return model.predictions_from_outputs(model.head().forward(emb, rows).data(), rows);
}

// The embedder that scores as of a time; check_as_of has refused a model without one.
TimeConsistentEmbedder& as_of_embedder(Model& model) {
    TimeConsistentEmbedder* embedder = model.time_consistent();
    if (embedder == nullptr) throw std::logic_error("as_of_embedder: the model is not time-consistent");
    return *embedder;
}

// The table name is a pointer into the task table's foreign-key list, not a copy, so the database
// must outlive it and stay unmodified meanwhile.
struct ResolvedEntity {
    const std::string* table;
    size_t row;
};

// The referenced rows in the map's iteration order; unresolvable references are warned about and left out.
std::vector<ResolvedEntity> resolve_references(const Table& task_table,
                                               const std::unordered_map<std::string, std::string>& entity_refs,
                                               const Database& db, bool match_text) {
    std::vector<ResolvedEntity> resolved;
    for (const auto& [column, value] : entity_refs) {
        const std::string* target = referenced_table(task_table, column);
        if (target == nullptr || target->empty()) {
            std::cerr << "  Warning: FK column '" + column + "' not found in '" + task_table.name + "', skipping\n";
            continue;
        }
        const Table& referenced = db.get_table(*target);
        // Without a primary key there is no column to look the value up in; this case is passed
        // over without a message.
        if (!referenced.pkey_col) continue;
        // When the key is read as a number, a value without one throws from here and ends the
        // call, whereas a well-formed value that matches no row is just left out.
        const std::optional<size_t> row =
            find_entity_row(referenced.get_column(*referenced.pkey_col), value, match_text);
        if (!row) {
            std::cerr << "  Warning: entity " + column + "=" + value + " not found in '" + *target + "'\n";
            continue;
        }
        resolved.push_back(ResolvedEntity{target, *row});
    }
    // One resolved reference is enough to go on; the mean is then taken over the entities found,
    // not over those asked for.
    if (resolved.empty()) {
        throw std::runtime_error("synthesize_prediction: none of the entity references could be resolved");
    }
    return resolved;
}

// The head applied to the mean of the entities' embedding rows, added in reference order.
float head_of_mean(Model& model, std::vector<float>& mean, size_t count) {
    // The vector arrives holding the sums and is divided in place: sums 3 and 6 over 2 entities
    // become 1.5 and 3. The count must not be zero, which resolve_references ensures by throwing
    // on an empty result.
    const float n = static_cast<float>(count);
    for (float& v : mean) v /= n;
    // One row, the same call as ever: a product's bits may depend on its row count.
    const std::vector<float> out = model.head().forward(mean, 1);
    return model.prediction_from_output(out.data());
}

// Whether `column` of `table` is a foreign key, whose edge the graph holds under the column's name.
bool is_link_column(const HeteroGraph& graph, const std::string& table, const std::string& column) {
    // Links are judged by the graph's edges, not by the table's own list, so a foreign key for
    // which no edge was built does not count as one.
    return std::any_of(graph.edges.begin(), graph.edges.end(), [&](const auto& entry) {
        return entry.first.src_type == table && entry.first.relation == column;
    });
}

}  // namespace

// Text matching needs both the caller's request and a string key column; otherwise the value is
// read as a number. The text "07" does not find the key text "7", while as numbers the two are
// equal.
std::optional<size_t> find_entity_row(const Column& pkey, const std::string& value, bool match_text) {
    if (!match_text || !is_string_type(pkey.type)) return find_entity_row(pkey, value);
    for (size_t i = 0; i < pkey.values.size(); ++i) {
        if (!pkey.is_null(i) && pkey.get_text(i) == value) return i;
    }
    return std::nullopt;
}

// A linear scan for the parsed number: " 42.0x" reads as 42 and finds the key 42, while "nan"
// parses but equals no key, so it finds nothing.
std::optional<size_t> find_entity_row(const Column& pkey, const std::string& value) {
    const double key = std::stod(value);
    for (size_t i = 0; i < pkey.values.size(); ++i) {
        // The null test comes first, so the accessor is not asked for the value of a null cell.
        if (!pkey.is_null(i) && pkey.get_numerical(i) == key) return i;
    }
    return std::nullopt;
}

// Embeds the whole database once and leaves resolving and scoring to the overload that takes
// embeddings. To score several made-up rows over the same cells, compute the embeddings once and
// call that overload directly.
float synthesize_prediction(Model& model, const std::unordered_map<std::string, std::string>& entity_refs,
                            const Database& db, const HeteroGraph& graph, bool match_text) {
    refuse_time_consistent(model);
    NodeFeatureMap emb;
    {
        // The block ends this guard before the overload opens its own. A guard's end sets training
        // mode whatever was set before, so with nested guards the inner one would also end
        // evaluation mode for the outer.
        EvalMode eval_mode(model.head());
        emb = model.network().forward_inference(model.encoder().transform(db), graph);
    }
    return synthesize_prediction(model, entity_refs, db, emb, match_text);
}

float synthesize_prediction(Model& model, const std::unordered_map<std::string, std::string>& entity_refs,
                            const Database& db, const NodeFeatureMap& emb, bool match_text) {
    refuse_time_consistent(model);
    EvalMode eval_mode(model.head());
    const Table& task_table = db.get_table(model.task().target_table);
    const std::vector<ResolvedEntity> resolved = resolve_references(task_table, entity_refs, db, match_text);
    const size_t channels = model.channels();
    // Sums are added in reference order, and an entity reached through two columns counts twice.
    // The 0 label in the gathered sample is a filler, since gathering goes by the row.
    std::vector<float> mean(channels, 0.0f);
    for (const ResolvedEntity& entity : resolved) {
        // gather checks the row against the embedding matrix it reads.
        const std::vector<float> x =
            model.gather(checked_at(emb, *entity.table, "synthesize_prediction"), {TaskSample{entity.row, 0.0f}});
        for (size_t k = 0; k < channels; ++k) mean[k] += x[k];
    }
    return head_of_mean(model, mean, resolved.size());
}

// Groups the references by table so that one embed_at call serves them together, then averages the
// results in reference order. The embedder has to be prepared for this database and graph before
// it is queried.
float synthesize_prediction_as_of(Model& model, const std::unordered_map<std::string, std::string>& entity_refs,
                                  const Database& db, const HeteroGraph& graph, int64_t as_of, bool match_text) {
    check_as_of("synthesize_prediction", model, as_of);
    EvalMode eval_mode(model.head());
    const Table& task_table = db.get_table(model.task().target_table);
    const std::vector<ResolvedEntity> resolved = resolve_references(task_table, entity_refs, db, match_text);
    model.embedder().prepare(db, graph);
    SlotLevel queries;
    std::vector<size_t> position(resolved.size());
    for (size_t i = 0; i < resolved.size(); ++i) {
        SlotSet& slots = queries[*resolved[i].table];
        // The position is read before the row is appended and counts within one table. References
        // to user 3, item 5 and user 7 give the users the slots 3 and 7, and the positions 0, 0
        // and 1.
        position[i] = slots.size();
        slots.row.push_back(static_cast<int64_t>(resolved[i].row));
        slots.time.push_back(as_of);
    }
    const auto& emb = as_of_embedder(model).embed_at(db, std::move(queries), known_outputs(model, db));
    const size_t channels = model.channels();
    std::vector<float> mean(channels, 0.0f);
    for (size_t i = 0; i < resolved.size(); ++i) {
        // Embeddings are packed by slot, so with 4 channels position 1 starts at float 4. This
        // relies on the output keeping the order in which the slots were added.
        const float* x =
            checked_at(emb, *resolved[i].table, "synthesize_prediction_as_of").data() + position[i] * channels;
        for (size_t k = 0; k < channels; ++k) mean[k] += x[k];
    }
    return head_of_mean(model, mean, resolved.size());
}

std::vector<float> predict_rows_as_of(Model& model, const Database& db, const HeteroGraph& graph,
                                      const std::vector<int64_t>& rows, const std::vector<int64_t>& times) {
    // Every time is checked before any embedding work, so one bad time refuses the whole batch.
    // Times pair with rows by index, so both lists need the same length.
    for (int64_t t : times) check_as_of("predict_rows_as_of", model, t);
    EvalMode eval_mode(model.head());
    model.embedder().prepare(db, graph);
    const std::string& target = model.task().target_table;
    SlotLevel queries;
    queries[target] = SlotSet{rows, times, false, {}};
    const std::vector<float>& emb = checked_at(
        as_of_embedder(model).embed_at(db, std::move(queries), known_outputs(model, db)), target, "predict_rows_as_of");
    return head_predictions(model, emb, rows.size());
}

float predict_task_row(Model& model, const Database& db, const HeteroGraph& graph, int64_t row,
                       std::optional<int64_t> time) {
    // A requested time makes this a batch of one; without it the embedder is given no time and
    // uses the row's own.
    if (time) return predict_rows_as_of(model, db, graph, {row}, {*time})[0];
    EvalMode eval_mode(model.head());
    model.embedder().prepare(db, graph);
    return head_predictions(model, as_of_embedder(model).embed(db, {row}), 1)[0];
}

// First rules out changes that reach further than the row's own inputs, then scores with that
// row's fresh values laid over the cached view. An empty result is no error but a request to score
// afresh.
std::optional<float> predict_task_row_changed(Model& model, const Database& db, const HeteroGraph& graph, int64_t row,
                                              std::optional<int64_t> time, const std::string& table, size_t changed_row,
                                              const std::vector<std::string>& columns) {
    if (time) check_as_of("predict_task_row_changed", model, *time);
    const TaskSpec& task = model.task();
    const std::string time_column = row_time_column(task, db, table);
    // A row whose time comes from the rows it links to moves in time when a link of it changes.
    bool inherits = false;
    if (model.config().inherit_row_times) {
        const std::vector<std::string> inheriting = inheriting_time_types(db, graph, task);
        inherits = std::find(inheriting.begin(), inheriting.end(), table) != inheriting.end();
    }
    for (const std::string& column : columns) {
        if (column == time_column) return std::nullopt;  // moves the row in its neighbours' time order
        if (inherits && is_link_column(graph, table, column)) return std::nullopt;
        // With label history, labels are model inputs too, so a changed target cell is more than a
        // changed feature of one row.
        if (model.config().label_history && table == task.target_table && column == task.target_column) {
            return std::nullopt;
        }
    }
    if (model.encoder().has_one_hot_blocks(table)) return std::nullopt;
    TimeConsistentEmbedder& embedder = as_of_embedder(model);
    // A view built now would hold the changed cells.
    if (!embedder.is_warm(db, graph)) return std::nullopt;
    EvalMode eval_mode(model.head());
    // The changed row is read from the cells as they are now. The embedder is deliberately left
    // unprepared in this method, as preparing could rebuild its view from the changed cells.
    const ChangedRow changed{table, static_cast<int64_t>(changed_row),
                             model.encoder().raw_row(table, db.get_table(table), changed_row)};
    return head_predictions(model, embedder.embed_changed(db, row, time, changed), 1)[0];
}

void check_as_of(const std::string& operation, const Model& model, int64_t as_of) {
    // The model is tested before the time, so a model that is not time-consistent gets this
    // message even for the reserved value.
    if (!model.is_time_consistent()) {
        throw std::invalid_argument(operation + ": as_of needs a time-consistent model (time_consistent=True)");
    }
    if (as_of == kNoTime) {
        throw std::invalid_argument(operation + ": as_of " + std::to_string(as_of) +
                                    " is not a time (it stands for a missing one)");
    }
}

}  // namespace tavik
