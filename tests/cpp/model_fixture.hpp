// A tiny shop database with a model over it, for the prediction tests.
#pragma once

#include <memory>
#include <string>

#include "test_util.hpp"
#include "training/pipeline.hpp"

namespace tavik::test {

inline Column timestamps(std::string name, const std::vector<std::optional<int64_t>>& values) {
    Column column{std::move(name), ColumnType::TIMESTAMP, {}};
    for (const auto& v : values) column.values.push_back(v ? CellValue{*v} : kNull);
    return column;
}

// customers (numerical keys, two of them beyond 2^24 and one float apart), products
// (categorical keys), stores (no key), and the task table orders referencing all three,
// plus a missing table and a blank target.
inline Database make_shop_database() {
    Database db;
    db.name = "shop";
    db.add_table(make_table("customers",
                            {numbers("customer_id", {30, 10, 20, 16777216, 16777217}),
                             numbers("x", {1.0, -2.0, 0.5, 3.0, -1.5}), strings("segment", {"a", "b", "a", "c", "b"})},
                            "customer_id"));
    db.add_table(make_table("products", {strings("code", {"p1", "p2"}), numbers("price", {1.0, 2.0})}, "code"));
    db.add_table(make_table("stores", {numbers("store_id", {1, 2}), numbers("area", {50, 80})}));
    db.add_table(
        make_table("orders",
                   {numbers("order_id", {0, 1, 2, 3, 4, 5}), numbers("customer_id", {10, 30, 10, 20, 16777217, 99}),
                    numbers("referrer_id", {20, 20, 30, 10, 10, 10}),
                    strings("code", {"p1", "p2", "p1", "p1", "p2", "p2"}), numbers("store_id", {1, 2, 1, 2, 1, 2}),
                    numbers("warehouse_id", {1, 1, 1, 1, 1, 1}), numbers("blank_id", {1, 1, 1, 1, 1, 1}),
                    timestamps("ts", {1700000000, 1700000100, 1700000200, 1700000300, 1700000400, 1700000500}),
                    numbers("quantity", {1, 4, 2, 3, 5, 1}), numbers("amount", {1, 2, 3, 4, 5, 6})},
                   "order_id",
                   {{"customer_id", "customers"},
                    {"referrer_id", "customers"},
                    {"code", "products"},
                    {"store_id", "stores"},
                    {"warehouse_id", "warehouses"},
                    {"blank_id", ""}}));
    return db;
}

inline TaskSpec amount_task(TaskType type = TaskType::REGRESSION) {
    TaskSpec task;
    task.target_table = "orders";
    task.target_column = "amount";
    task.task_type = type;
    if (type == TaskType::MULTICLASS_CLASSIFICATION) {
        task.label_transform.kind = LabelTransformKind::BUCKETS;
        task.label_transform.buckets = {2.5f, 4.5f};
    }
    return task;
}

struct ShopModel {
    Database db = make_shop_database();
    HeteroGraph graph;
    std::unique_ptr<Model> model;

    // Built as load_model builds a model before reading its weights; the links are the declared ones.
    explicit ShopModel(const TaskSpec& task = amount_task()) {
        TrainConfig config;
        config.channels = 4;
        config.gnn_layers = 1;
        config.hidden = 8;
        config.dropout = 0.5f;  // so that a pass left in training mode would show
        ModelParts parts;
        capture_stderr(
            [&] { capture_stdout([&] { parts = build_model_to_load(std::move(db), task, config, {}, false); }); });
        db = std::move(parts.database);
        graph = std::move(parts.graph);
        model = std::move(parts.model);
    }

    // Makes the head output channel 0 of its input exactly: relu(x) - relu(-x).
    void make_head_read_channel0() {
        MLPHead& head = model->head();
        std::fill(head.fc1.weight.data.begin(), head.fc1.weight.data.end(), 0.0f);
        std::fill(head.fc1.bias.data.begin(), head.fc1.bias.data.end(), 0.0f);
        for (size_t c = 0; c < 4; ++c) {
            head.fc1.weight.data[c * 4 + c] = 1.0f;
            head.fc1.weight.data[(c + 4) * 4 + c] = -1.0f;
        }
        std::fill(head.fc2.weight.data.begin(), head.fc2.weight.data.end(), 0.0f);
        head.fc2.weight.data[0] = 1.0f;
        head.fc2.weight.data[4] = -1.0f;
        head.fc2.bias.data[0] = 0.0f;
    }

    // A head that ignores its input: every output is its bias.
    void make_head_constant(const std::vector<float>& outputs) {
        std::fill(model->head().fc2.weight.data.begin(), model->head().fc2.weight.data.end(), 0.0f);
        model->head().fc2.bias.data = outputs;
    }

    float embedding0(const std::string& table, size_t row) {
        const NodeFeatureMap emb = model->network().forward(model->encoder().transform(db), graph);
        return emb.at(table).x.at(row * 4);
    }
};

}  // namespace tavik::test
