// The pipeline: a trained model saved and loaded again predicts the same bits; loading takes only its options.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model_fixture.hpp"
#include "training/pipeline.hpp"

namespace tavik {
namespace {

using test::capture_stderr;
using test::capture_stdout;

// Trains small models on the shop database and checks what survives saving and loading, and which
// options loading looks at and when. Each run gets a fresh database that moves into the pipeline
// and comes back in the ModelParts, so predictions use the database and graph returned with the
// model. Encoder state and label range reach loading through LoadInputs, next to the path of the
// weights file. The process id in the path keeps test processes running at the same time from
// overwriting each other's files.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "tavik_pipeline_" + std::to_string(::getpid()) + "_" + name;
}

TaskSpec normalised_amount() {
    TaskSpec task = test::amount_task();
    task.label_transform.kind = LabelTransformKind::NORMALIZE;
    return task;
}

TrainConfig small_config() {
    TrainConfig config;
    config.channels = 4;
    config.gnn_layers = 1;
    config.hidden = 8;
    config.epochs = 2;
    config.lr = 0.01f;
    // Makes the label range part of what loading needs; without it a load with this config is
    // refused.
    config.clamp_to_label_range = true;
    return config;
}

// Runs f with what it prints held back.
template <class F>
auto quietly(F f) {
    // Needs a result type that can be default-constructed and assigned. An exception from f leaves
    // before the return, which the EXPECT_THROW checks below rely on.
    decltype(f()) result;
    capture_stderr([&] { capture_stdout([&] { result = f(); }); });
    return result;
}

TEST(PipelineTest, ATrainedModelLoadedFromItsWeightsPredictsTheSameBits) {
    const TrainConfig config = small_config();
    ModelParts trained = quietly([&] { return train_model(test::make_shop_database(), normalised_amount(), config); });
    // Stops the test on failure, as the next line dereferences the optional.
    ASSERT_TRUE(trained.training.has_value());
    EXPECT_EQ(trained.training->epochs.size(), 2u);
    // The split's label statistics reach the parts' task and the model's.
    EXPECT_NE(trained.task.label_transform.mean, 0.0f);
    EXPECT_EQ(trained.task.label_transform.mean, trained.model->task().label_transform.mean);
    const std::string path = temp_path("weights");
    trained.model->save_weights(path);

    LoadInputs inputs;
    const EncoderState state = capture_encoder_state(trained.model->encoder());
    // Captures the state by reference and returns a copy on each call, so state has to outlive the
    // load.
    inputs.encoder_state = [&state] { return state; };
    // The config passed to training is const and has no range set by small_config, so the range is
    // read from the trained model's own config.
    inputs.label_range =
        std::make_pair(trained.model->config().label_range->low, trained.model->config().label_range->high);
    ModelParts loaded = quietly(
        [&] { return load_trained_model(test::make_shop_database(), normalised_amount(), config, path, inputs); });
    // Removed ahead of the checks, so a failing one leaves no file behind. The predictions below
    // also run without the file.
    std::remove(path.c_str());
    EXPECT_FALSE(loaded.training.has_value());
    // The load was given a task without statistics, so a matching mean shows that loading arrives
    // at the same value as training.
    EXPECT_EQ(loaded.model->task().label_transform.mean, trained.model->task().label_transform.mean);
    const std::vector<float> before = trained.model->predict_all(trained.database, trained.graph);
    const std::vector<float> after = loaded.model->predict_all(loaded.database, loaded.graph);
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(before[i]), std::bit_cast<uint32_t>(after[i])) << i;
}

TEST(PipelineTest, LoadingTakesOnlyTheOptionsThatShapeAModel) {
    // A selection metric the task does not report is refused by training; loading never reads it.
    TrainConfig config = small_config();
    // Clamping without a range would be refused too, which would hide whether the selection metric
    // matters.
    config.clamp_to_label_range = false;
    config.selection_metric = "roc_auc";
    EXPECT_THROW(quietly([&] { return train_model(test::make_shop_database(), normalised_amount(), config); }),
                 std::invalid_argument);
    ModelParts built =
        quietly([&] { return build_model_to_load(test::make_shop_database(), normalised_amount(), config); });
    EXPECT_FALSE(built.training.has_value());
    EXPECT_EQ(built.model->channels(), 4u);
}

TEST(PipelineTest, TheFrozenPreprocessingIsReadOnlyOnceTheOptionsAreChecked) {
    const TrainConfig config = small_config();
    ModelParts trained = quietly([&] { return train_model(test::make_shop_database(), normalised_amount(), config); });
    const EncoderState state = capture_encoder_state(trained.model->encoder());
    // Counts the callback's calls, which makes the moment of reading visible to the test.
    int reads = 0;
    LoadInputs inputs;
    inputs.encoder_state = [&] {
        ++reads;
        return state;
    };
    // clamp_to_label_range without the range: refused before the state is read.
    EXPECT_THROW(
        quietly([&] { return build_model_to_load(test::make_shop_database(), normalised_amount(), config, inputs); }),
        std::invalid_argument);
    EXPECT_EQ(reads, 0);
    // 1 and 6 are the smallest and largest amounts in the orders table.
    inputs.label_range = std::make_pair(1.0f, 6.0f);
    quietly([&] { return build_model_to_load(test::make_shop_database(), normalised_amount(), config, inputs); });
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace tavik
