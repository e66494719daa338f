// Entity-reference prediction: key resolution, warnings, mean embedding and output transforms.
#include <cmath>
#include <stdexcept>

#include "inference/entity_prediction.hpp"
#include "model_fixture.hpp"

namespace tavik {
namespace {

using test::ShopModel;

using Refs = std::unordered_map<std::string, std::string>;

// A key text is parsed as a number and compared with the cells in row order, and the first equal
// cell wins. Text after the number is ignored, as is a space before it. No match gives an empty
// result, while a text without a number throws.
TEST(EntityPredictionTest, KeyTextsResolveByTheirLeadingNumber) {
    // 42 stands in rows 1 and 3, and the answer is 1. The null in row 2 is passed over. Negative
    // zero equals zero, so "0" finds row 4.
    const Column keys = test::numbers("id", {7, 42, std::nullopt, 42, -0.0});
    struct Case {
        const char* text;
        std::optional<size_t> row;
    };
    for (const Case& c : {Case{"42", 1}, Case{"42.0", 1}, Case{" 42", 1}, Case{"42abc", 1}, Case{"4.2e1", 1},
                          Case{"0", 4}, Case{"43", std::nullopt}, Case{"nan", std::nullopt}}) {
        // "nan" does parse, but NaN equals nothing, so it ends as not found and not as an error.
        EXPECT_EQ(find_entity_row(keys, c.text), c.row) << c.text;
    }
    EXPECT_THROW(find_entity_row(keys, "abc"), std::invalid_argument);
    EXPECT_THROW(find_entity_row(keys, ""), std::invalid_argument);
    // This text is a number, but one too large for a double, hence a different exception from the
    // one for "abc".
    EXPECT_THROW(find_entity_row(keys, "1e999"), std::out_of_range);
    // The text is read before any row is looked at.
    EXPECT_THROW(find_entity_row(test::numbers("id", {}), "abc"), std::invalid_argument);
    // The cell holds text while the search expects a number, and reading it fails even though both
    // spell 42.
    EXPECT_THROW(find_entity_row(test::strings("id", {"42"}), "42"), std::bad_variant_access);
}

// With the third argument set, text keys are compared character by character. "3" and "03" are
// then different entities, and a leading space prevents a match.
TEST(EntityPredictionTest, TextKeysMatchByTheirExactTextWhenAsked) {
    const Column keys = test::strings("id", {"u7", "3", std::nullopt, "03"});
    // The null in row 2 takes part in the search without matching or failing.
    EXPECT_EQ(find_entity_row(keys, "3", true), 1u);
    EXPECT_EQ(find_entity_row(keys, "03", true), 3u);
    EXPECT_EQ(find_entity_row(keys, "u7", true), 0u);
    EXPECT_EQ(find_entity_row(keys, " 3", true), std::nullopt);
    EXPECT_EQ(find_entity_row(keys, "u8", true), std::nullopt);
    // Numerical keys read the text as a number either way; without the switch text keys fail as before.
    EXPECT_EQ(find_entity_row(test::numbers("id", {7, 42}), "42.0", true), 1u);
    EXPECT_THROW(find_entity_row(keys, "3", false), std::bad_variant_access);
}

// Whole numbers above 2^24 no longer all fit a 32-bit float. Comparing as float would make
// 16777217 find row 0, the wrong entity, so keys must stay doubles from parsing to comparison.
TEST(EntityPredictionTest, LargeKeysThatShareAFloatStayDistinct) {
    // 16777216 and 16777217 are the same 32-bit float; as doubles they differ.
    const Column keys = test::numbers("id", {16777216, 16777217, 9007199254740992.0});
    EXPECT_EQ(find_entity_row(keys, "16777217"), 1u);
    EXPECT_EQ(find_entity_row(keys, "16777216"), 0u);
    EXPECT_EQ(find_entity_row(keys, "16777217.0"), 1u);
    EXPECT_EQ(find_entity_row(keys, "16777218"), std::nullopt);
    // This is 2^53, up to which a double represents each whole number exactly.
    EXPECT_EQ(find_entity_row(keys, "9007199254740992"), 2u);

    ShopModel model;
    // Makes the prediction equal to channel 0 of the embedding, so the output shows which row was
    // used.
    model.make_head_read_channel0();
    const float row3 = model.embedding0("customers", 3);
    const float row4 = model.embedding0("customers", 4);
    // If the two embeddings were equal, choosing the wrong row would go unnoticed.
    ASSERT_NE(row3, row4);
    EXPECT_EQ(synthesize_prediction(*model.model, {{"customer_id", "16777217"}}, model.db, model.graph), row4);
    EXPECT_EQ(synthesize_prediction(*model.model, {{"customer_id", "16777216"}}, model.db, model.graph), row3);
}

// The references are resolved to rows, the rows' embeddings are averaged, and the head runs once
// on that mean. customer_id and referrer_id both lead to customers, which allows the averaging to
// be checked within one table.
TEST(EntityPredictionTest, PredictsTheHeadOnTheMeanEmbeddingInEvaluationMode) {
    ShopModel model;
    model.make_head_read_channel0();
    const float c10 = model.embedding0("customers", 1);  // key 10
    const float c20 = model.embedding0("customers", 2);  // key 20
    ASSERT_NE(c10, c20);

    Model& core = *model.model;
    EXPECT_EQ(synthesize_prediction(core, {{"customer_id", "10"}}, model.db, model.graph), c10);
    // One reference counts once however it is spelt; the result does not depend on dropout.
    EXPECT_EQ(synthesize_prediction(core, {{"customer_id", " 20.0"}}, model.db, model.graph), c20);
    // The head was switched to evaluation for the call and must be back in training mode after it.
    EXPECT_TRUE(core.head().training);

    // Two references: their mean; the same entity twice is itself.
    EXPECT_EQ(synthesize_prediction(core, {{"customer_id", "10"}, {"referrer_id", "20"}}, model.db, model.graph),
              (c10 + c20) / 2.0f);
    // Adding a float to itself and halving the sum gives the same float back, so exact equality is
    // a fair demand.
    EXPECT_EQ(synthesize_prediction(core, {{"customer_id", "10"}, {"referrer_id", "10"}}, model.db, model.graph), c10);
}

// A reference that cannot be used is left out, and the call fails only when none remains. Each
// case therefore runs twice, once alone and once beside a reference that resolves.
TEST(EntityPredictionTest, UnresolvedReferencesWarnAndAreSkipped) {
    ShopModel model;
    model.make_head_read_channel0();
    Model& core = *model.model;
    const float c30 = model.embedding0("customers", 0);
    const std::string none = "synthesize_prediction: none of the entity references could be resolved";
    struct Case {
        const char* name;
        Refs refs;
        std::string warnings;
    };
    // Not all skipped references are announced: an empty set and a target table without a primary
    // key give no warning. The text " 99x" is searched for as 99, but the warning repeats it as it
    // was given, space included.
    const Case cases[] = {
        {"empty", {}, ""},
        {"not a foreign key", {{"quantity", "1"}}, "  Warning: FK column 'quantity' not found in 'orders', skipping\n"},
        {"blank target", {{"blank_id", "1"}}, "  Warning: FK column 'blank_id' not found in 'orders', skipping\n"},
        {"no such key", {{"customer_id", "99"}}, "  Warning: entity customer_id=99 not found in 'customers'\n"},
        {"key text kept as given",
         {{"customer_id", " 99x"}},
         "  Warning: entity customer_id= 99x not found in 'customers'\n"},
        {"target without primary key", {{"store_id", "1"}}, ""},
    };
    for (const Case& c : cases) {
        // Alone, the reference resolves nothing; beside a good one, it is ignored.
        std::string warnings = test::capture_stderr([&] {
            test::expect_throw_message<std::runtime_error>(
                [&] { synthesize_prediction(core, c.refs, model.db, model.graph); }, none);
        });
        EXPECT_EQ(warnings, c.warnings) << c.name;

        Refs refs = c.refs;
        // None of the cases uses referrer_id, so emplace really inserts. Key 30 is the customer in
        // row 0.
        refs.emplace("referrer_id", "30");
        float result = 0.0f;
        warnings = test::capture_stderr([&] { result = synthesize_prediction(core, refs, model.db, model.graph); });
        EXPECT_EQ(warnings, c.warnings) << c.name;
        // The mean is taken over the resolved references only. Counting the skipped one as a
        // second term would halve the result.
        EXPECT_EQ(result, c30) << c.name;
    }
    EXPECT_TRUE(core.head().training);
}

// In contrast to the skipped references above, these problems throw even though the column is a
// foreign key. They are a target table that does not exist, a text that is no number or too large,
// a text key, and a primary key that names no column.
TEST(EntityPredictionTest, FailuresThatEndTheCall) {
    ShopModel model;
    Model& core = *model.model;
    test::expect_throw_message<std::runtime_error>(
        [&] {
            synthesize_prediction(core, {{"warehouse_id", "1"}}, model.db, model.graph);
        },
        "Database: table 'warehouses' not found");
    EXPECT_THROW(synthesize_prediction(core, {{"customer_id", "abc"}}, model.db, model.graph), std::invalid_argument);
    EXPECT_THROW(synthesize_prediction(core, {{"customer_id", "1e400"}}, model.db, model.graph), std::out_of_range);
    // The target's key column holds text, and the call does not ask for exact text matching, so
    // the numeric read fails.
    EXPECT_THROW(synthesize_prediction(core, {{"code", "1"}}, model.db, model.graph), std::bad_variant_access);

    // Changes the fixture for good, which is why it comes after the other cases.
    model.db.get_table("customers").pkey_col = "gone";
    test::expect_throw_message<std::runtime_error>(
        [&] {
            synthesize_prediction(core, {{"customer_id", "10"}}, model.db, model.graph);
        },
        "Table 'customers': column 'gone' not found");
    // Checked after the whole series of exceptions: none of them left the head in evaluation mode.
    EXPECT_TRUE(core.head().training);
}

// The head is replaced by constant outputs, so the embedding plays no part and the expected values
// follow from the transform alone.
TEST(EntityPredictionTest, OutputTransformOfEachTaskType) {
    const Refs refs{{"customer_id", "10"}};
    {
        ShopModel model;
        model.make_head_constant({1.5f});
        model.model->task().label_transform.kind = LabelTransformKind::NORMALIZE;
        model.model->task().label_transform.mean = 10.0f;
        model.model->task().label_transform.std = 2.0f;
        // The output is turned back into label units: 1.5 * 2 + 10 = 13.
        EXPECT_EQ(synthesize_prediction(*model.model, refs, model.db, model.graph), 13.0f);
        // Mean and std keep the values set above, so this shows that the kind, and not their
        // presence, decides whether they apply.
        model.model->task().label_transform.kind = LabelTransformKind::IDENTITY;
        EXPECT_EQ(synthesize_prediction(*model.model, refs, model.db, model.graph), 1.5f);
    }
    {
        ShopModel model(test::amount_task(TaskType::BINARY_CLASSIFICATION));
        model.make_head_constant({1.5f});
        const float p = synthesize_prediction(*model.model, refs, model.db, model.graph);
        // The logistic function of 1.5 is about 0.82. The test uses the same float formula, which
        // makes exact comparison possible.
        EXPECT_EQ(p, 1.0f / (1.0f + std::exp(-1.5f)));
        EXPECT_GT(p, 0.0f);
        EXPECT_LT(p, 1.0f);
    }
    {
        ShopModel model(test::amount_task(TaskType::MULTICLASS_CLASSIFICATION));
        const struct {
            std::vector<float> outputs;
            float expected;
        } cases[] = {{{0.0f, 0.5f, 2.0f}, 2.0f},
                     {{0.0f, 3.0f, 2.0f}, 1.0f},
                     {{1.0f, 1.0f, 1.0f}, 0.0f},
                     {{-1.0f, 2.0f, 2.0f}, 1.0f}};
        // The result is the index of the largest output, returned as a float. On a tie the lowest
        // index wins: three equal outputs give 0, and {-1, 2, 2} gives 1.
        for (const auto& c : cases) {
            model.make_head_constant(c.outputs);
            EXPECT_EQ(synthesize_prediction(*model.model, refs, model.db, model.graph), c.expected);
        }
    }
}

}  // namespace
}  // namespace tavik
