// Serving from the cache and the partial recomputation of a perturbed row, bit for bit against the full pass.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "graph/graph_builder.hpp"
#include "inference/entity_prediction.hpp"
#include "inference/perturbed_prediction.hpp"
#include "inference/serving_cache.hpp"
#include "model_fixture.hpp"
#include "nn/sage/full_pass_rows.hpp"
#include "training/trainer.hpp"

namespace tavik {
namespace {

// Builds a random orders database, its graph and a freshly built model for each case, then
// compares scores from the serving cache and from partial recomputation with those of a full pass.
// Floats are compared through their bit patterns, so +0 and -0 differ, which == would hide. The
// cache is built once from the unchanged data; each change is then written into the database,
// scored both ways and undone before the next one. Further tests cover predictions for a row given
// by its references, when a cache stops matching, and the linear product of picked rows.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Turning whole vectors into bit patterns lets one comparison cover the length and every element.
std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float f : v) out.push_back(bits(f));
    return out;
}

// customers <- orders -> products, with one customer and one product far busier than the rest,
// and an audit table that no foreign key touches.
Database make_graph_database(size_t n_orders, size_t n_customers, std::mt19937& rng) {
    // All values are drawn from the one generator in a fixed order, so an added or removed draw
    // shifts every value drawn after it.
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    const size_t n_products = 30;
    std::vector<std::optional<double>> customer_id, x, price, order_id, order_customer, quantity, amount, audit;
    std::vector<std::optional<std::string>> segment, code, order_code, channel;
    std::vector<std::optional<int64_t>> joined;
    for (size_t i = 0; i < n_customers; ++i) {
        customer_id.push_back(static_cast<double>(i));
        // Every seventh customer, 0 included, has no x, so setting x of customer 0 fills a missing
        // cell while customer 5 has a value replaced.
        x.push_back(i % 7 == 0 ? std::nullopt : std::optional<double>(u(rng)));
        segment.push_back(std::string(1, static_cast<char>('a' + i % 4)));
        // The latest possible time is 1689999999, so the 1900000000 written by a later change lies
        // outside the data.
        joined.push_back(1600000000 + static_cast<int64_t>(rng() % 90000000));
    }
    for (size_t i = 0; i < n_products; ++i) {
        code.push_back("p" + std::to_string(i));
        price.push_back(u(rng));
    }
    for (size_t i = 0; i < n_orders; ++i) {
        order_id.push_back(static_cast<double>(i));
        // Every third order goes to customer 0: 500 of 1500, while the other 1000 spread over 350
        // customers, about three each.
        order_customer.push_back(static_cast<double>(i % 3 == 0 ? 0 : rng() % n_customers));
        // Orders whose number ends in 0, 1, 5 or 6 take p0, so at least 600 of 1500 point to one
        // product.
        order_code.push_back(i % 5 < 2 ? "p0" : "p" + std::to_string(rng() % n_products));
        quantity.push_back(u(rng));
        // Amounts are 0, 1 or 2, few enough to serve as a regression target and as classes.
        amount.push_back(static_cast<double>(rng() % 3));
        channel.push_back(i % 9 == 0 ? std::nullopt : std::optional<std::string>(i % 2 ? "web" : "shop"));
    }
    for (size_t i = 0; i < 20; ++i) audit.push_back(u(rng));
    Database db;
    db.name = "graph";
    db.add_table(test::make_table("customers",
                                  {test::numbers("customer_id", customer_id), test::numbers("x", x),
                                   test::strings("segment", segment), test::timestamps("joined", joined)},
                                  "customer_id"));
    db.add_table(test::make_table("products", {test::strings("code", code), test::numbers("price", price)}, "code"));
    db.add_table(test::make_table("orders",
                                  {test::numbers("order_id", order_id), test::numbers("customer_id", order_customer),
                                   test::strings("code", order_code), test::numbers("quantity", quantity),
                                   test::strings("channel", channel), test::numbers("amount", amount)},
                                  "order_id", {{"customer_id", "customers"}, {"code", "products"}}));
    // Both columns hold the same 20 values, and the table has neither a key nor a link, so its
    // rows get no edges.
    db.add_table(test::make_table("audit", {test::numbers("score", audit), test::numbers("level", audit)}));
    return db;
}

// The number of orders sizes the orders table even when the target is another table.
struct Case {
    TaskType type;
    std::string target_table;
    std::string target_column;
    size_t layers;
    size_t n_orders;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// without it a failing case is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.target_table << "." << c.target_column << " type " << static_cast<int>(c.type) << ", " << c.layers
         << " layers, " << c.n_orders << " orders";
}

// The graph is built once from the initial tables and handed unchanged to every pass, so a foreign
// key cell edited later changes the column but does not rebuild the edges.
struct GraphModel {
    Database db;
    HeteroGraph graph;
    std::unique_ptr<Model> model;

    explicit GraphModel(const Case& c, std::mt19937& rng) : db(make_graph_database(c.n_orders, 350, rng)) {
        test::capture_stderr([&] { graph = GraphBuilder::build(db); });
        TrainConfig config;
        config.channels = 8;
        config.gnn_layers = c.layers;
        config.hidden = 8;
        // Half the units would be dropped at random if a prediction ran with dropout on, and the
        // bit comparisons would then fail.
        config.dropout = 0.5f;
        config.task.target_table = c.target_table;
        config.task.target_column = c.target_column;
        config.task.task_type = c.type;
        if (c.type == TaskType::MULTICLASS_CLASSIFICATION) {
            config.task.label_transform.kind = LabelTransformKind::BUCKETS;
            // The cuts at 0.5 and 1.5 put the amounts 0, 1 and 2 into three separate classes.
            config.task.label_transform.buckets = {0.5f, 1.5f};
        }
        test::capture_stdout([&] { model = build_model(config, db, graph); });
    }

    std::vector<float> full_pass() {
        // Cells are edited in place between passes, so what the encoder kept from an earlier pass
        // is dropped before the tables are read again.
        model->encoder().clear_raw_cache();
        return model->predict_all(db, graph);
    }
};

// One cell change and the task rows whose score it may move.
struct Change {
    std::string table;
    std::string column;
    // A row of the changed table, which is a task row as well only if that table is the target.
    size_t row;
    CellValue value;
};

// Writes the change into the live database, where both ways of scoring read it, while the cache
// still describes the data before the change.
void expect_partial_equals_full(GraphModel& m, const ServingCache& cache, const Change& change,
                                const std::vector<size_t>& targets) {
    Column& column = m.db.get_table(change.table).get_column(change.column);
    const CellValue saved = column.values[change.row];
    column.values[change.row] = change.value;
    const std::vector<float> full = m.full_pass();
    for (size_t target : targets) {
        const float partial = predict_perturbed(*m.model, cache, m.db, m.graph, change.table, change.row, target);
        // A target past the end has no entry in the full pass and must score exactly +0.0: with
        // 1500 orders, row 1500 does.
        const float expected = target < full.size() ? full[target] : 0.0f;
        EXPECT_EQ(bits(partial), bits(expected))
            << change.table << "." << change.column << "[" << change.row << "] -> task row " << target;
    }
    // The expectations above do not stop the function, so the cell is put back even after a
    // mismatch and the next change starts from the initial data.
    column.values[change.row] = saved;
}

// Scans in row order and stops at the limit, since the busiest customer has hundreds of orders.
// The key must be of the kind the column stores: a number for customer_id, a string for code.
std::vector<size_t> orders_of(const Database& db, const std::string& column, const CellValue& key, size_t limit) {
    std::vector<size_t> rows;
    const Column& fk = db.get_table("orders").get_column(column);
    for (size_t i = 0; i < fk.values.size() && rows.size() < limit; ++i) {
        if (fk.values[i] == key) rows.push_back(i);
    }
    return rows;
}

class ServingCacheTest : public ::testing::TestWithParam<Case> {};

TEST_P(ServingCacheTest, CachedAndPartialScoresEqualTheFullPass) {
    const Case& c = GetParam();
    std::mt19937 rng(11);
    GraphModel m(c, rng);
    const std::vector<float> before = m.full_pass();
    const ServingCache cache = build_serving_cache(*m.model, m.db, m.graph);
    // Building the cache must leave the head in training mode, as it was before.
    EXPECT_TRUE(m.model->head().training);
    // If the unchanged data already disagree, the perturbed comparisons mean nothing, so this one
    // ends the test.
    ASSERT_EQ(bits(cached_predictions(*m.model, cache)), bits(before));

    const size_t n_task = m.db.get_table(c.target_table).num_rows();
    std::uniform_int_distribution<size_t> any_order(0, c.n_orders - 1);
    std::vector<std::pair<Change, std::vector<size_t>>> changes;
    // Takes its list by value, so one list of targets can serve several changes without collecting
    // the extra rows twice.
    const auto around = [&](std::vector<size_t> targets) {
        targets.push_back(0);
        targets.push_back(n_task - 1);
        targets.push_back(n_task);  // beyond the task table: 0.0
        return targets;
    };
    for (int k = 0; k < 6; ++k) {
        const size_t row = any_order(rng);
        // The modulo keeps the random target within the task table, such as the 20 audit rows; the
        // order's own number may lie beyond it and then expects 0.0.
        changes.push_back({{"orders", "quantity", row, CellValue{7.5}}, around({row, any_order(rng) % n_task})});
        // No order has the channel "phone", so this tries a category absent from the data.
        changes.push_back({{"orders", "channel", row, CellValue{std::string("phone")}}, around({row})});
        changes.push_back({{"orders", "customer_id", row, CellValue{}}, around({row})});
    }
    // The busiest customer and product, and an ordinary customer.
    for (size_t customer : {size_t{0}, size_t{5}}) {
        const CellValue key{static_cast<double>(customer)};
        // A customer's cell can reach the orders linked to it; with 60 orders customer 5 may have
        // none, which leaves just the rows added below.
        std::vector<size_t> targets = orders_of(m.db, "customer_id", key, 4);
        targets.push_back(customer);
        changes.push_back({{"customers", "x", customer, CellValue{3.25}}, around(targets)});
        changes.push_back({{"customers", "segment", customer, CellValue{}}, around(targets)});
        changes.push_back({{"customers", "joined", customer, CellValue{int64_t{1900000000}}}, around(targets)});
    }
    std::vector<size_t> p0 = orders_of(m.db, "code", CellValue{std::string("p0")}, 4);
    p0.push_back(0);
    changes.push_back({{"products", "price", 0, CellValue{-9.0}}, around(p0)});
    // No foreign key reaches the audit table.
    changes.push_back({{"audit", "score", 3, CellValue{100.0}}, around({3})});
    changes.push_back({{"audit", "level", 0, CellValue{}}, around({0, 1})});

    // Runs after all targets are collected, because orders_of reads the foreign keys that some
    // changes empty for a while.
    for (const auto& [change, targets] : changes) expect_partial_equals_full(m, cache, change, targets);

    // Restored cells: the cache and the full pass still agree.
    EXPECT_EQ(bits(m.full_pass()), bits(before));
    EXPECT_EQ(bits(cached_predictions(*m.model, cache)), bits(before));
    EXPECT_TRUE(serving_cache_matches(cache, *m.model, m.db));
}

TEST_P(ServingCacheTest, EntityPredictionFromTheCacheEqualsTheFullPass) {
    const Case& c = GetParam();
    // The audit case ends here, before any model is built.
    if (c.target_table != "orders") GTEST_SKIP() << "references are foreign keys of the orders table";
    std::mt19937 rng(12);
    GraphModel m(c, rng);
    const ServingCache cache = build_serving_cache(*m.model, m.db, m.graph);
    // The busiest customer, an ordinary one and the last one; the product reference is left out.
    for (const char* customer : {"0", "17", "349"}) {
        const std::unordered_map<std::string, std::string> refs{{"customer_id", customer}};
        EXPECT_EQ(bits(synthesize_prediction(*m.model, refs, m.db, cache.levels.back())),
                  bits(synthesize_prediction(*m.model, refs, m.db, m.graph)));
    }
}

// Depth 0 covers a model without message passing, and 60 orders for 350 customers leave most
// customers without any.
INSTANTIATE_TEST_SUITE_P(TaskTypesDepthsAndSizes, ServingCacheTest,
                         ::testing::Values(Case{TaskType::REGRESSION, "orders", "amount", 2, 1500},
                                           Case{TaskType::BINARY_CLASSIFICATION, "orders", "amount", 2, 1500},
                                           Case{TaskType::MULTICLASS_CLASSIFICATION, "orders", "amount", 2, 1500},
                                           Case{TaskType::REGRESSION, "orders", "amount", 3, 1500},
                                           Case{TaskType::BINARY_CLASSIFICATION, "orders", "amount", 1, 60},
                                           Case{TaskType::MULTICLASS_CLASSIFICATION, "orders", "amount", 2, 60},
                                           Case{TaskType::REGRESSION, "orders", "amount", 0, 200},
                                           // A task table without incoming edges.
                                           Case{TaskType::REGRESSION, "audit", "level", 2, 300}));

TEST(ServingCacheValidityTest, AnyWeightOrTableSizeChangeInvalidates) {
    std::mt19937 rng(13);
    GraphModel m(Case{TaskType::REGRESSION, "orders", "amount", 2, 100}, rng);
    const ServingCache cache = build_serving_cache(*m.model, m.db, m.graph);
    EXPECT_TRUE(serving_cache_matches(cache, *m.model, m.db));
    for (Parameter* p : {m.model->parameters().front(), m.model->parameters().back()}) {
        const float saved = p->data[0];
        // Moves the weight by the smallest step a float allows, about 6e-8 from 0.5, so a check
        // with a tolerance would miss it.
        p->data[0] = std::nextafter(saved, 10.0f);
        EXPECT_FALSE(serving_cache_matches(cache, *m.model, m.db));
        p->data[0] = saved;
    }
    m.model->task().target_table = "customers";
    EXPECT_FALSE(serving_cache_matches(cache, *m.model, m.db));
    // Put back so that the last check can fail on the table size alone.
    m.model->task().target_table = "orders";
    // One empty cell in every column keeps the columns equally long and adds a row to a table that
    // has no link to the target.
    for (Column& column : m.db.get_table("audit").columns) column.values.emplace_back();
    EXPECT_FALSE(serving_cache_matches(cache, *m.model, m.db));
}

// The BLAS may sum a small product in another order than a large one: rows taken out of a
// batch must still give the batch's bits, for every width the model uses.
TEST(LinearRowsTest, RowsGiveTheirFullBatchBits) {
    std::mt19937 rng(14);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const auto& [in, out] : std::vector<std::pair<size_t, size_t>>{
             {64, 64}, {64, 1}, {64, 3}, {64, 8}, {32, 32}, {300, 64}, {5, 64}, {1, 64}, {8, 8}}) {
        Linear lin(in, out);
        // Random biases make a product that leaves them out differ from the batch.
        for (float& b : lin.bias.data) b = u(rng);
        for (size_t n : {size_t{1}, size_t{7}, size_t{50}, size_t{1300}, size_t{5000}}) {
            std::vector<float> x(n * in);
            for (float& v : x) v = u(rng);
            std::vector<float> full(n * out);
            lin.apply(x.data(), n, full.data());
            for (size_t count : {size_t{1}, size_t{2}, size_t{19}}) {
                if (count > n) continue;
                std::vector<uint32_t> ids;
                std::vector<float> picked;
                for (size_t r = 0; r < count; ++r) {
                    // Rows are drawn with replacement and unsorted, so the same row may be asked
                    // for twice and in any order.
                    ids.push_back(static_cast<uint32_t>(rng() % n));
                    picked.insert(picked.end(), x.begin() + ids.back() * in, x.begin() + (ids.back() + 1) * in);
                }
                // Besides the picked rows, the call gets their positions in the batch and the
                // batch size.
                const std::vector<float> y = linear_rows(lin, picked.data(), count, ids, n);
                for (size_t r = 0; r < count; ++r) {
                    const std::vector<float> got(y.begin() + r * out, y.begin() + (r + 1) * out);
                    const std::vector<float> want(full.begin() + ids[r] * out, full.begin() + (ids[r] + 1) * out);
                    EXPECT_EQ(bits(got), bits(want)) << in << "->" << out << " n=" << n << " row " << ids[r];
                }
            }
        }
    }
}

}  // namespace
}  // namespace tavik
