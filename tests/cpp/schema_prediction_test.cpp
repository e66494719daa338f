// Schema-driven prediction: request checks, the two routes, row lookup and typed cell matching.
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "inference/schema_prediction.hpp"
#include "model_fixture.hpp"

namespace tavik {
namespace {

using test::ShopModel;
using Inputs = std::unordered_map<std::string, std::string>;

// Fields are required unless the caller says otherwise, which matters because predict rejects a
// request lacking a required field before it looks at anything else.
InferenceField field(std::string name, std::string role, bool required = true) {
    InferenceField f;
    f.field = std::move(name);
    f.role = std::move(role);
    f.required = required;
    return f;
}

InferenceSchema schema_of(std::vector<InferenceField> inputs) {
    InferenceSchema schema;
    schema.inputs = std::move(inputs);
    schema.output.type = "float";
    return schema;
}

TEST(CellMatchesTest, EachColumnTypeHasItsOwnEquality) {
    // Row 1 is null in the numerical and timestamp columns. A null matches no text, not even the
    // empty one, which the categorical column shows by holding an empty string and a null side by
    // side.
    const Column numerical = test::numbers("n", {3.0, std::nullopt});
    const Column timestamp = test::timestamps("t", {1700000000, std::nullopt});
    const Column categorical = test::strings("c", {"A", "", std::nullopt});
    const Column text = test::strings("s", {"hello world"}, ColumnType::TEXT);
    // A cell of the wrong kind for its column is a failure to read it.
    const Column odd = test::make_column("n", ColumnType::NUMERICAL, {CellValue{std::string("3")}});
    struct Case {
        const Column& column;
        size_t row;
        const char* text;
        bool matches;
    };
    // Numbers are read from the start of the text, so " 3abc" is 3, and match within a small
    // tolerance: a gap of 0.0000005 passes and 0.00001 does not. Overflowing or unreadable text
    // matches nothing. Timestamps must be equal as whole integers, and strings are compared
    // exactly, with case and trailing spaces counting.
    const Case cases[] = {
        {numerical, 0, "3", true},
        {numerical, 0, "3.0000001", true},
        {numerical, 0, " 3abc", true},
        {numerical, 0, "2.9999995", true},
        {numerical, 0, "3.00001", false},
        {numerical, 0, "abc", false},
        {numerical, 0, "", false},
        {numerical, 0, "1e999", false},
        {numerical, 1, "3", false},
        {timestamp, 0, "1700000000", true},
        {timestamp, 0, "1700000000.5", false},
        {timestamp, 0, "1700000001", false},
        {timestamp, 0, "99999999999999999999", false},
        {timestamp, 0, "abc", false},
        {timestamp, 1, "1700000000", false},
        {categorical, 0, "A", true},
        {categorical, 0, "a", false},
        {categorical, 0, "A ", false},
        {categorical, 1, "", true},
        {categorical, 0, "", false},
        {categorical, 2, "", false},
        {text, 0, "hello world", true},
        {text, 0, "hello", false},
        {odd, 0, "3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cell_matches(c.column, c.row, c.text), c.matches)
            << c.column.name << "[" << c.row << "] vs '" << c.text << "'";
    }
    // The column has two cells, so row 2 is outside it. That is an error for the caller, unlike an
    // unreadable cell, which is just no match.
    EXPECT_THROW(cell_matches(numerical, 2, "3"), std::out_of_range);
}

TEST(CellMatchesTest, DateTextsAreLocalMidnight) {
    const char* saved = std::getenv("TZ");
    // The value is copied at once because setenv may invalidate the pointer from getenv.
    // Afterwards the pointer serves only to tell whether the variable was set.
    const std::string previous = saved ? saved : "";
    ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
    ::tzset();
    const int64_t utc_midnight = 1705276800;  // 2024-01-15T00:00:00Z
    // Row 0 is midnight in the test zone, 1705276800 - 10800 = 1705266000, and row 1 is midnight
    // in UTC. The same date text must match the first and not the second.
    const Column ts = test::timestamps("t", {utc_midnight - 3 * 3600, utc_midnight});
    // Results are kept in variables and checked after the time zone is restored, since TZ affects
    // the whole process and later tests.
    const bool local = cell_matches(ts, 0, "2024-01-15");
    const bool utc = cell_matches(ts, 1, "2024-01-15");
    const bool bad = cell_matches(ts, 0, "2024-13-45x");
    if (saved)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_TRUE(local);
    EXPECT_FALSE(utc);
    EXPECT_FALSE(bad);
}

TEST(SchemaPredictionTest, RequestChecksComeInOrder) {
    ShopModel model;
    Model& core = *model.model;
    // One field is required and three are optional. The temporal_key field puts the schema on the
    // row lookup route even when the request carries no ts, as the customer 77 case shows. An
    // unfamiliar role such as "whatever" is accepted.
    const InferenceSchema schema = schema_of({field("customer_id", "entity_key"), field("ts", "temporal_key", false),
                                              field("note", "context", false), field("x", "whatever", false)});
    struct Case {
        Inputs inputs;
        std::string message;
    };
    // The second case has two errors at once, a missing customer_id and an unknown bogus; the
    // missing field must be reported. The last case passes both checks and fails in the row
    // lookup.
    const Case cases[] = {
        {{}, "Trainer::predict: missing required field 'customer_id'"},
        {{{"ts", "1700000000"}, {"bogus", "1"}}, "Trainer::predict: missing required field 'customer_id'"},
        {{{"customer_id", "10"}, {"bogus", "1"}}, "Trainer::predict: unknown input field 'bogus'"},
        {{{"customer_id", "77"}, {"note", "n"}, {"x", "y"}},
         "Trainer::predict_row: no matching row found in 'orders' for the given inputs.\n"
         "Only rows present in the task table at training time can be looked up."},
    };
    for (const Case& c : cases) {
        test::expect_throw_message<std::runtime_error>([&] { predict(core, schema, c.inputs, model.db, model.graph); },
                                                       c.message);
    }
    // The first missing field in schema order is named.
    test::expect_throw_message<std::runtime_error>(
        [&] {
            // Field a is absent but optional, so it is passed over. Both b and c are missing and
            // required, and b comes first in the schema.
            predict(core, schema_of({field("a", "entity_key", false), field("b", "context"), field("c", "entity_key")}),
                    {}, model.db, model.graph);
        },
        "Trainer::predict: missing required field 'b'");
    test::expect_throw_message<std::runtime_error>(
        [&] {
            predict(core, schema_of({}), {{"k", "v"}}, model.db, model.graph);
        },
        "Trainer::predict: unknown input field 'k'");
}

TEST(SchemaPredictionTest, TemporalSchemasLookUpTheFirstMatchingRow) {
    ShopModel model;
    Model& core = *model.model;
    const std::vector<float> all = core.predict_all(model.db, model.graph);
    ASSERT_EQ(all.size(), 6u);
    // Rows 0 and 2 belong to the same customer. If their predictions were equal, the checks below
    // could not tell which row had answered.
    ASSERT_NE(all[0], all[2]);
    const InferenceSchema schema = schema_of({field("customer_id", "entity_key"), field("ts", "temporal_key", false)});

    // customer 10 owns rows 0 and 2: the lower row answers unless the time picks the other.
    EXPECT_EQ(predict(core, schema, {{"customer_id", "10"}}, model.db, model.graph), all[0]);
    // Keys are compared as numbers, so "10.0" finds customer 10. The time then rules out row 0 and
    // leaves row 2.
    EXPECT_EQ(predict(core, schema, {{"customer_id", "10.0"}, {"ts", "1700000200"}}, model.db, model.graph), all[2]);
    // 16777217 is 2^24 + 1, which a float cannot hold: it would round to 16777216. The key must
    // therefore be compared in a wider type.
    EXPECT_EQ(predict(core, schema, {{"customer_id", "16777217"}}, model.db, model.graph), all[4]);
    const std::string no_match =
        "Trainer::predict_row: no matching row found in 'orders' for the given inputs.\n"
        "Only rows present in the task table at training time can be looked up.";
    test::expect_throw_message<std::runtime_error>(
        [&] {
            // Conditions are combined with "and": customer 10 has rows, but none at this time, so
            // nothing is returned rather than a partial match.
            predict(core, schema, {{"customer_id", "10"}, {"ts", "1700000100"}}, model.db, model.graph);
        },
        no_match);

    // A key the task table has no column for fails every row.
    const InferenceSchema elsewhere = schema_of({field("segment", "entity_key"), field("ts", "temporal_key")});
    test::expect_throw_message<std::runtime_error>(
        [&] {
            predict(core, elsewhere, {{"segment", "a"}, {"ts", "1700000000"}}, model.db, model.graph);
        },
        no_match);

    // The route follows the schema even when the request has no key values at all.
    const InferenceSchema optional_keys =
        schema_of({field("customer_id", "entity_key", false), field("ts", "temporal_key", false),
                   field("quantity", "context", false)});
    test::expect_throw_message<std::runtime_error>(
        [&] {
            // quantity has the context role and never becomes a lookup condition. The condition
            // list is empty, and that has to be an error, since an empty list would otherwise fit
            // the first row.
            predict(core, optional_keys, {{"quantity", "1"}}, model.db, model.graph);
        },
        "Trainer::predict_row: no entity_key or temporal_key values provided");
    EXPECT_EQ(predict(core, optional_keys, {{"ts", "1700000300"}}, model.db, model.graph), all[3]);

    // This changes the model's own task, so it comes after the lookups that need the real table.
    core.task().target_table = "missing";
    test::expect_throw_message<std::runtime_error>(
        [&] {
            predict(core, schema, {{"customer_id", "10"}}, model.db, model.graph);
        },
        "Database: table 'missing' not found");
    // The head is still in training mode after successful and throwing calls alike, so a
    // prediction made in the middle of training does not change how training goes on.
    EXPECT_TRUE(core.head().training);
}

TEST(SchemaPredictionTest, LookupConditionsPutEntityKeysFirst) {
    const InferenceSchema schema = schema_of(
        {field("ts", "temporal_key"), field("b", "entity_key"), field("c", "context"), field("a", "entity_key")});
    // The request gives a, ts and c. Entity keys come first, so a precedes ts although the schema
    // lists ts earlier; b is dropped for having no value and c for its context role.
    const auto conditions = lookup_conditions(schema, {{"a", "1"}, {"ts", "2"}, {"c", "3"}});
    const std::vector<std::pair<std::string, std::string>> expected{{"a", "1"}, {"ts", "2"}};
    EXPECT_EQ(conditions, expected);

    const Table table = test::make_table("t", {test::numbers("a", {1, 2, 2}), test::strings("b", {"x", "y", "y"})});
    // Rows 1 and 2 both satisfy the conditions and the lower one is returned.
    EXPECT_EQ(find_matching_row(table, {{"a", "2"}, {"b", "y"}}), 1u);
    EXPECT_EQ(find_matching_row(table, {{"a", "1"}, {"b", "y"}}), std::nullopt);
    // A column the table lacks makes the condition fail for each row; it does not throw.
    EXPECT_EQ(find_matching_row(table, {{"a", "2"}, {"zz", "y"}}), std::nullopt);
}

// The sorted index of the first condition's column must find what the scan finds, tolerance,
// odd texts, nulls, cells of the wrong kind and repeated keys included.
TEST(SchemaPredictionTest, IndexedLookupFindsWhatTheScanFinds) {
    Table table = test::make_table(
        "t", {test::numbers("n", {3.0, std::nullopt, 2.9999995, 1e300, -0.0, 3.0, 7.0, std::nan("")}),
              test::timestamps("ts", {1700000000, 1700000000, std::nullopt, -5, 1700000000, 0, 1700000100, 3}),
              test::strings("c", {"A", "B", "A", std::nullopt, "", "A", "B", "A"})});
    // The number in row 6 is replaced by the string "7". A request for n = 7 must then find
    // nothing, with the index as with the scan.
    table.get_column("n").values[6] = CellValue{std::string("7")};  // a cell of the wrong kind
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 15;
    // -1 lets mktime work out whether daylight saving applies, so row 5 holds local midnight of
    // the date in whatever zone the test runs. tm_year counts from 1900 and tm_mon from 0.
    local.tm_isdst = -1;
    table.get_column("ts").values[5] = CellValue{static_cast<int64_t>(std::mktime(&local))};
    using Conditions = std::vector<std::pair<std::string, std::string>>;
    // The first condition of each request picks the index, and later ones filter its candidates.
    // For n = 3 these are rows 0, 2 and 5, all with c = "A", so adding c = "B" leaves no match.
    // The value -1e-7 lies within tolerance of the -0.0 in row 4.
    const std::vector<Conditions> requests = {{{"n", "3"}},
                                              {{"n", "3.0000001"}},
                                              {{"n", "2.9999999"}},
                                              {{"n", " 3abc"}},
                                              {{"n", "3.00001"}},
                                              {{"n", "abc"}},
                                              {{"n", ""}},
                                              {{"n", "nan"}},
                                              {{"n", "inf"}},
                                              {{"n", "1e999"}},
                                              {{"n", "1e300"}},
                                              {{"n", "0"}},
                                              {{"n", "-1e-7"}},
                                              {{"n", "7"}},
                                              {{"n", "3"}, {"c", "A"}},
                                              {{"n", "3"}, {"c", "B"}},
                                              {{"n", "3"}, {"ts", "0"}},
                                              {{"ts", "1700000000"}},
                                              {{"ts", "1700000000"}, {"c", ""}},
                                              {{"ts", "-5"}},
                                              {{"ts", "2024-01-15"}},
                                              {{"ts", "1700000000.5"}},
                                              {{"ts", "x"}},
                                              {{"ts", "3"}, {"n", "nan"}},
                                              {{"c", "A"}},
                                              {{"c", "B"}, {"n", "3"}},
                                              {{"c", ""}},
                                              {{"c", "a"}},
                                              {{"c", "A"}, {"nope", "1"}},
                                              {{"nope", "1"}},
                                              {{"n", "3"}, {"n", "2.9999995"}}};
    // One cache serves the whole loop, so later requests use indexes built by earlier ones. The
    // table must not change from here on, as the indexes describe its present cells.
    ServingCache cache;
    for (const Conditions& conditions : requests) {
        const std::optional<size_t> scanned = find_matching_row(table, conditions);
        EXPECT_EQ(find_matching_row(table, conditions, &cache), scanned)
            << conditions[0].first << "=" << conditions[0].second;
    }
    // Fixed answers back up the comparison above, which would also pass if scan and index were
    // wrong in the same way.
    EXPECT_EQ(find_matching_row(table, {{"n", "3"}, {"c", "A"}}, &cache), std::optional<size_t>(0));
    EXPECT_EQ(find_matching_row(table, {{"c", "B"}}, &cache), std::optional<size_t>(1));
    // One index each for n, ts and c. Repeated requests add no more, and the unknown column nope
    // leaves no entry.
    EXPECT_EQ(cache.column_indexes.size(), 3u);
}

TEST(SchemaPredictionTest, SchemasWithoutTemporalKeysSynthesise) {
    ShopModel model;
    // Makes the head return channel 0 of the embedding, so predictions can be compared directly
    // with the embedding values read below.
    model.make_head_read_channel0();
    Model& core = *model.model;
    const float c10 = model.embedding0("customers", 1);
    const float c20 = model.embedding0("customers", 2);
    // No field has the temporal_key role, so predict builds an answer from the referenced entities
    // instead of looking up a task row. The keys are optional, which lets the requests below give
    // one, both or neither.
    const InferenceSchema schema =
        schema_of({field("customer_id", "entity_key", false), field("referrer_id", "entity_key", false),
                   field("quantity", "context", false)});

    EXPECT_EQ(predict(core, schema, {{"customer_id", "10"}}, model.db, model.graph), c10);
    // Context values are not references.
    EXPECT_EQ(predict(core, schema, {{"referrer_id", "20"}, {"quantity", "10"}}, model.db, model.graph), c20);
    // Two resolved references are averaged, here (c10 + c20) / 2.
    EXPECT_EQ(predict(core, schema, {{"customer_id", "10"}, {"referrer_id", "20"}}, model.db, model.graph),
              (c10 + c20) / 2.0f);
    test::expect_throw_message<std::runtime_error>(
        [&] {
            predict(core, schema, {{"quantity", "1"}}, model.db, model.graph);
        },
        "synthesize_prediction: none of the entity references could be resolved");
    // An unknown key first causes a warning naming the field, value and table. As it was the sole
    // reference, nothing is left to average and the call then throws; the inner check catches that
    // so the captured text can still be compared.
    const std::string warnings = test::capture_stderr([&] {
        EXPECT_THROW(predict(core, schema, {{"customer_id", "12"}}, model.db, model.graph), std::runtime_error);
    });
    EXPECT_EQ(warnings, "  Warning: entity customer_id=12 not found in 'customers'\n");
}

}  // namespace
}  // namespace tavik
