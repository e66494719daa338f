// Heterogeneous feature encoder: feature selection, raw matrices and their cache, projections.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "encoding/hetero_encoder.hpp"
#include "grad_check.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::make_table;
using test::numbers;
using test::strings;

// Builds a timestamp column in which an empty optional becomes a null cell.
Column timestamps(std::string name, const std::vector<std::optional<int64_t>>& values) {
    Column column{std::move(name), ColumnType::TIMESTAMP, {}};
    for (const auto& v : values) column.values.push_back(v ? CellValue{*v} : test::kNull);
    return column;
}

// Collects the names into an ordered set, so comparisons do not depend on the order of the encoder
// map. A table that was never fitted throws from at().
std::set<std::string> encoded_columns(const HeteroEncoder& encoder, const std::string& table) {
    std::set<std::string> names;
    for (const auto& entry : encoder.column_encoders.at(table)) names.insert(entry.first);
    return names;
}

// Compares a flat row-major matrix with nested rows, allowing a few float ulps per value. The
// bound check stops before reading past a matrix that is too short, and the final count catches
// one that is too long.
void expect_rows(const std::vector<float>& matrix, const std::vector<std::vector<float>>& rows) {
    size_t k = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        for (float expected : rows[r]) {
            ASSERT_LT(k, matrix.size());
            EXPECT_FLOAT_EQ(matrix[k], expected) << "row " << r << ", position " << k;
            ++k;
        }
    }
    EXPECT_EQ(k, matrix.size());
}

// Key and free-text columns are never features, while a foreign-key column such as "fk" is one.
// The target column and the task time column are left out only in the table that the task names.
TEST(HeteroEncoderTest, ChoosesFeatureColumns) {
    struct Case {
        const char* name;
        std::string target_table, target_column, task_time_table, task_time_column;
        std::set<std::string> features;
    };
    // Table "t": key "id", numbers "a" and "fk", its own time column "when", free text "note".
    const Case cases[] = {
        {"no task columns", "", "", "", "", {"a", "fk", "when"}},
        {"target column", "t", "a", "", "", {"fk", "when"}},
        {"target column of another table", "u", "a", "", "", {"a", "fk", "when"}},
        {"task time column", "t", "a", "t", "when", {"fk"}},
        {"task time column other than the table's own", "t", "a", "t", "fk", {"when"}},
        {"task time column of another table", "u", "a", "u", "when", {"a", "fk", "when"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table table = make_table("t",
                                 {numbers("id", {1, 2}), numbers("a", {1, 2}), numbers("fk", {7, 8}),
                                  timestamps("when", {0, 86400}), strings("note", {"x", "y"}, ColumnType::TEXT)},
                                 "id", {{"fk", "u"}});
        // The table's own time column is not excluded for being one: "when" stays a feature unless
        // the task settings name it for this table.
        table.time_col = "when";
        HeteroEncoder encoder(3);
        // These settings must be in place before fit_table, which is where the columns are chosen.
        encoder.target_table = c.target_table;
        encoder.target_column = c.target_column;
        encoder.task_time_table = c.task_time_table;
        encoder.task_time_column = c.task_time_column;
        encoder.fit_table(table);
        EXPECT_EQ(encoded_columns(encoder, "t"), c.features);
    }

    // A key column is skipped whatever its type; a table with nothing else still gets its entry.
    HeteroEncoder encoder(3);
    encoder.fit_table(
        make_table("k", {strings("code", {"a", "b"}), strings("body", {"x", "y"}, ColumnType::TEXT)}, "code"));
    // The empty entry sets a fitted table without features apart from one never fitted, although
    // raw_dim gives 0 for both.
    ASSERT_EQ(encoder.column_encoders.count("k"), 1u);
    EXPECT_TRUE(encoder.column_encoders.at("k").empty());
    EXPECT_EQ(encoder.raw_dim("k"), 0u);
    EXPECT_EQ(encoder.raw_dim("never seen"), 0u);
}

// The blocks are 2 wide for "c", 1 for "n", 5 for "ts", 0 for the all-null "empty" and 1 for "m",
// 9 in all.
TEST(HeteroEncoderTest, RawMatrixConcatenatesBlocksInColumnOrder) {
    Database db;
    db.add_table(make_table(
        "t", {strings("c", {"y", "x", std::nullopt}), numbers("n", {1, 2, 3}), timestamps("ts", {0, std::nullopt, 0}),
              strings("empty", {std::nullopt, {}, {}}), numbers("m", {4, 4, std::nullopt})}));
    HeteroEncoder encoder(2);
    encoder.fit(db);
    EXPECT_EQ(encoder.raw_dim("t"), 9u);
    EXPECT_EQ(encoder.column_encoders.at("t").count("empty"), 1u);  // kept, with no block
    EXPECT_EQ(encoder.projections.at("t").in_dim, 9u);
    EXPECT_EQ(encoder.projections.at("t").out_dim, 2u);

    // Fills the cache entry that is inspected below and returns a reference to its matrix.
    const std::vector<float>& raw = encoder.raw_matrix("t", db.get_table("t"));
    const float s = 0.5f, c = 0.8660254f, ds = 0.20129852f, dc = 0.97952992f;
    // In row 0 the category "y" takes the second slot. The number 1 becomes (1 - 2) / sqrt(2/3) =
    // -1.2247, as "n" has mean 2 and variance 2/3. Nulls turn into zeros across their whole block,
    // and the constant column "m" gives 0 without a division by zero.
    expect_rows(
        raw,
        {{0, 1, -1.2247448f, s, c, ds, dc, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 1.2247448f, s, c, ds, dc, 0, 0}});
    EXPECT_EQ(encoder.raw_cache.at("t").rows, 3u);
    EXPECT_EQ(encoder.raw_cache.at("t").width, 9u);
}

// A table without features still needs a projection, so its input is one column of zeros. The
// weights then have no effect and each row comes out as the bias.
TEST(HeteroEncoderTest, TableWithoutFeaturesProjectsItsBias) {
    Database db;
    db.add_table(
        make_table("notes", {numbers("id", {1, 2, 3}), strings("body", {"a", "b", "c"}, ColumnType::TEXT)}, "id"));
    HeteroEncoder encoder(3);
    encoder.fit(db);
    EXPECT_EQ(encoder.raw_dim("notes"), 0u);
    Linear& projection = encoder.projections.at("notes");
    EXPECT_EQ(projection.in_dim, 1u);
    // Fitting leaves the bias at zero, so distinct values are needed to see it in the output.
    projection.bias.data = {0.5f, -1.0f, 2.0f};

    const auto out = encoder.transform(db);
    EXPECT_EQ(encoder.raw_cache.at("notes").matrix, std::vector<float>(3, 0.0f));
    const NodeFeatures& f = out.at("notes");
    EXPECT_EQ(f.node_type, "notes");
    EXPECT_EQ(f.num_nodes, 3u);
    EXPECT_EQ(f.dim, 3u);
    expect_rows(f.x, {{0.5f, -1.0f, 2.0f}, {0.5f, -1.0f, 2.0f}, {0.5f, -1.0f, 2.0f}});
}

// Follows the cached matrix through its life: read in place by the projection, reused while the
// row count stays the same, and rebuilt after a clear or a change in that count.
TEST(HeteroEncoderTest, TransformProjectsTheCachedMatrixWithoutCopying) {
    Database db;
    db.add_table(make_table("t", {numbers("a", {1, 2, 3}), strings("b", {"p", "q", "p"})}));
    HeteroEncoder encoder(2);
    encoder.fit(db);
    const auto first = encoder.transform(db);
    const Linear& projection = encoder.projections.at("t");
    const RawFeatures& cached = encoder.raw_cache.at("t");
    const float* storage = cached.matrix.data();
    // The projection keeps a pointer into the cache and no copy of its input, so the cached matrix
    // must stay alive and in place until the backward pass has read it.
    EXPECT_EQ(projection.input_view, storage);
    EXPECT_TRUE(projection.cached_input.empty());
    EXPECT_EQ(projection.batch_rows, 3u);

    // The same affine map as the projection applied to the raw matrix.
    Linear reference = projection;
    // The copied layer does this pass, so the projection under test is not run again.
    EXPECT_EQ(first.at("t").x, reference.forward(cached.matrix, 3));

    // Steady state: the cached matrix is neither rebuilt nor reallocated, so edits stay unseen.
    db.get_table("t").get_column("a").values[0] = CellValue{100.0};
    const auto second = encoder.transform(db);
    // Same address and same output: the edited cell goes unnoticed, as the cache checks the row
    // count and not the contents.
    EXPECT_EQ(encoder.raw_cache.at("t").matrix.data(), storage);
    EXPECT_EQ(second.at("t").x, first.at("t").x);

    // From here on `cached` and `storage` refer to a removed entry and must not be used.
    encoder.clear_raw_cache();
    EXPECT_TRUE(encoder.raw_cache.empty());
    const auto third = encoder.transform(db);
    EXPECT_NE(third.at("t").x, first.at("t").x);
    // Clearing the cache does not refit: the new value 100 is still scaled with the mean 2 and
    // variance 2/3 learned from 1, 2, 3.
    EXPECT_FLOAT_EQ(encoder.raw_cache.at("t").matrix[0], (100.0f - 2.0f) / std::sqrt(2.0f / 3.0f));

    // A changed row count rebuilds the entry by itself.
    Table& table = db.get_table("t");
    // Both columns grow together, since a column shorter than the table makes the transform throw.
    table.columns[0].values.push_back(CellValue{2.0});
    table.columns[1].values.push_back(test::kNull);
    const auto fourth = encoder.transform(db);
    EXPECT_EQ(fourth.at("t").num_nodes, 4u);
    EXPECT_EQ(encoder.raw_cache.at("t").rows, 4u);
    // The added row is all zeros for two reasons: 2 is the fitted mean, and a null category sets
    // no slot.
    expect_rows(encoder.raw_cache.at("t").matrix,
                {{(100.0f - 2.0f) / std::sqrt(2.0f / 3.0f), 1, 0}, {0, 0, 1}, {1.2247448f, 1, 0}, {0, 0, 0}});
}

// Zero rows must pass through fit, transform and backward. The output keeps its width of 4, an
// empty gradient is accepted, and the parameter gradients stay zero.
TEST(HeteroEncoderTest, EmptyTable) {
    Database db;
    db.add_table(make_table("e", {numbers("a", {}), strings("b", {})}));
    HeteroEncoder encoder(4);
    encoder.fit(db);
    EXPECT_EQ(encoder.projections.at("e").in_dim, 1u);  // all-null categorical and a numerical: width 1
    const auto out = encoder.transform(db);
    EXPECT_EQ(out.at("e").num_nodes, 0u);
    EXPECT_EQ(out.at("e").dim, 4u);
    EXPECT_TRUE(out.at("e").x.empty());
    encoder.backward({{"e", {}}});
    for (const Parameter* p : encoder.parameters()) {
        EXPECT_TRUE(std::all_of(p->grad.begin(), p->grad.end(), [](float g) { return g == 0.0f; }));
    }
}

// Each table of the database passed to transform must have been fitted; "b" was not, and the error
// names it.
TEST(HeteroEncoderTest, UnfittedTableIsAMissingKey) {
    Database fitted_db;
    fitted_db.add_table(make_table("a", {numbers("x", {1})}));
    HeteroEncoder encoder(2);
    encoder.fit(fitted_db);
    EXPECT_TRUE(encoder.fitted);

    Database db;
    db.add_table(make_table("a", {numbers("x", {1})}));
    db.add_table(make_table("b", {numbers("x", {1})}));
    test::expect_throw_message<std::out_of_range>(
        [&] { encoder.transform(db); }, "unordered_map::at: key not found (HeteroEncoder::transform_into: 'b')");
}

// Recomputes each projection's weights from a copy of the generator, which pins both the formula
// and the order of the draws. Fitting the tables in another order would change the weights.
TEST(HeteroEncoderTest, ProjectionsDrawTheirWeightsInTableIterationOrder) {
    Database db;
    db.add_table(make_table("users", {numbers("age", {20, 30}), strings("country", {"se", "dk"})}));
    db.add_table(make_table("orders", {numbers("amount", {1, 2})}));
    db.add_table(make_table("events", {timestamps("at", {0, 1}), strings("kind", {"a", "b"})}));
    db.add_table(make_table("blank", {strings("body", {"", ""}, ColumnType::TEXT)}));
    const size_t channels = 5;

    // This is a copy taken before fitting, so the expected draws start from the same state without
    // advancing the shared generator.
    std::mt19937 expected_generator = init_generator();
    HeteroEncoder encoder(channels);
    encoder.fit(db);
    for (const auto& entry : db.tables) {
        SCOPED_TRACE(entry.first);
        const Linear& projection = encoder.projections.at(entry.first);
        // "blank" has only free text, so its raw width of 0 is raised to 1, and its five weights
        // still take draws.
        const size_t width = std::max<size_t>(encoder.raw_dim(entry.first), 1);
        ASSERT_EQ(projection.in_dim, width);
        // The limit of the Glorot uniform range: the square root of 6 over the sum of input and
        // output widths.
        const float limit = std::sqrt(6.0f / static_cast<float>(width + channels));
        for (float w : projection.weight.data) {
            const float u = static_cast<float>(expected_generator()) * 0x1p-32f;
            // Maps a draw between 0 and 1 onto -limit to limit. The comparison is exact, so the
            // fused multiply-add with its single rounding matters; a separate multiply and add
            // could differ in the last bit.
            EXPECT_EQ(w, std::fma(2.0f * limit, u, -limit));
        }
        EXPECT_EQ(projection.bias.data, std::vector<float>(channels, 0.0f));
    }
    // Equal states show that fitting drew exactly one number per weight and none for the bias.
    EXPECT_EQ(expected_generator, init_generator());

    // A second fit keeps the projections it already has; the discarded layers still draw.
    const std::vector<float> users_weights = encoder.projections.at("users").weight.data;
    encoder.fit(db);
    EXPECT_EQ(encoder.projections.at("users").weight.data, users_weights);
    // The shared generator has moved on although no kept weight changed, so a repeated fit alters
    // the weights of layers built later.
    EXPECT_NE(expected_generator, init_generator());
}

// Parameters follow the iteration order of the projection map, so anything that pairs them by
// position relies on equal insertions giving equal order.
TEST(HeteroEncoderTest, ParameterOrderIsReproducibleForTheSameInsertions) {
    // Enough tables to rehash both the database and the projection map several times.
    auto build = [] {
        Database db;
        // Since 17 and 40 have no common factor, this visits each number from 0 to 39 once, in
        // scrambled order: 0, 17, 34, 11 and so on.
        for (int k = 0; k < 40; ++k) {
            db.add_table(make_table("table_" + std::to_string((k * 17) % 40), {numbers("v", {double(k)})}));
        }
        return db;
    };
    const Database db_one = build();
    const Database db_two = build();
    HeteroEncoder one(2), two(2);
    one.fit(db_one);
    two.fit(db_two);

    // Checks that the parameters come as weight then bias for each projection, in map order, and
    // returns the table names in that order.
    auto names_in_order = [](HeteroEncoder& encoder) {
        std::vector<std::string> names;
        const std::vector<Parameter*> params = encoder.parameters();
        EXPECT_EQ(params.size(), 2 * encoder.projections.size());
        size_t k = 0;
        for (auto& [name, projection] : encoder.projections) {
            EXPECT_EQ(params[k++], &projection.weight);
            EXPECT_EQ(params[k++], &projection.bias);
            names.push_back(name);
        }
        return names;
    };
    const std::vector<std::string> order = names_in_order(one);
    EXPECT_EQ(order.size(), 40u);
    EXPECT_EQ(order, names_in_order(two));
}

// Tables "a" (two numerical features) and "b" (one-hot of three), "c" (one numerical).
Database gradient_database() {
    Database db;
    // The null in "y" and the one in "k" bring zero inputs into the gradient check.
    db.add_table(make_table("a", {numbers("x", {1, 2, 3, 5}), numbers("y", {0.5, std::nullopt, -1, 2})}));
    db.add_table(make_table("b", {strings("k", {"u", "v", "w", "u", std::nullopt})}));
    db.add_table(make_table("c", {numbers("z", {1, 2})}));
    return db;
}

// Perturbs the weights and biases of two projections and compares the loss change with the
// gradients from backward. The raw features stay cached throughout, as only parameters change.
TEST(HeteroEncoderTest, BackwardGradientsMatchFiniteDifferences) {
    const Database db = gradient_database();
    const size_t channels = 3;
    HeteroEncoder encoder(channels);
    encoder.fit(db);
    // Replaces the zero bias from fitting, so the check does not run at a special point.
    for (auto& entry : encoder.projections) entry.second.bias.data = test::random_floats(channels, 11);
    const std::vector<std::string> checked = {"a", "b"};  // "c" gets no gradient

    std::vector<test::GradProbe> probes;
    for (const std::string& name : checked) {
        Linear& projection = encoder.projections.at(name);
        // The probe writes straight into the weight storage, so that storage must not be
        // reallocated during the check. The gradient is read through a function because it exists
        // only after the backward pass.
        probes.push_back({name + ".weight", projection.weight.data.data(), projection.weight.size(),
                          [&projection] { return projection.weight.grad; }});
        probes.push_back({name + ".bias", projection.bias.data.data(), projection.bias.size(),
                          [&projection] { return projection.bias.grad; }});
    }
    test::expect_gradients_match(
        [&] {
            const auto out = encoder.transform(db);
            std::vector<float> flat;
            // Outputs are joined in the order of `checked`; the backward function below cuts the
            // gradient apart in the same order, and the two must agree.
            for (const std::string& name : checked) {
                flat.insert(flat.end(), out.at(name).x.begin(), out.at(name).x.end());
            }
            return flat;
        },
        [&](const std::vector<float>& dy) {
            // Backward adds to existing gradients, so they are cleared first.
            for (Parameter* p : encoder.parameters()) std::fill(p->grad.begin(), p->grad.end(), 0.0f);
            std::unordered_map<std::string, std::vector<float>> grads;
            size_t offset = 0;
            for (const std::string& name : checked) {
                // One gradient value per row and channel: 4 * 3 = 12 for "a", then 5 * 3 = 15 for
                // "b".
                const size_t n = db.get_table(name).num_rows() * channels;
                grads[name].assign(dy.begin() + offset, dy.begin() + offset + n);
                offset += n;
            }
            encoder.backward(grads);
        },
        probes);

    // "c" was transformed but is absent from the gradient map, so backward must leave it alone.
    const Linear& untouched = encoder.projections.at("c");
    EXPECT_EQ(untouched.weight.grad, std::vector<float>(untouched.weight.size(), 0.0f));
    EXPECT_EQ(untouched.bias.grad, std::vector<float>(channels, 0.0f));
}

// Works the gradient out by hand and calls backward twice, so a version that overwrote instead of
// adding would give half the expected values.
TEST(HeteroEncoderTest, BackwardAccumulatesTheRawFeatureProducts) {
    Database db;
    db.add_table(make_table("t", {numbers("a", {1, 2, 3}), strings("b", {"p", "q", "p"})}));
    HeteroEncoder encoder(2);
    encoder.fit(db);
    encoder.transform(db);
    const std::vector<float> dy = {1, 2, 3, 4, 5, 6};
    // An entry for an unknown table is ignored and raises no error.
    encoder.backward({{"t", dy}, {"not a table", {1}}});
    encoder.backward({{"t", dy}});

    // raw rows: [-1.2247448, 1, 0], [0, 0, 1], [1.2247448, 1, 0]; gradients added twice.
    const Linear& projection = encoder.projections.at("t");
    const float z = 1.2247448f;
    // Weights are laid out output by output. The first output has gradients 1, 3, 5 over the rows,
    // so its products with the three raw columns are -z + 5z, 1 + 5 and 3, each doubled for the
    // two calls.
    const std::vector<float> weight_grad = {2 * (-1 * z + 5 * z), 2 * (1 + 5), 2 * 3.0f,
                                            2 * (-2 * z + 6 * z), 2 * (2 + 6), 2 * 4.0f};
    for (size_t k = 0; k < weight_grad.size(); ++k) EXPECT_FLOAT_EQ(projection.weight.grad[k], weight_grad[k]) << k;
    // The bias gradient is the column sum of dy, doubled: 2 * (1 + 3 + 5) = 18 and 2 * (2 + 4 + 6)
    // = 24.
    EXPECT_EQ(projection.bias.grad, (std::vector<float>{18, 24}));
}

TEST(HeteroEncoderTest, BackwardRejectsGradientsItCannotPair) {
    Database db;
    db.add_table(make_table("t", {numbers("a", {1, 2})}));
    HeteroEncoder encoder(2);
    encoder.fit(db);
    encoder.transform(db);
    // Two rows times two channels need 4 floats, so 3 cannot be paired with the input.
    test::expect_throw_message<std::invalid_argument>(
        [&] {
            encoder.backward({{"t", {1, 2, 3}}});
        },
        "Linear::backward: output gradient holds 3 floats, expected 4");

    // The projection's view pointed into the removed matrix: nothing may read it.
    encoder.clear_raw_cache();
    // The gradient has the right size this time; it is refused because its input features are
    // gone.
    test::expect_throw_message<std::runtime_error>(
        [&] {
            encoder.backward({{"t", {1, 2, 3, 4}}});
        },
        "HeteroEncoder::backward: table 't' has no features from the "
        "latest transform");
    // A fresh transform rebuilds the cache and makes backward usable again.
    encoder.transform(db);
    encoder.backward({{"t", {1, 2, 3, 4}}});
    // The sums 1 + 3 and 2 + 4 come from the last call alone, so neither rejected call left a
    // partial gradient.
    EXPECT_EQ(encoder.projections.at("t").bias.grad, (std::vector<float>{4, 6}));
}

TEST(HeteroEncoderTest, RepeatedColumnNameGetsOneBlock) {
    // Only the first encodable column of a name is a feature; later ones are passed over.
    Database db;
    db.add_table(make_table(
        "d", {numbers("x", {1, 2, 3}), strings("x", {"a", "b", "c"}), strings("z", {"p", "q", "r"}, ColumnType::TEXT),
              numbers("z", {0, 0, 3}), numbers("x", {9, 9, 9})}));
    HeteroEncoder encoder(2);
    encoder.fit(db);
    // "x" and "z" give one numerical slot each, although the table has five columns.
    EXPECT_EQ(encoder.raw_dim("d"), 2u);
    EXPECT_EQ(encoder.column_encoders.at("d").at("x").type, ColumnType::NUMERICAL);
    // The first "z" is free text and cannot be encoded, so the numerical one after it takes the
    // name.
    EXPECT_EQ(encoder.column_encoders.at("d").at("z").type, ColumnType::NUMERICAL);
    encoder.transform(db);
    const float r = std::sqrt(2.0f);
    // "z" holds 0, 0, 3 with mean 1 and variance 2, hence -1/r, -1/r, 2/r. The values 9 of the
    // last "x" appear nowhere.
    expect_rows(encoder.raw_cache.at("d").matrix, {{-1.2247448f, -1 / r}, {0, -1 / r}, {1.2247448f, 2 / r}});
}

// Fitted encoders and projections assume the table they were built from, and transform has to
// notice when columns or widths have drifted since.
TEST(HeteroEncoderTest, RejectsTablesThatNoLongerMatchTheirEncoders) {
    Database db;
    db.add_table(make_table("t", {numbers("a", {1, 2, 3}), numbers("b", {1, 2, 3})}));
    HeteroEncoder encoder(2);
    encoder.fit(db);

    // A column shorter than the table would be read past its end.
    Table& table = db.get_table("t");
    // Shortens "b" to 2 cells while "a" still sets the row count at 3.
    table.columns[1].values.pop_back();
    test::expect_throw_message<std::runtime_error>(
        [&] { encoder.transform(db); }, "HeteroEncoder::raw_matrix: column 'b' of table 't' has 2 cells, expected 3");
    EXPECT_EQ(encoder.raw_cache.count("t"), 0u);  // no half-built matrix is kept
    table.columns[1].values.push_back(CellValue{3.0});

    // An encoder added after fitting widens the rows beyond what the projection reads.
    table.add_column(numbers("c", {1, 2, 3}));
    // fit_table adds the encoder for "c" but leaves the projection as it was, so rows are now 3
    // wide while the weights still cover 2.
    encoder.fit_table(table);
    test::expect_throw_message<std::runtime_error>(
        [&] { encoder.transform(db); },
        "HeteroEncoder::transform: table 't' has 3 raw features per row, its "
        "projection expects 2");
}

// A table with dense columns around two categorical blocks of 30 and 7 values (nulls included).
Database one_hot_database() {
    std::vector<std::optional<double>> amount;
    std::vector<std::optional<std::string>> wide;
    std::vector<std::optional<std::string>> narrow;
    std::vector<std::optional<int64_t>> when;
    for (int r = 0; r < 90; ++r) {
        // Row 0 and each eleventh row after it are null.
        amount.push_back(r % 11 == 0 ? std::optional<double>() : 0.37 * r - 9.0);
        // Multiplying by 7 walks through all 30 residues, as 7 and 30 share no factor. Each value
        // comes up three times in 90 rows, and the seven null rows fall on different values, so
        // all 30 categories survive.
        wide.push_back(r % 13 == 5 ? std::optional<std::string>() : "w" + std::to_string((r * 7) % 30));
        narrow.push_back("n" + std::to_string(r % 7));
        when.push_back(int64_t{86400} * 37 * r);
    }
    Database db;
    db.add_table(make_table(
        "t", {numbers("amount", amount), strings("wide", wide), timestamps("when", when), strings("narrow", narrow)}));
    return db;
}

// Two encoders over the same database and weights: one keeps every block dense, the other keeps
// blocks wider than `limit` as hot positions.
struct DenseAndOneHot {
    HeteroEncoder dense{5};
    HeteroEncoder one_hot{5};

    DenseAndOneHot(const Database& db, size_t limit) {
        // No block can be wider than this limit, so this encoder keeps everything in the dense
        // matrix.
        dense.one_hot_dense_limit = SIZE_MAX;
        one_hot.one_hot_dense_limit = limit;
        dense.fit(db);
        one_hot.fit(db);
        for (auto& [name, projection] : dense.projections) {
            projection.bias.data = test::random_floats(projection.out_dim, 3);
            // The two fits draw different weights from the shared generator; without copying them
            // over, the outputs could not be compared.
            one_hot.projections.at(name).weight.data = projection.weight.data;
            one_hot.projections.at(name).bias.data = projection.bias.data;
        }
    }
};

// The largest |a - b| / (1 + |a|): a sum taken in another order differs by a few float ulps.
float max_relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    // Stops at the shorter length, so a size mismatch is reported above without reading past the
    // end.
    for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
        // Adding 1 to the divisor makes the measure absolute near zero and relative for large
        // values, and rules out a division by zero.
        worst = std::max(worst, std::fabs(a[k] - b[k]) / (1.0f + std::fabs(a[k])));
    }
    return worst;
}

// Checks the split storage field by field and then against the dense matrix, which serves as the
// reference.
TEST(HeteroEncoderTest, WideCategoricalBlocksAreKeptAsHotPositions) {
    const Database db = one_hot_database();
    DenseAndOneHot encoders(db, 7);  // "wide" (30) becomes hot positions, "narrow" (exactly 7) stays dense
    const RawFeatures& full = encoders.dense.raw_features("t", db.get_table("t"));
    const RawFeatures& sparse = encoders.one_hot.raw_features("t", db.get_table("t"));
    // The blocks in column order are amount 1, wide 30, when 5 and narrow 7, 43 in all.
    ASSERT_EQ(full.width, 1u + 30u + 5u + 7u);
    EXPECT_EQ(sparse.width, full.width);
    // The width still counts all 43 inputs, while the stored matrix holds only 43 - 30 = 13 of
    // them.
    EXPECT_EQ(sparse.dense_width, 13u);
    EXPECT_TRUE(full.blocks.empty());
    ASSERT_EQ(sparse.blocks.size(), 1u);
    EXPECT_EQ(sparse.blocks[0].offset, 1u);
    EXPECT_EQ(sparse.blocks[0].width, 30u);
    // Each run maps a stretch of stored columns back to input positions. Cutting out inputs 1 to
    // 30 leaves input 0 as one run, and inputs 31 to 42 as a second run of 12, stored from dense
    // column 1.
    ASSERT_EQ(sparse.runs.size(), 2u);
    EXPECT_EQ(sparse.runs[0].input_offset, 0u);
    EXPECT_EQ(sparse.runs[0].length, 1u);
    EXPECT_EQ(sparse.runs[1].input_offset, 31u);
    EXPECT_EQ(sparse.runs[1].dense_offset, 1u);
    EXPECT_EQ(sparse.runs[1].length, 12u);

    // The dense matrix with the block cut out, and the block's one position per row.
    for (size_t r = 0; r < full.rows; ++r) {
        const float* row = full.matrix.data() + r * full.width;
        EXPECT_EQ(sparse.matrix[r * 13], row[0]);
        for (size_t k = 0; k < 12; ++k) EXPECT_EQ(sparse.matrix[r * 13 + 1 + k], row[31 + k]) << r;
        // Searches the 30 dense slots for the one that is set. Reaching the end means that no slot
        // is set, which the sparse form stores as -1.
        const auto hot = std::find(row + 1, row + 31, 1.0f);
        EXPECT_EQ(sparse.blocks[0].hot[r], hot == row + 31 ? -1 : static_cast<int32_t>(hot - (row + 1))) << r;
    }
    EXPECT_EQ(sparse.blocks[0].hot[5], -1);  // a null cell
}

// The two forms add the same products in different order, so outputs and weight gradients are
// compared with a tolerance and not bit for bit.
TEST(HeteroEncoderTest, HotPositionsGiveTheDenseProjectionWithinRounding) {
    const Database db = one_hot_database();
    DenseAndOneHot encoders(db, 6);  // both categorical blocks as hot positions
    const auto dense = encoders.dense.transform(db);
    const auto one_hot = encoders.one_hot.transform(db);
    ASSERT_EQ(encoders.one_hot.raw_cache.at("t").blocks.size(), 2u);
    EXPECT_LE(max_relative_difference(dense.at("t").x, one_hot.at("t").x), 1e-6f);
    // Deterministic: the same bits on every pass.
    EXPECT_EQ(encoders.one_hot.transform(db).at("t").x, one_hot.at("t").x);

    // Weight and bias gradients of the same output gradient.
    const std::vector<float> dy = test::random_floats(90 * 5, 21);
    encoders.dense.backward({{"t", dy}});
    encoders.one_hot.backward({{"t", dy}});
    const Linear& a = encoders.dense.projections.at("t");
    const Linear& b = encoders.one_hot.projections.at("t");
    EXPECT_LE(max_relative_difference(a.weight.grad, b.weight.grad), 1e-6f);
    EXPECT_EQ(a.bias.grad, b.bias.grad);   // the same column sums of dy
    encoders.dense.backward({{"t", dy}});  // both accumulate
    encoders.one_hot.backward({{"t", dy}});
    EXPECT_LE(max_relative_difference(a.weight.grad, b.weight.grad), 1e-6f);
}

// Checks the hot-position path on its own against numeric differences, so an error shared with the
// dense path would still show.
TEST(HeteroEncoderTest, HotPositionGradientsMatchFiniteDifferences) {
    const Database db = one_hot_database();
    DenseAndOneHot encoders(db, 6);
    Linear& projection = encoders.one_hot.projections.at("t");
    test::expect_gradients_match(
        [&] { return encoders.one_hot.transform(db).at("t").x; },
        [&](const std::vector<float>& dy) {
            // Clears what the previous backward call added. The database has a single table, so
            // this projection is the only one involved.
            projection.zero_grad();
            encoders.one_hot.backward({{"t", dy}});
        },
        {{"weight", projection.weight.data.data(), projection.weight.size(), [&] { return projection.weight.grad; }},
         {"bias", projection.bias.data.data(), projection.bias.size(), [&] { return projection.bias.grad; }}});
}

// Three categories exceed the limit of 2, so the whole table becomes hot positions and the dense
// part has neither columns nor storage.
TEST(HeteroEncoderTest, TableOfOnlyAWideBlockHasNoDenseColumns) {
    Database db;
    db.add_table(make_table("t", {strings("k", {"a", "b", std::nullopt, "c", "a"})}));
    DenseAndOneHot encoders(db, 2);
    const auto dense = encoders.dense.transform(db);
    const auto one_hot = encoders.one_hot.transform(db);
    EXPECT_EQ(encoders.one_hot.raw_cache.at("t").dense_width, 0u);
    EXPECT_TRUE(encoders.one_hot.raw_cache.at("t").matrix.empty());
    // One weight plus the bias per output: the same two additions either way.
    EXPECT_EQ(dense.at("t").x, one_hot.at("t").x);
    // Served from the cache on the next pass, and refused once the cache is gone.
    const int32_t* hot = encoders.one_hot.raw_cache.at("t").blocks[0].hot.data();
    encoders.one_hot.transform(db);
    // An empty matrix must not be mistaken for a missing cache entry: the unchanged address shows
    // that the positions were not rebuilt.
    EXPECT_EQ(encoders.one_hot.raw_cache.at("t").blocks[0].hot.data(), hot);
    encoders.one_hot.clear_raw_cache();
    // 5 rows times 5 channels make 25, so the size is right and the refusal comes from the cleared
    // cache.
    EXPECT_THROW(encoders.one_hot.backward({{"t", std::vector<float>(25, 1.0f)}}), std::runtime_error);
}

// The column is declared numerical but one cell holds a string. Fitting reads the cells as
// doubles, so the variant error surfaces there, before any transform.
TEST(HeteroEncoderTest, WrongCellAlternativeRaisesTheColumnError) {
    Database db;
    Table table = make_table("t", {numbers("a", {1, 2})});
    table.columns[0].values[1] = CellValue{std::string("2")};
    db.add_table(std::move(table));
    HeteroEncoder encoder(2);
    EXPECT_THROW(encoder.fit(db), std::bad_variant_access);
}

}  // namespace
}  // namespace tavik
