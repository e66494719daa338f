// Trainer: construction order and summary, the batch step, training loop printouts, scoring, weights.
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "graph/graph_builder.hpp"
#include "test_util.hpp"
#include "training/selection_metric.hpp"
#include "training/trainer.hpp"

namespace tavik {
namespace {

using test::capture_stdout;
using test::make_table;
using test::numbers;

// users (key id, age, label y) <- orders (key oid, user_id, amount): two node types, two edge types.
Database make_shop(size_t users = 10) {
    // Every column is built as optional doubles, so a null cell is simply an empty optional. Only
    // the amount column contains any.
    std::vector<std::optional<double>> ids, ages, ys, oids, refs, amounts;
    for (size_t u = 0; u < users; ++u) {
        ids.push_back(double(u));
        // The product is reduced first, so ages stay within 20 to 49: user 5 gives 35 % 30 = 5 and
        // an age of 25.
        ages.push_back(20.0 + double(u * 7 % 30));
        ys.push_back(double(u % 3));
    }
    // There are twice as many orders as users, and the reference wraps round, so each user has
    // exactly two orders. With 10 users, orders 3 and 13 both point at user 3.
    for (size_t o = 0; o < 2 * users; ++o) {
        oids.push_back(double(o));
        refs.push_back(double(o % users));
        amounts.push_back(std::nullopt);
        // Every fourth order, beginning with order 0, keeps a null amount. Order 5 gets 7.5. With
        // 10 users that leaves 5 nulls in 20 rows.
        if (o % 4 != 0) amounts.back() = double(o) * 1.5;
    }
    Database db;
    db.name = "python_db";
    db.add_table(make_table("users", {numbers("id", ids), numbers("age", ages), numbers("y", ys)}, "id"));
    // The column order matters to the excluded-keys test, which removes amount by popping the last
    // column of this table.
    db.add_table(make_table("orders", {numbers("oid", oids), numbers("user_id", refs), numbers("amount", amounts)},
                            "oid", {{"user_id", "users"}}));
    return db;
}

// The cut points suit the column y, whose values are 0, 1 and 2: the threshold 0.5 separates 0
// from 1 and 2, and the two bucket edges 0.5 and 1.5 put each value in a class of its own. The
// normalising mean and deviation are left for the caller to set.
TaskSpec make_task(TaskType type, LabelTransformKind kind = LabelTransformKind::IDENTITY) {
    TaskSpec task;
    task.target_table = "users";
    task.target_column = "y";
    task.task_type = type;
    task.label_transform.kind = kind;
    if (kind == LabelTransformKind::THRESHOLD) task.label_transform.threshold = 0.5f;
    if (kind == LabelTransformKind::BUCKETS) task.label_transform.buckets = {0.5f, 1.5f};
    return task;
}

// Channels and hidden are small to keep training quick, and they differ from each other, so a
// tensor sized with the wrong one of the two does not match. Tests adjust the returned copy before
// they build a trainer from it.
TrainConfig make_config(TaskSpec task, size_t epochs = 3) {
    TrainConfig config;
    config.channels = 4;
    config.hidden = 5;
    config.epochs = epochs;
    config.lr = 0.01f;
    config.task = std::move(task);
    return config;
}

// Members are initialised in the order they are declared, and the graph is built from db, so db
// has to stay first.
struct Fixture {
    Database db = make_shop();
    HeteroGraph graph = GraphBuilder::build(db);
};

// Construction prints a summary, so it runs inside the capture and the text is handed back only
// when the caller asks for it. The trainer is declared outside the lambda so that it outlives the
// capture. An exception from the constructor reaches the caller, which the learning rate test
// depends on.
std::unique_ptr<Trainer> make_trainer(const Fixture& f, const TrainConfig& config, std::string* printed = nullptr) {
    std::unique_ptr<Trainer> trainer;
    const std::string out = capture_stdout([&] { trainer = std::make_unique<Trainer>(config, f.db, f.graph); });
    if (printed) *printed = out;
    return trainer;
}

TEST(TrainerTest, ConstructionDrawsNetworkThenHeadThenProjections) {
    Fixture f;
    std::string printed;
    // This is a copy of the generator's state, not a reference to it. Putting it back later lets
    // the test draw the same random numbers a second time.
    const std::mt19937 before = init_generator();
    auto trainer = make_trainer(f, make_config(make_task(TaskType::BINARY_CLASSIFICATION)), &printed);
    // 4 projection tensors + 2 layers x (3 x 2 + 2 x 2) + 4 head tensors.
    ASSERT_EQ(trainer->model().parameters().size(), 28u);
    size_t floats = 0;
    // The float total is summed from the tensors themselves, so the expected summary line follows
    // any change to the layer sizes. Only the tensor count of 28 is written out by hand.
    for (const Parameter* p : trainer->model().parameters()) floats += p->data.size();
    EXPECT_EQ(printed, "  Trainable tensors: 28  total floats: " + std::to_string(floats) + "\n");

    // Replaying the shared generator: network first, then head, then the projections.
    init_generator() = before;
    // The order of these constructions is what is being tested, because each one takes its numbers
    // from the same shared generator. Swapping the network and the head would give both of them
    // different values.
    HeteroGraphSAGE gnn(4, 2, f.graph.node_types(), f.graph.edge_types());
    MLPHead head(4, 5, 0.3f, 1);
    HeteroEncoder encoder(4);
    // The target has to be named before fit, since the target column is left out of the features.
    // With y still among them, the users projection would have another shape and would use up a
    // different count of random numbers.
    encoder.target_table = "users";
    encoder.target_column = "y";
    encoder.fit(f.db);
    // The parameter list runs encoder, network, head, although the encoder's projections are drawn
    // last. Comparing index by index therefore checks the order of the list as well as the order
    // of drawing.
    std::vector<Parameter*> expected = encoder.parameters();
    for (Parameter* p : gnn.parameters()) expected.push_back(p);
    for (Parameter* p : head.parameters()) expected.push_back(p);
    ASSERT_EQ(expected.size(), trainer->model().parameters().size());
    for (size_t p = 0; p < expected.size(); ++p)
        EXPECT_EQ(trainer->model().parameters()[p]->data, expected[p]->data) << p;
}

// Of the three users columns, id is the key and y the target, so age is the only feature. Naming
// it as the time column takes the width from 1 to 0, which makes the exclusion visible in raw_dim.
TEST(TrainerTest, TaskTimeColumnIsExcludedOnlyWhenNamed) {
    Fixture f;
    TaskSpec task = make_task(TaskType::REGRESSION);
    auto without = make_trainer(f, make_config(task));
    EXPECT_EQ(without->model().encoder().task_time_column, "");
    task.time_col = "age";
    auto with = make_trainer(f, make_config(task));
    EXPECT_EQ(with->model().encoder().task_time_table, "users");
    EXPECT_EQ(with->model().encoder().task_time_column, "age");
    EXPECT_EQ(with->model().encoder().raw_dim("users"), 0u);  // age excluded, y is the target
    EXPECT_EQ(without->model().encoder().raw_dim("users"), 1u);
}

TEST(TrainerTest, BatchStepAccumulatesRepeatedRowsAndForwardOnlyTouchesNothing) {
    Fixture f;
    auto trainer = make_trainer(f, make_config(make_task(TaskType::REGRESSION)));
    // The embeddings are computed once and reused by the calls below. forward_pass_batch starts
    // from these finished node features, so the encoder and the network are not run again.
    const NodeFeatureMap emb = trainer->model().network().forward(trainer->model().encoder().transform(f.db), f.graph);
    NodeGradMap grads;
    // The step adds into buffers that the caller provides, so each node type needs one of the same
    // length as its features, filled with zeros.
    for (const auto& [type, features] : emb) grads[type].assign(features.x.size(), 0.0f);
    // Row 5 appears twice, at batch positions 0 and 2. Code that assigned gradients to the node
    // instead of adding them would lose one of the two.
    const std::vector<TaskSample> batch{{5, 1.0f}, {2, 0.0f}, {5, 1.0f}};

    // With the last argument false the loss is still returned, but neither the node buffers nor
    // the head's gradients may change. The checks after it compare both with zeros.
    const float forward_only = trainer->forward_pass_batch(emb, batch, grads, false);
    for (const auto& entry : grads) EXPECT_EQ(entry.second, std::vector<float>(entry.second.size(), 0.0f));
    for (const Parameter* p : trainer->model().head().parameters())
        EXPECT_EQ(p->grad, std::vector<float>(p->grad.size(), 0.0f));

    // The same batch with the backward part switched on has to return exactly the same loss, so
    // the comparison is for equality and not for closeness.
    const float with_backward = trainer->forward_pass_batch(emb, batch, grads, true);
    EXPECT_EQ(forward_only, with_backward);
    const std::vector<float>& g = grads.at("users");
    const size_t c = trainer->config().channels;
    // Both arrays are flat with c floats to a row. With c = 4, user 5 owns floats 20 to 23, which
    // must equal the sum of batch floats 0 to 3 and 8 to 11. User 2 takes batch row 1 alone, and
    // user 0, which is not in the batch, stays at zero.
    for (size_t k = 0; k < c; ++k) {
        EXPECT_EQ(g[5 * c + k], trainer->batch_grad()[0 * c + k] + trainer->batch_grad()[2 * c + k]);
        EXPECT_EQ(g[2 * c + k], trainer->batch_grad()[1 * c + k]);
        EXPECT_EQ(g[0 * c + k], 0.0f);
    }
    // The batch step reaches the target table only. Gradients for orders come later, from the
    // network's own backward pass.
    EXPECT_TRUE(std::all_of(grads.at("orders").begin(), grads.at("orders").end(), [](float v) { return v == 0.0f; }));

    // An empty map has no buffer for the target type. The lookup must fail with a message naming
    // the type, and must not quietly add an entry.
    NodeGradMap no_target;
    test::expect_throw_message<std::out_of_range>(
        [&] { trainer->forward_pass_batch(emb, batch, no_target, true); },
        "unordered_map::at: key not found (Trainer::forward_pass_batch: 'users')");
    // The shop has users 0 to 9, so row 10 is the first one out of range. It is refused even when
    // only the forward part is asked for.
    EXPECT_THROW(trainer->forward_pass_batch(emb, {{10, 0.0f}}, grads, false), std::runtime_error);
}

// The transform turns a raw head output into the served value. A binary output of 0 becomes the
// probability 0.5. A normalised regression is scaled back, 1.5 * 2 + 10 = 13. An identity
// regression passes through unchanged.
TEST(TrainerTest, OutputTransform) {
    Fixture f;
    auto binary = make_trainer(f, make_config(make_task(TaskType::BINARY_CLASSIFICATION)));
    EXPECT_EQ(binary->model().apply_output_transform(0.0f), 0.5f);
    TaskSpec normalized = make_task(TaskType::REGRESSION, LabelTransformKind::NORMALIZE);
    normalized.label_transform.mean = 10.0f;
    normalized.label_transform.std = 2.0f;
    auto regression = make_trainer(f, make_config(normalized));
    EXPECT_EQ(regression->model().apply_output_transform(0.0f), 10.0f);
    EXPECT_EQ(regression->model().apply_output_transform(1.5f), 13.0f);
    auto identity = make_trainer(f, make_config(make_task(TaskType::REGRESSION)));
    EXPECT_EQ(identity->model().apply_output_transform(0.0f), 0.0f);
}

// The parts are lists of row numbers, and label is called once for each entry. Nothing here
// requires the parts to be disjoint: some tests put a row in both training and validation to
// control which labels each part holds.
TaskSplit split_of(const std::vector<size_t>& train, const std::vector<size_t>& val, const std::vector<size_t>& test,
                   const std::function<float(size_t)>& label) {
    TaskSplit split;
    for (size_t r : train) split.train.push_back({r, label(r)});
    for (size_t r : val) split.val.push_back({r, label(r)});
    for (size_t r : test) split.test.push_back({r, label(r)});
    return split;
}

// Runs a whole fit and returns what it printed to stdout. The metrics that fit returns are copied
// to best when a pointer is given. Text on stderr is not included, so tests that expect warnings
// wrap this call in a second capture.
std::string fit_output(Trainer& trainer, const TaskSplit& split, const Fixture& f, EvalMetrics* best = nullptr) {
    return capture_stdout([&] {
        const EvalMetrics m = trainer.fit(split, f.db, f.graph);
        if (best) *best = m;
    });
}

// The parentheses matter: they select the constructor that repeats a character 88 times. With
// braces the string would consist of just two characters.
const std::string kRule(88, '-');

TEST(TrainingLoopTest, ZeroEpochsPrintsFrameAndKeepsInitialWeights) {
    Fixture f;
    auto trainer = make_trainer(f, make_config(make_task(TaskType::REGRESSION), 0));
    std::vector<std::vector<float>> before;
    for (const Parameter* p : trainer->model().parameters()) before.push_back(p->data);
    const TaskSplit split = split_of({0, 1, 2, 3, 4, 5}, {6, 7}, {8, 9}, [](size_t r) { return float(r % 3); });
    EvalMetrics best;
    const std::string out = fit_output(*trainer, split, f, &best);
    // With no epochs there are no rows, so the rule under the header is followed directly by the
    // closing rule. The two escaped bytes are the UTF-8 form of the superscript two.
    const std::string head = "\n" + kRule +
                             "\n Epoch |  Train Loss  |  Val RMSE  |  Val MAE   |  Val R\xc2\xb2  | Time (s)\n" +
                             kRule + "\n" + kRule + "\n\nBest val:\n  \n  loss              : 0.0000\nTest:\n  \n";
    // Only the beginning is compared. After it come the test metrics, whose values depend on the
    // randomly drawn weights.
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(best.rmse, 0.0f);
    for (size_t p = 0; p < before.size(); ++p) EXPECT_EQ(trainer->model().parameters()[p]->data, before[p]);
    // fit must not leave std::cout in unit-buffered mode, since that setting would outlast the
    // call and affect all later output of the process.
    EXPECT_FALSE(std::cout.flags() & std::ios::unitbuf);
}

TEST(TrainingLoopTest, AutomaticWeightsMiniBatchesAndRows) {
    Fixture f;
    // Binary: 2 positives, 4 negatives in training -> pos_weight 2.000; batches of 4 and 2.
    TrainConfig config = make_config(make_task(TaskType::BINARY_CLASSIFICATION, LabelTransformKind::THRESHOLD), 2);
    // Six training samples in batches of 4 leave a last batch of 2, so the loop also has to cope
    // with a short batch.
    config.batch_size = 4;
    auto trainer = make_trainer(f, config);
    const TaskSplit split =
        split_of({0, 1, 2, 3, 4, 5}, {6, 7, 8}, {9}, [](size_t r) { return r % 3 == 0 ? 1.0f : 0.0f; });
    const std::string out = fit_output(*trainer, split, f);
    EXPECT_EQ(trainer->loss().bce.pos_weight, 2.0f);
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // that the output starts with this text. This also fixes the order: weight line, batch line,
    // blank line, then the table.
    EXPECT_EQ(out.rfind("  pos_weight auto: 2.000\n  Mini-batch training: batch_size=4\n\n" + kRule +
                            "\n Epoch |  Train "
                            "Loss  |   Val AP  |  Val AUC  |  Val Acc | Time (s)\n" +
                            kRule + "\n",
                        0),
              0u)
        << out;
    // One row per epoch, with six decimals for the loss, four for the metrics and two for the
    // seconds. Validation rows 6, 7 and 8 include one positive, row 6, so both classes are present
    // for the ranking metrics.
    const std::regex row(R"(    [12]  \| \d\.\d{6}   \| \d\.\d{4}    \| \d\.\d{4}    \| \d\.\d{4} \| \d+\.\d{2}\n)");
    auto rows = std::sregex_iterator(out.begin(), out.end(), row);
    EXPECT_EQ(std::distance(rows, std::sregex_iterator()), 2);

    // Multiclass: counts 3, 2, 1 of 6 -> weights 0.667 1.000 2.000.
    auto multi =
        make_trainer(f, make_config(make_task(TaskType::MULTICLASS_CLASSIFICATION, LabelTransformKind::BUCKETS), 1));
    // Each weight is total / (classes * count): 6 / (3 * 3) = 0.667, 6 / (3 * 2) = 1 and 6 / (3 *
    // 1) = 2. Rarer classes weigh more.
    const TaskSplit classes =
        split_of({0, 1, 2, 3, 4, 5}, {6}, {7}, [](size_t r) { return float(r < 3 ? 0 : (r < 5 ? 1 : 2)); });
    const std::string multi_out = fit_output(*multi, classes, f);
    EXPECT_EQ(multi_out.rfind("  class_weights auto (home/draw/away): 0.667  1.000  2.000\n\n", 0), 0u) << multi_out;
    // Multiclass has only two validation metrics, so the third metric column keeps its width but
    // has an empty heading.
    EXPECT_NE(multi_out.find(" Epoch |  Train Loss  |   Val Acc  |   Val F1  |           | Time (s)\n"),
              std::string::npos);
}

TEST(TrainingLoopTest, PosWeightGivenOrOneSidedLabelsIsNotAutomatic) {
    Fixture f;
    TrainConfig config = make_config(make_task(TaskType::BINARY_CLASSIFICATION, LabelTransformKind::THRESHOLD), 1);
    config.pos_weight = 2.0f;
    auto given = make_trainer(f, config);
    // Training rows 0 and 3 are positive, 1 and 2 negative. The automatic weight would be 2 / 2 =
    // 1, so finding 2.0 afterwards shows that the configured value was kept.
    const TaskSplit split = split_of({0, 1, 2, 3}, {6, 9}, {7}, [](size_t r) { return r % 3 == 0 ? 1.0f : 0.0f; });
    EXPECT_EQ(fit_output(*given, split, f).find("pos_weight auto"), std::string::npos);
    EXPECT_EQ(given->loss().bce.pos_weight, 2.0f);

    // This configuration is built afresh from the task alone, so it carries no pos_weight. With no
    // positive label there is no ratio of negatives to positives to compute, and the neutral
    // weight 1 stays.
    auto negatives = make_trainer(f, make_config(config.task, 1));
    const TaskSplit none = split_of({1, 2}, {6, 9}, {7}, [](size_t) { return 0.0f; });
    EXPECT_EQ(fit_output(*negatives, none, f).find("pos_weight auto"), std::string::npos);
    EXPECT_EQ(negatives->loss().bce.pos_weight, 1.0f);
}

TEST(TrainingLoopTest, BinaryWithoutValidationPositivesKeepsInitialWeightsAndWarns) {
    Fixture f;
    auto trainer = make_trainer(f, make_config(make_task(TaskType::BINARY_CLASSIFICATION), 3));
    std::vector<std::vector<float>> before;
    for (const Parameter* p : trainer->model().parameters()) before.push_back(p->data);
    // The only positive is row 0, which is in training. Validation has rows 1 and 2, both
    // negative, so its average precision stays at 0, which does not count as an improvement. All
    // three epochs train, and yet the initial weights come back at the end.
    const TaskSplit split = split_of({0, 1, 2, 3}, {1, 2}, {3}, [](size_t r) { return r == 0 ? 1.0f : 0.0f; });
    std::string err;
    std::string out;
    // The two streams are captured separately by nesting: the inner call takes stdout and the
    // outer one stderr. The table therefore cannot mix with the warning, which is compared in
    // full.
    err = test::capture_stderr([&] { out = fit_output(*trainer, split, f); });
    for (size_t p = 0; p < before.size(); ++p) EXPECT_EQ(trainer->model().parameters()[p]->data, before[p]);
    EXPECT_EQ(err,
              "Warning: no epoch improved the validation average precision (the validation part has no "
              "positive label); the initial weights are kept\n");
}

TEST(TrainingLoopTest, RegressionKeepsTheBestEpochAndEmptyValidationKeepsTheLast) {
    Fixture f;
    auto trainer = make_trainer(f, make_config(make_task(TaskType::REGRESSION), 6));
    const TaskSplit split = split_of({0, 1, 2, 3, 4, 5}, {6, 7, 8}, {9}, [](size_t r) { return float(r) / 3.0f; });
    EvalMetrics best;
    const std::string out = fit_output(*trainer, split, f, &best);
    // The best is the first epoch, replaced only by a strictly smaller validation RMSE.
    const std::regex row(R"(    \d  \| \d+\.\d{6}   \| (\d+\.\d{4})      \|)");
    double expected = 0.0;
    int rows = 0;
    // The smallest RMSE is recomputed from the printed rows, independently of the trainer's own
    // choice. The captured group is the first metric column.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator(); ++it, ++rows) {
        const double rmse = std::stod((*it)[1]);
        if (rows == 0 || rmse < expected) expected = rmse;
    }
    EXPECT_EQ(rows, 6);
    // Rows show four decimals, so a printed value can be off by up to half of the last digit,
    // which is 5e-5.
    EXPECT_NEAR(best.rmse, expected, 5e-5);
    // Exact equality holds only if the weights of the best epoch were put back after the last one.
    // Evaluating the same rows with them repeats the same arithmetic.
    EXPECT_EQ(trainer->evaluate(split.val, f.db, f.graph).rmse, best.rmse);  // the best epoch's weights

    auto no_val = make_trainer(f, make_config(make_task(TaskType::REGRESSION), 3));
    std::vector<std::vector<float>> initial;
    for (const Parameter* p : no_val->model().parameters()) initial.push_back(p->data);
    // With an empty validation part there is nothing to rank epochs by. Each epoch then replaces
    // the one before, the last weights stay, and the returned metrics keep an RMSE of 0.
    const TaskSplit empty_val = split_of({0, 1, 2, 3, 4, 5}, {}, {9}, [](size_t r) { return float(r); });
    fit_output(*no_val, empty_val, f, &best);
    EXPECT_EQ(best.rmse, 0.0f);
    // One tensor is enough to show that training had an effect. The last in the list belongs to
    // the head.
    EXPECT_NE(no_val->model().parameters().back()->data, initial.back());  // every epoch replaced the best
}

TEST(TrainingLoopTest, ProfileLineOnlyForValuesStartingWithOne) {
    Fixture f;
    const TaskSplit split = split_of({0, 1, 2}, {3}, {4}, [](size_t r) { return float(r); });
    // The first character alone decides: \"1\" and \"1yes\" switch profiling on, while \"0\" and
    // \"yes\" do not. The variable is set before the trainer is built and removed after the loop,
    // so that it does not leak into other tests.
    for (const char* value : {"1", "1yes", "0", "yes", ""}) {
        SCOPED_TRACE(value);
        ::setenv("TAVIK_PROFILE_EPOCH", value, 1);
        auto trainer = make_trainer(f, make_config(make_task(TaskType::REGRESSION), 2));
        const std::string out = fit_output(*trainer, split, f);
        // The pattern runs on into the start of the table row, so it matches only when the profile
        // line stands directly above the row of an epoch. Two epochs therefore give two matches.
        const std::regex line(
            R"(  \[profile epoch [12]\] zero=\d+\.\d{3}ms  enc_fwd=\d+\.\d{3}ms  gnn_fwd=\d+\.\d{3}ms  )"
            R"(alloc=\d+\.\d{3}ms  head=\d+\.\d{3}ms  gnn_bwd=\d+\.\d{3}ms  enc_bwd=\d+\.\d{3}ms  )"
            R"(opt=\d+\.\d{3}ms\n    [12]  \|)");
        const auto count = std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator());
        EXPECT_EQ(count, value[0] == '1' ? 2 : 0) << out;
    }
    ::unsetenv("TAVIK_PROFILE_EPOCH");
}

TEST(TrainingLoopTest, OutOfRangeMulticlassLabelsAreRejectedBeforeTraining) {
    Fixture f;
    auto trainer =
        make_trainer(f, make_config(make_task(TaskType::MULTICLASS_CLASSIFICATION, LabelTransformKind::BUCKETS)));
    std::vector<std::vector<float>> before;
    for (const Parameter* p : trainer->model().parameters()) before.push_back(p->data);
    // The label 7 is given to row 3, which is in the test part only, while two bucket edges allow
    // just the classes 0 to 2. The check must cover all parts of the split, not only the rows used
    // for training.
    const TaskSplit split = split_of({0, 1}, {2}, {3}, [](size_t r) { return r == 3 ? 7.0f : 0.0f; });
    try {
        trainer->fit(split, f.db, f.graph);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("target column 'y'"), std::string::npos) << e.what();
    }
    for (size_t p = 0; p < before.size(); ++p) EXPECT_EQ(trainer->model().parameters()[p]->data, before[p]);
    // Still empty class weights show that the labels were checked before the automatic weights
    // were computed.
    EXPECT_TRUE(trainer->loss().ce.class_weights.empty());
}

// Inputs the network refuses fail before the progress table starts, with the network's own
// error, whether or not an epoch would run.
TEST(TrainingLoopTest, InputsTheNetworkRefusesFailBeforeTheTable) {
    Fixture f;
    Database extra_table = make_shop();
    extra_table.add_table(make_table("extra", {numbers("v", {1.0, 2.0})}));
    // The copy loses only its node count for orders. Its edges remain, so the graph no longer
    // agrees with itself.
    HeteroGraph no_orders = f.graph;
    no_orders.num_nodes.erase("orders");
    struct Case {
        const char* name;
        // The database is held by reference, so f.db and extra_table have to outlive the cases.
        // The graph is held by value because one of them is built from a temporary.
        const Database& db;
        HeteroGraph graph;
    };
    const Case cases[] = {
        {"graph of another size", f.db, GraphBuilder::build(make_shop(12))},
        {"table the encoder never saw", extra_table, f.graph},
        {"node type missing from the graph", f.db, no_orders},
    };
    const TaskSplit split =
        split_of({0, 1, 2, 3, 4, 5}, {6, 7, 8}, {9}, [](size_t r) { return r % 3 == 0 ? 1.0f : 0.0f; });
    for (const Case& c : cases) {
        // Zero epochs is the telling case: no training pass would ever touch the inputs, so the
        // error can come only from a check made before the loop.
        for (const size_t epochs : {size_t{0}, size_t{2}}) {
            TrainConfig config =
                make_config(make_task(TaskType::BINARY_CLASSIFICATION, LabelTransformKind::THRESHOLD), epochs);
            config.batch_size = 4;
            auto reference = make_trainer(f, config);
            std::string expected;
            try {
                // The expected text is obtained by giving the same inputs to the encoder and the
                // network directly. The test thus requires fit to pass on their own error and does
                // not fix its wording.
                reference->model().network().forward(reference->model().encoder().transform(c.db), c.graph);
                ADD_FAILURE() << c.name << ": the network accepted the inputs";
            } catch (const std::exception& e) {
                expected = e.what();
            }
            auto trainer = make_trainer(f, config);
            std::vector<std::vector<float>> before;
            for (const Parameter* p : trainer->model().parameters()) before.push_back(p->data);
            std::string message;
            // The capture is opened and closed by hand so that the text printed before the
            // exception can still be read afterwards. In fit_output an exception would skip the
            // return and the text would be lost.
            testing::internal::CaptureStdout();
            try {
                trainer->fit(split, c.db, c.graph);
            } catch (const std::exception& e) {
                message = e.what();
            }
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(message, expected) << c.name;
            // Training rows 0 and 3 are positive against four negatives, hence 4 / 2 = 2.000. This
            // is the only line allowed: a batch size is set, but neither its line nor the table
            // header may appear.
            EXPECT_EQ(out, "  pos_weight auto: 2.000\n") << c.name << ", epochs " << epochs;
            for (size_t p = 0; p < before.size(); ++p)
                EXPECT_EQ(trainer->model().parameters()[p]->data, before[p]) << c.name;
        }
    }
}

TEST(TrainerTest, LearningRateIsRefusedBeforeAnyWeightIsDrawn) {
    Fixture f;
    for (const float lr : {std::nanf(""), INFINITY, -INFINITY, 0.0f, -1e-3f}) {
        SCOPED_TRACE(lr);
        TrainConfig config = make_config(make_task(TaskType::REGRESSION));
        config.lr = lr;
        // Comparing the whole generator state afterwards proves that not one number was drawn. A
        // refused configuration therefore leaves the weights of the next trainer unaffected.
        const std::mt19937 before = init_generator();
        EXPECT_THROW(make_trainer(f, config), std::invalid_argument);
        EXPECT_TRUE(init_generator() == before);
    }
    // The optimizer makes the same check itself, so building one directly with a bad rate fails
    // too.
    test::expect_throw_message<std::invalid_argument>([] { Adam(-1.0f, 0.9f, 0.999f, 1e-8f); },
                                                      "Adam: lr must be a finite number above 0, got -1");
}

TEST(TrainerTest, ExcludedKeysLeaveOnlyNonKeyColumns) {
    Fixture f;
    // The same configuration is used twice, with exclude_keys changed in between. The first
    // trainer keeps user_id and amount, the second amount alone. The primary key oid is not a
    // feature in either.
    TrainConfig config = make_config(make_task(TaskType::REGRESSION));
    auto with_keys = make_trainer(f, config);
    config.exclude_keys = true;
    auto without_keys = make_trainer(f, config);
    // orders: user_id (foreign key) and amount; users: age (id is the primary key, y the target).
    EXPECT_EQ(with_keys->model().encoder().raw_dim("orders"), 2u);
    EXPECT_EQ(without_keys->model().encoder().raw_dim("orders"), 1u);
    EXPECT_EQ(without_keys->model().encoder().column_encoders.at("orders").count("user_id"), 0u);
    EXPECT_EQ(without_keys->model().encoder().raw_dim("users"), 1u);
    // A table left with no feature column still gets its one-column projection.
    Database db = make_shop();
    // With amount gone and the foreign key excluded, orders has no feature left. Its raw width is
    // 0 but its projection takes 1 input, so the node type still gets an embedding. The graph is
    // built after the column is removed.
    db.tables.at("orders").columns.pop_back();  // amount
    const HeteroGraph graph = GraphBuilder::build(db);
    std::unique_ptr<Trainer> bare;
    capture_stdout([&] { bare = std::make_unique<Trainer>(config, db, graph); });
    EXPECT_EQ(bare->model().encoder().raw_dim("orders"), 0u);
    EXPECT_EQ(bare->model().encoder().projections.at("orders").in_dim, 1u);
}

// Returns copies in the order of parameters(), so a snapshot does not change while training goes
// on. Comparing two snapshots with == compares every float exactly.
std::vector<std::vector<float>> weights_of(const Trainer& trainer) {
    std::vector<std::vector<float>> out;
    for (const Parameter* p : trainer.model().parameters()) out.push_back(p->data);
    return out;
}

// Trainers built one after another draw different initial weights; this makes them start alike.
void set_weights(Trainer& trainer, const std::vector<std::vector<float>>& weights) {
    // The source must come from a trainer of the same architecture, because tensors are matched by
    // position and neither count nor size is checked. Only the weights are replaced, not the
    // optimizer's state, so call it before fit.
    for (size_t p = 0; p < trainer.model().parameters().size(); ++p) trainer.model().parameters()[p]->data = weights[p];
}

bool all_weights_finite(const Trainer& trainer) {
    for (const Parameter* p : trainer.model().parameters()) {
        if (!std::all_of(p->data.begin(), p->data.end(), [](float v) { return std::isfinite(v); })) return false;
    }
    return true;
}

TEST(TrainingLoopTest, NonFiniteLossStopsWithOneWarningAndKeepsTheBestFiniteEpoch) {
    struct Case {
        const char* name;
        float lr;
        float label_scale;  // labels r * scale
        size_t last_row;    // the epoch rows printed before the stop
    };
    // In the first case a label of 1e30 squares to 1e60, far above the float limit of about
    // 3.4e38. In the second, Adam's first step moves a weight by roughly the learning rate, so
    // weights near 1e25 overflow once they are multiplied together.
    const Case cases[] = {
        // Squared errors of labels near 1e30 overflow at once: no row, the initial weights stay.
        {"loss infinite from the start", 0.01f, 1e30f, 0},
        // A rate of 1e25 blows the weights up in the first step; the second epoch's loss overflows.
        {"weights blown up by the rate", 1e25f, 0.25f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        TrainConfig config = make_config(make_task(TaskType::REGRESSION), 6);
        config.lr = c.lr;
        auto trainer = make_trainer(f, config);
        const auto initial = weights_of(*trainer);
        const float scale = c.label_scale;
        const TaskSplit split = split_of({0, 1, 2, 3, 4, 5}, {6, 7}, {8}, [&](size_t r) { return float(r) * scale; });
        std::string out;
        const std::string err = test::capture_stderr([&] { out = fit_output(*trainer, split, f); });
        // The named epoch is the one that failed, one after the last printed row. Either reason is
        // accepted, because the overflow may show first in the loss or in the weights. regex_match
        // needs the whole text to fit, so a second warning would fail the test.
        EXPECT_TRUE(
            std::regex_match(err, std::regex("Warning: training stopped at epoch " + std::to_string(c.last_row + 1) +
                                             ": the (training loss is not finite|weights are no longer "
                                             "finite); the weights of the best finite epoch are kept\n")))
            << err;
        const std::regex row(R"(\n    (\d)  \| )");
        std::vector<int> rows;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator(); ++it) {
            rows.push_back(std::stoi((*it)[1]));
        }
        EXPECT_EQ(rows.size(), c.last_row);
        EXPECT_TRUE(all_weights_finite(*trainer));
        // Only when no epoch finished must the weights be the initial ones. In the other case one
        // epoch was completed, so the test asks just for finite weights.
        if (c.last_row == 0) {
            EXPECT_EQ(weights_of(*trainer), initial);
        }
    }
}

TEST(TrainingLoopTest, OneStepPerBatchIsRealStochasticGradientDescent) {
    Fixture f;
    const TaskSplit split = split_of({0, 1, 2, 3, 4, 5, 6}, {7, 8}, {9}, [](size_t r) { return float(r % 3); });
    TrainConfig config = make_config(make_task(TaskType::REGRESSION), 3);

    // With one batch per epoch, stepping per batch is the original epoch, bit for bit.
    auto per_epoch = make_trainer(f, config);
    // The snapshot has to be taken before fit, which changes the weights. Every later trainer in
    // this test starts from it, so differences in the results come from the way of stepping alone.
    const auto initial = weights_of(*per_epoch);
    fit_output(*per_epoch, split, f);
    config.step_per_batch = true;
    auto one_batch = make_trainer(f, config);
    set_weights(*one_batch, initial);
    const std::string one_batch_out = fit_output(*one_batch, split, f);
    EXPECT_EQ(weights_of(*one_batch), weights_of(*per_epoch));
    // The optimizer counts its steps in t. One batch per epoch over three epochs gives 3.
    EXPECT_EQ(one_batch->optimizer().t, 3);
    EXPECT_NE(one_batch_out.find("  Optimizer steps per epoch: 1\n"), std::string::npos);

    // Batches of 3, 3 and 1: three steps per epoch, each on the weights the previous one left.
    config.batch_size = 3;
    auto stepped = make_trainer(f, config);
    set_weights(*stepped, initial);
    const std::string stepped_out = fit_output(*stepped, split, f);
    // Seven samples in batches of 3 make three batches, the last holding a single sample. Three
    // epochs of three steps give 9.
    EXPECT_EQ(stepped->optimizer().t, 9);
    EXPECT_NE(stepped_out.find("  Mini-batch training: batch_size=3\n  Optimizer steps per epoch: 3\n"),
              std::string::npos);
    // Without step_per_batch the three batches of an epoch add up their gradients and the
    // optimizer moves once. That gives 3 steps in all and a different result from the same start.
    config.step_per_batch = false;
    auto accumulated = make_trainer(f, config);
    set_weights(*accumulated, initial);
    fit_output(*accumulated, split, f);
    EXPECT_EQ(accumulated->optimizer().t, 3);
    EXPECT_NE(weights_of(*stepped), weights_of(*accumulated));

    // The same steps written out with fresh gradient buffers each time: stepping in the loop
    // leaves nothing of one batch's gradient to the next.
    config.step_per_batch = true;
    config.epochs = 1;
    auto looped = make_trainer(f, config);
    set_weights(*looped, initial);
    auto manual = make_trainer(f, config);
    set_weights(*manual, initial);
    fit_output(*looped, split, f);
    // start takes the values 0, 3 and 6. The minimum cuts the last batch short at 7, where start +
    // 3 would point past the end of the samples.
    for (size_t start = 0; start < split.train.size(); start += 3) {
        const std::vector<TaskSample> batch(
            split.train.begin() + static_cast<std::ptrdiff_t>(start),
            split.train.begin() + static_cast<std::ptrdiff_t>(std::min(start + 3, split.train.size())));
        // The embeddings are computed anew for each batch because the previous step changed the
        // encoder and the network. Reusing them would apply gradients that belong to old weights.
        const NodeFeatureMap emb =
            manual->model().network().forward(manual->model().encoder().transform(f.db), f.graph);
        NodeGradMap grads;
        for (const auto& [type, features] : emb) grads[type].assign(features.x.size(), 0.0f);
        manual->forward_pass_batch(emb, batch, grads, true);
        // Gradients flow backwards through the parts: the batch step fills the head's and the
        // target nodes' gradients, the network turns the node gradients into those of its inputs,
        // and the encoder takes these. The step must come last, when all parts have their
        // gradients.
        manual->model().encoder().backward(manual->model().network().backward(grads, f.graph));
        manual->optimizer().step(manual->model().parameters());
    }
    // The loop keeps the best epoch's weights; with one epoch that epoch's.
    EXPECT_EQ(weights_of(*looped), weights_of(*manual));
}

TEST(TrainingLoopTest, ProgressIsReportedAfterEachBatchAndChangesNothing) {
    Fixture f;
    const TaskSplit split = split_of({0, 1, 2, 3, 4, 5, 6}, {7, 8}, {9}, [](size_t r) { return float(r % 3); });
    // Both modes are run because the callback is due after each batch whether or not the optimizer
    // steps there.
    for (const bool step_per_batch : {false, true}) {
        TrainConfig config = make_config(make_task(TaskType::REGRESSION), 2);
        config.batch_size = 3;
        config.step_per_batch = step_per_batch;
        // This trainer is built before the callback is added to the configuration, so it serves as
        // the run without progress reports.
        auto plain = make_trainer(f, config);
        const auto initial = weights_of(*plain);
        const std::string plain_out = fit_output(*plain, split, f);
        std::vector<std::pair<size_t, size_t>> calls;
        config.progress = [&calls](size_t done, size_t total) { calls.emplace_back(done, total); };
        auto reported = make_trainer(f, config);
        set_weights(*reported, initial);
        const std::string reported_out = fit_output(*reported, split, f);
        // Batches of 3, 3 and 1 in each of the two epochs.
        const std::vector<std::pair<size_t, size_t>> expected = {{3, 7}, {6, 7}, {7, 7}, {3, 7}, {6, 7}, {7, 7}};
        EXPECT_EQ(calls, expected) << "step_per_batch " << step_per_batch;
        EXPECT_EQ(weights_of(*reported), weights_of(*plain));
        // The table is the same but for the times of its rows.
        const std::regex seconds("[0-9.]+\n");
        EXPECT_EQ(std::regex_replace(reported_out, seconds, "\n"), std::regex_replace(plain_out, seconds, "\n"));
    }
    // A callback that throws ends training, as an interrupt through poll does.
    TrainConfig config = make_config(make_task(TaskType::REGRESSION), 2);
    // The exception has to leave fit itself. If the loop swallowed it, a caller could not stop
    // training from the callback.
    config.progress = [](size_t, size_t) { throw std::runtime_error("stop"); };
    auto stopped = make_trainer(f, config);
    EXPECT_THROW(fit_output(*stopped, split, f), std::runtime_error);
}

TEST(TrainingLoopTest, SeededShuffleIsDeterministicAndChangesTheBatches) {
    Fixture f;
    const TaskSplit split = split_of({0, 1, 2, 3, 4, 5, 6}, {7, 8}, {9}, [](size_t r) { return float(r % 3); });
    TrainConfig config = make_config(make_task(TaskType::REGRESSION), 3);
    config.batch_size = 2;
    config.step_per_batch = true;
    // The trainer here is a temporary that is gone after this statement. weights_of returns
    // copies, so the snapshot stays valid.
    const auto initial = weights_of(*make_trainer(f, config));
    // Each run builds a new trainer and overwrites its weights with the same start, so two runs
    // can differ only through the shuffle seed. An empty seed means that samples keep their given
    // order.
    auto run = [&](std::optional<uint64_t> seed, std::string* printed = nullptr) {
        TrainConfig c = config;
        c.shuffle_seed = seed;
        auto trainer = make_trainer(f, c);
        set_weights(*trainer, initial);
        const std::string out = fit_output(*trainer, split, f);
        if (printed) *printed = out;
        return weights_of(*trainer);
    };
    std::string printed;
    const auto seeded = run(7, &printed);
    EXPECT_NE(printed.find("  Training samples reshuffled every epoch, seed 7\n"), std::string::npos);
    // Building the trainer draws from the shared generator in between, and still the result
    // repeats. The shuffle therefore depends on its seed and not on that generator's state.
    EXPECT_EQ(run(7), seeded);
    // Batches of 2 with a step after each make the order count: other neighbours in a batch give
    // other gradients and other weights along the way.
    EXPECT_NE(run(8), seeded);
    EXPECT_NE(run(std::nullopt), seeded);
    EXPECT_EQ(run(std::nullopt), run(std::nullopt));
}

TEST(TrainingLoopTest, PatienceStopsAfterEpochsWithoutImprovementAndKeepsTheBest) {
    Fixture f;
    // No validation positive: no epoch ever improves, so patience 2 stops after epoch 2.
    TrainConfig config = make_config(make_task(TaskType::BINARY_CLASSIFICATION), 10);
    config.patience = 2;
    auto trainer = make_trainer(f, config);
    const auto initial = weights_of(*trainer);
    // Both validation rows are negative, so the average precision never rises above 0. Epochs 1
    // and 2 bring no improvement, which uses up the patience of 2 although 10 epochs are allowed.
    const TaskSplit split = split_of({0, 1, 2, 3}, {1, 2}, {4}, [](size_t r) { return r == 0 ? 1.0f : 0.0f; });
    std::string out;
    test::capture_stderr([&] { out = fit_output(*trainer, split, f); });
    EXPECT_NE(out.find("  Early stopping patience: 2 epochs\n"), std::string::npos);
    // The row of epoch 2 must be printed and that of epoch 3 must not, so training stops after the
    // row and not before it.
    EXPECT_NE(out.find("\n    2  | "), std::string::npos);
    EXPECT_EQ(out.find("\n    3  | "), std::string::npos);
    EXPECT_NE(out.find("  Early stopping after epoch 2: no validation improvement in 2 epochs\n" + kRule),
              std::string::npos)
        << out;
    EXPECT_EQ(weights_of(*trainer), initial);

    // Regression improves at least once; the weights kept are those of the best epoch.
    TrainConfig regression = make_config(make_task(TaskType::REGRESSION), 40);
    regression.patience = 1;
    regression.lr = 0.05f;
    auto reg = make_trainer(f, regression);
    const TaskSplit reg_split = split_of({0, 1, 2, 3, 4, 5}, {6, 7, 8}, {9}, [](size_t r) { return float(r) / 3.0f; });
    EvalMetrics best;
    fit_output(*reg, reg_split, f, &best);
    EXPECT_EQ(reg->evaluate(reg_split.val, f.db, f.graph).rmse, best.rmse);
}

// A selection metric: its name, the task it belongs to, its value in a record and its direction.
struct SelectionCase {
    std::optional<std::string> name;
    TaskType type;
    LabelTransformKind kind;
    // A plain function pointer is enough, since the lambdas stored here capture nothing and
    // convert to it.
    float (*value)(const EvalMetrics&);
    bool lower_is_better;
    bool must_beat_zero;  // the first epoch kept must score above 0, the all-zero record's
};

// The epoch the metric should keep (the first of the best, never by a non-finite value) and the epoch patience
// should stop after.
std::pair<size_t, size_t> expected_best_and_stop(const SelectionCase& c, const std::vector<EpochRecord>& epochs,
                                                 size_t patience, size_t max_epochs) {
    // Epochs are numbered from 1, so 0 stands for nothing kept yet.
    size_t best = 0;
    float best_value = 0.0f;
    size_t since = 0;
    for (const EpochRecord& e : epochs) {
        const float v = c.value(e.val);
        // The first value kept needs only to be finite, or above 0 where must_beat_zero is set.
        // From then on the comparison is strict, so a tie leaves the earlier epoch in place. A
        // non-finite value fails at once and counts as an epoch without improvement.
        const bool better = std::isfinite(v) && (best == 0 ? !c.must_beat_zero || v > 0.0f
                                                           : (c.lower_is_better ? v < best_value : v > best_value));
        if (better) {
            best = e.epoch;
            best_value = v;
            since = 0;
        } else if (++since >= patience) {
            // The counter is raised before it is compared. With patience 4 and the best at epoch
            // 3, epochs 4 to 7 bring it to 4 and training stops after epoch 7.
            return {best, e.epoch};
        }
    }
    // Patience never ran out, so training is expected to use all its epochs.
    return {best, max_epochs};
}

TEST(TrainingLoopTest, SelectionMetricPicksTheKeptEpochAndDrivesPatience) {
    const Database db = make_shop(45);
    HeteroGraph graph;
    test::capture_stderr([&] { graph = GraphBuilder::build(db); });
    std::vector<size_t> train, val, test_rows;
    // The parts hold 27, 12 and 6 rows. Labels repeat with period 3 and each size is a multiple of
    // 3, so the values 0, 1 and 2 are equally frequent in every part.
    for (size_t r = 0; r < 45; ++r) (r < 27 ? train : r < 39 ? val : test_rows).push_back(r);
    using K = LabelTransformKind;
    const auto ap = [](const EvalMetrics& m) { return m.average_precision; };
    const auto auc = [](const EvalMetrics& m) { return m.roc_auc; };
    const auto accuracy = [](const EvalMetrics& m) { return m.accuracy; };
    const auto rmse = [](const EvalMetrics& m) { return m.rmse; };
    const auto mae = [](const EvalMetrics& m) { return m.mae; };
    const auto loss = [](const EvalMetrics& m) { return m.loss; };
    const std::vector<SelectionCase> cases = {
        {std::nullopt, TaskType::BINARY_CLASSIFICATION, K::THRESHOLD, ap, false, true},
        {"average_precision", TaskType::BINARY_CLASSIFICATION, K::THRESHOLD, ap, false, true},
        {"roc_auc", TaskType::BINARY_CLASSIFICATION, K::THRESHOLD, auc, false, false},
        {"loss", TaskType::BINARY_CLASSIFICATION, K::THRESHOLD, loss, true, false},
        {std::nullopt, TaskType::MULTICLASS_CLASSIFICATION, K::BUCKETS, accuracy, false, true},
        {"loss", TaskType::MULTICLASS_CLASSIFICATION, K::BUCKETS, loss, true, false},
        {std::nullopt, TaskType::REGRESSION, K::IDENTITY, rmse, true, false},
        {"mae", TaskType::REGRESSION, K::IDENTITY, mae, true, false},
        {"loss", TaskType::REGRESSION, K::IDENTITY, loss, true, false},
    };
    const size_t epochs = 25;
    const size_t patience = 4;
    std::map<TaskType, std::vector<EpochRecord>> first_run;
    std::map<TaskType, std::set<size_t>> kept_by_type;
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name.value_or("(default)") + " of task type " + std::to_string(int(c.type)));
        TrainConfig config = make_config(make_task(c.type, c.kind), epochs);
        config.lr = 0.03f;
        config.selection_metric = c.name;
        config.patience = patience;
        // Without reseeding, each trainer would draw other weights, and the epochs of two runs
        // with the same task type could not be compared below.
        init_generator().seed(42);  // every run starts from the same weights
        std::unique_ptr<Trainer> trainer;
        capture_stdout([&] { trainer = std::make_unique<Trainer>(config, db, graph); });
        const LabelTransform& transform = config.task.label_transform;
        // Samples hold labels that are already transformed, so the raw value r % 3 goes through
        // the task's own transform first. A raw 2 becomes class 2 with the buckets.
        const TaskSplit split =
            split_of(train, val, test_rows, [&](size_t r) { return transform.apply(float(r % 3)); });
        std::string out;
        test::capture_stderr([&] { out = capture_stdout([&] { trainer->fit(split, db, graph); }); });
        const TrainingRecord& record = trainer->record();
        // The expected epochs are worked out from the recorded metrics by a separate rule, then
        // compared with what the trainer kept and where it stopped.
        const auto [best, stop] = expected_best_and_stop(c, record.epochs, patience, epochs);
        EXPECT_EQ(record.best_epoch, best);
        EXPECT_EQ(record.epochs.size(), stop);
        // This has to end the test on failure, because best - 1 is used as an index next and would
        // wrap round for 0.
        ASSERT_GT(best, 0u);
        EXPECT_EQ(trainer->evaluate(split.val, db, graph).loss, record.epochs[best - 1].val.loss);  // its weights
        EXPECT_EQ(record.selection_metric,
                  c.name.value_or(c.type == TaskType::BINARY_CLASSIFICATION ? "average_precision"
                                  : c.type == TaskType::REGRESSION          ? "rmse"
                                                                            : "accuracy"));
        // The line that names the metric is printed only when the configuration chose one. A
        // default choice leaves the output without it.
        EXPECT_EQ(out.find("  Epoch kept by validation ") != std::string::npos, c.name.has_value());
        // Training itself does not depend on the metric: the epochs both runs trained are the same.
        auto [first, inserted] = first_run.emplace(c.type, record.epochs);
        // The first run of a task type is only stored. Later runs are compared with it as far as
        // both go, since patience may end them at different epochs.
        for (size_t e = 0; !inserted && e < std::min(first->second.size(), record.epochs.size()); ++e) {
            EXPECT_EQ(record.epochs[e].train_loss, first->second[e].train_loss);
            EXPECT_EQ(record.epochs[e].val.loss, first->second[e].val.loss);
        }
        kept_by_type[c.type].insert(best);
    }
    // The fixture tells the metrics apart: not every metric of a task type keeps the same epoch.
    EXPECT_GT(kept_by_type[TaskType::BINARY_CLASSIFICATION].size(), 1u);
    // At most 3 distinct epochs can come from the regression cases and 2 from the multiclass ones.
    // A sum above 3 is therefore possible only if regression keeps at least two different epochs.
    EXPECT_GT(kept_by_type[TaskType::REGRESSION].size() + kept_by_type[TaskType::MULTICLASS_CLASSIFICATION].size(), 3u);
}

TEST(TrainingLoopTest, SelectionMetricOfAnotherTaskTypeIsRefused) {
    const struct {
        TaskType type;
        const char* name;
        const char* message;
    } cases[] = {
        {TaskType::BINARY_CLASSIFICATION, "rmse",
         "Trainer: selection_metric='rmse' is not a validation metric of binary classification; accepted: "
         "'average_precision', 'roc_auc', 'loss'"},
        {TaskType::REGRESSION, "RMSE",
         "Trainer: selection_metric='RMSE' is not a validation metric of regression; accepted: 'rmse', 'mae', "
         "'loss'"},
        {TaskType::MULTICLASS_CLASSIFICATION, "roc_auc",
         "Trainer: selection_metric='roc_auc' is not a validation metric of multiclass classification; accepted: "
         "'accuracy', 'loss'"},
        {TaskType::REGRESSION, "",
         "Trainer: selection_metric='' is not a validation metric of regression; "
         "accepted: 'rmse', 'mae', 'loss'"},
    };
    // The options are checked directly, without building a trainer. Names are compared exactly, so
    // 'RMSE' is refused although 'rmse' is accepted, and the message lists the names valid for the
    // task type.
    for (const auto& c : cases) {
        TrainConfig config = make_config(make_task(c.type));
        config.selection_metric = c.name;
        test::expect_throw_message<std::invalid_argument>([&] { check_task_options(config); }, c.message);
    }
}

TEST(TrainingLoopTest, NonFiniteValuesNeverImproveAndTiesKeepTheEarlierEpoch) {
    // The last argument of improves says whether an epoch has been kept already. When it is false,
    // the values in best do not take part in the comparison.
    EvalMetrics best;
    best.loss = 0.5f;
    best.roc_auc = 0.5f;
    EvalMetrics val = best;
    EXPECT_FALSE(improves(SelectionMetric::LOSS, val, best, true));     // a tie
    EXPECT_FALSE(improves(SelectionMetric::ROC_AUC, val, best, true));  // a tie
    val.loss = std::nanf("");
    EXPECT_FALSE(improves(SelectionMetric::LOSS, val, best, false));
    // Minus infinity is below every loss and would win a plain comparison, so the test shows that
    // finiteness is checked first. The infinite ROC AUC does the same for the other direction.
    val.loss = -INFINITY;
    EXPECT_FALSE(improves(SelectionMetric::LOSS, val, best, true));
    val.roc_auc = INFINITY;
    EXPECT_FALSE(improves(SelectionMetric::ROC_AUC, val, best, true));
    val.loss = 7.0f;  // worse than the best, but nothing is kept yet
    EXPECT_TRUE(improves(SelectionMetric::LOSS, val, best, false));
    EXPECT_FALSE(improves(SelectionMetric::LOSS, val, best, true));
    // A measured ROC AUC of 0 is kept when nothing is; an average precision of 0 never is.
    const EvalMetrics zero;
    EXPECT_TRUE(improves(SelectionMetric::ROC_AUC, zero, zero, false));
    EXPECT_FALSE(improves(SelectionMetric::AVERAGE_PRECISION, zero, zero, false));
}

TEST(ScoringTest, PredictAllFormsAndTrainingSwitch) {
    Fixture f;
    // With the weights of fc2 at zero the features no longer matter and each score follows from
    // the bias alone.
    auto binary = make_trainer(f, make_config(make_task(TaskType::BINARY_CLASSIFICATION)));
    // A head whose output layer is all zeros scores exactly 0.5 everywhere.
    std::fill(binary->model().head().fc2.weight.data.begin(), binary->model().head().fc2.weight.data.end(), 0.0f);
    // The switch is turned off beforehand to show that predict_all leaves it on, whatever it was
    // at the call.
    binary->model().head().training = false;
    EXPECT_EQ(binary->model().predict_all(f.db, f.graph), std::vector<float>(10, 0.5f));
    EXPECT_TRUE(binary->model().head().training);

    auto multi =
        make_trainer(f, make_config(make_task(TaskType::MULTICLASS_CLASSIFICATION, LabelTransformKind::BUCKETS)));
    std::fill(multi->model().head().fc2.weight.data.begin(), multi->model().head().fc2.weight.data.end(), 0.0f);
    // Classes 1 and 2 tie at 0.7, and the result is 1, so the lowest index wins. The class number
    // is returned as a float.
    multi->model().head().fc2.bias.data = {0.1f, 0.7f, 0.7f};
    EXPECT_EQ(multi->model().predict_all(f.db, f.graph), std::vector<float>(10, 1.0f));

    TaskSpec normalized = make_task(TaskType::REGRESSION, LabelTransformKind::NORMALIZE);
    normalized.label_transform.mean = 10.0f;
    normalized.label_transform.std = 2.0f;
    auto regression = make_trainer(f, make_config(normalized));
    std::fill(regression->model().head().fc2.weight.data.begin(), regression->model().head().fc2.weight.data.end(),
              0.0f);
    regression->model().head().fc2.bias.data = {1.5f};
    // The constant output 1.5 is scaled back before it is served: 1.5 * 2 + 10 = 13, once for each
    // of the 10 users.
    EXPECT_EQ(regression->model().predict_all(f.db, f.graph), std::vector<float>(10, 13.0f));
    // evaluate compares the raw 1.5 with the standardised label.
    const EvalMetrics m = regression->evaluate({{0, 1.5f}, {1, 0.5f}}, f.db, f.graph);
    // The errors are 0 and 1, so the mean square is 0.5. Had the prediction been scaled back to
    // 13, the errors would be far larger.
    EXPECT_FLOAT_EQ(m.rmse, std::sqrt(0.5f));

    TaskSpec missing = make_task(TaskType::REGRESSION);
    missing.target_table = "nowhere";
    // A target table that does not exist passes construction and is found only when predictions
    // are looked up. The failed call must still leave the head in training mode.
    auto lost = make_trainer(f, make_config(missing));
    test::expect_throw_message<std::out_of_range>([&] { lost->model().predict_all(f.db, f.graph); },
                                                  "unordered_map::at: key not found (Model::predict_all: 'nowhere')");
    EXPECT_TRUE(lost->model().head().training);
}

TEST(ScoringTest, LabelRangeHoldsPredictionsAndMetricsInTheirOwnScales) {
    Fixture f;
    TaskSpec normalized = make_task(TaskType::REGRESSION, LabelTransformKind::NORMALIZE);
    normalized.label_transform.mean = 10.0f;
    normalized.label_transform.std = 2.0f;
    TrainConfig config = make_config(normalized);
    // The bounds are given in the served scale, the one of the original column, and not in the
    // standardised scale the head works in.
    config.label_range = LabelRange{11.0f, 12.5f};
    auto held = make_trainer(f, config);
    std::fill(held->model().head().fc2.weight.data.begin(), held->model().head().fc2.weight.data.end(), 0.0f);
    // Raw 1.5 gives 13 and is held at 12.5, raw -3 gives 4 and is raised to 11, and raw 0.75 gives
    // 11.5, which lies inside and passes unchanged.
    for (const auto& [raw, served] : {std::pair{1.5f, 12.5f}, {-3.0f, 11.0f}, {0.75f, 11.5f}}) {
        held->model().head().fc2.bias.data = {raw};
        EXPECT_EQ(held->model().predict_all(f.db, f.graph), std::vector<float>(10, served));
    }
    // The metrics compare standardised values: the raw 1.5 is held at (12.5 - 10) / 2 = 1.25.
    held->model().head().fc2.bias.data = {1.5f};
    // With the prediction held at 1.25 the errors are 0 and 1, so the RMSE is the root of 0.5 and
    // the MAE 0.5. Without the limit the errors would be 0.25 and 1.25.
    const EvalMetrics m = held->evaluate({{0, 1.25f}, {1, 0.25f}}, f.db, f.graph);
    EXPECT_FLOAT_EQ(m.rmse, std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(m.mae, 0.5f);
}

TEST(ScoringTest, TrainingLabelRangeIsOfTheServedScale) {
    Fixture f;  // users.y is 0, 1, 2, 0, 1, ...
    // Under NORMALIZE the column's own values, whatever the samples hold; otherwise the samples' labels.
    const std::vector<TaskSample> train = {{3, -9.0f}, {4, std::nanf("")}, {5, 4.0f}};
    // The samples carry only zeros, so a range of 0 to 2 can come only from the column, where rows
    // 3, 4 and 5 hold 0, 1 and 2.
    const LabelRange own = training_label_range(make_task(TaskType::REGRESSION, LabelTransformKind::NORMALIZE), f.db,
                                                {{3, 0.0f}, {4, 0.0f}, {5, 0.0f}});
    EXPECT_EQ(std::pair(own.low, own.high), std::pair(0.0f, 2.0f));
    const LabelRange samples = training_label_range(make_task(TaskType::REGRESSION), f.db, train);
    EXPECT_EQ(std::pair(samples.low, samples.high), std::pair(-9.0f, 4.0f));  // the NaN passed over
    test::expect_throw_message<std::invalid_argument>(
        [&] {
            training_label_range(make_task(TaskType::REGRESSION), f.db, {{4, std::nanf("")}});
        },
        "Trainer: clamp_to_label_range=True needs training labels, but the training part of target column 'y' "
        "holds none");
    // These two calls pass simply by not throwing. Equal bounds are allowed, and so is an infinite
    // lower one.
    check_label_range({-1.0f, -1.0f});
    check_label_range({-INFINITY, 3.0f});
    for (const LabelRange bad : {LabelRange{2.0f, 1.0f}, LabelRange{std::nanf(""), 1.0f}}) {
        EXPECT_THROW(check_label_range(bad), std::invalid_argument);
    }
    // A range only for a regression.
    TrainConfig binary = make_config(make_task(TaskType::BINARY_CLASSIFICATION));
    binary.clamp_to_label_range = true;
    test::expect_throw_message<std::invalid_argument>(
        [&] { check_task_options(binary); }, "Trainer: clamp_to_label_range=True applies to regression tasks only");
}

TEST(TrainingLoopTest, LabelRangeChangesTheMetricsButNotTheTraining) {
    Fixture f;
    const TaskSplit split = split_of({0, 1, 2, 3, 4, 5}, {6, 7, 8}, {9}, [](size_t r) { return float(r) / 3.0f; });
    std::vector<TrainingRecord> records;
    for (const bool clamp : {false, true}) {
        TrainConfig config = make_config(make_task(TaskType::REGRESSION), 6);
        // The validation labels run from 2 to about 2.67, all above this range, so holding
        // predictions within it can change the RMSE.
        if (clamp) config.label_range = LabelRange{0.5f, 1.0f};
        init_generator().seed(42);
        auto trainer = make_trainer(f, config);
        fit_output(*trainer, split, f);
        records.push_back(trainer->record());
    }
    bool metrics_differ = false;
    // Patience is not set, so both runs record all six epochs and can be indexed side by side. The
    // training loss must agree exactly in each, while one differing validation RMSE is enough.
    for (size_t e = 0; e < 6; ++e) {
        EXPECT_EQ(records[0].epochs[e].train_loss, records[1].epochs[e].train_loss);
        metrics_differ = metrics_differ || records[0].epochs[e].val.rmse != records[1].epochs[e].val.rmse;
    }
    EXPECT_TRUE(metrics_differ);
}

TEST(ScoringTest, EvaluateOnNoSamples) {
    Fixture f;
    auto trainer = make_trainer(f, make_config(make_task(TaskType::BINARY_CLASSIFICATION)));
    const EvalMetrics m = trainer->evaluate({}, f.db, f.graph);
    // A mean over no samples has no value, so loss and accuracy are NaN, while the ROC AUC falls
    // back to 0.
    EXPECT_TRUE(std::isnan(m.loss));
    EXPECT_TRUE(std::isnan(m.accuracy));
    EXPECT_EQ(m.roc_auc, 0.0f);
}

TEST(TrainerWeightsTest, SaveLoadRoundTripRestoresPredictionsAndStatistics) {
    Fixture f;
    TaskSpec task = make_task(TaskType::REGRESSION, LabelTransformKind::NORMALIZE);
    task.label_transform.mean = 3.0f;
    task.label_transform.std = 0.5f;
    auto trained = make_trainer(f, make_config(task, 2));
    const TaskSplit split = split_of({0, 1, 2, 3, 4}, {5, 6}, {7}, [](size_t r) { return float(r) / 4.0f; });
    fit_output(*trained, split, f);
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's file.
    const std::string path = testing::TempDir() + "tavik_trainer_" + std::to_string(::getpid()) + ".bin";
    trained->model().save_weights(path);

    TaskSpec fresh_task = task;
    // The fresh task starts with other statistics, so finding 3 and 0.5 after loading proves that
    // they come from the file. Without them the weights would match but the predictions would be
    // scaled differently.
    fresh_task.label_transform.mean = 0.0f;
    fresh_task.label_transform.std = 1.0f;
    auto loaded = make_trainer(f, make_config(fresh_task, 0));
    loaded->model().load_weights(path);
    EXPECT_EQ(loaded->model().task().label_transform.mean, 3.0f);
    EXPECT_EQ(loaded->model().task().label_transform.std, 0.5f);
    EXPECT_EQ(loaded->model().predict_all(f.db, f.graph), trained->model().predict_all(f.db, f.graph));

    // A model of another architecture refuses the file and stays as it was.
    TrainConfig wider = make_config(fresh_task, 0);
    // One layer fewer removes 10 tensors, the 3 x 2 + 2 x 2 of a layer, which leaves 18 where the
    // file has 28.
    wider.gnn_layers = 1;
    auto other = make_trainer(f, wider);
    const std::vector<float> before = other->model().predict_all(f.db, f.graph);
    test::expect_throw_message<std::runtime_error>([&] { other->model().load_weights(path); },
                                                   "load_weights: parameter count mismatch (28 vs 18)");
    // Equal predictions before and after show that the refusal came before any tensor was
    // overwritten.
    EXPECT_EQ(other->model().predict_all(f.db, f.graph), before);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace tavik
