// Task file loader: header fields, key resolution, part assignment, warning and errors.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <variant>

#include "task/task_loader.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::capture_stderr;
using test::expect_throw_message;
using test::labels_of;
using test::rows_of;

// A task file under the test temp directory, removed again at the end of the test.
class TaskFile {
public:
    // The test name and a running number keep the paths of different files apart.
    // current_test_info() is null outside a running test, so objects must be created inside one.
    // The stream closes when the constructor ends, which puts the contents on disk before the
    // loader opens the path.
    explicit TaskFile(const std::string& contents)
        : path_(testing::TempDir() + "tavik_task_" + testing::UnitTest::GetInstance()->current_test_info()->name() +
                "_" + std::to_string(++count_) + ".csv") {
        // Binary mode writes the line ends as given, which the carriage return cases depend on.
        std::ofstream out(path_, std::ios::binary);
        out << contents;
    }
    ~TaskFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    // Shared by all objects, so several files in one test get different names.
    static inline int count_ = 0;
    std::string path_;
};

// users: keys 3, 4, 7, 9, 12.9 (read as 12), null, and 7 again at row 6.
Database users_db() {
    Database db;
    // Usable keys map 3 to row 0, 4 to row 1, 7 to row 6, 9 to row 3 and 12 to row 4. Row 2 is
    // hidden by the later 7, and row 5 has no key.
    db.add_table(test::make_table("users",
                                  {test::numbers("id", {3.0, 4.0, 7.0, 9.0, 12.9, std::nullopt, 7.0}),
                                   test::strings("name", {"a", "b", "c", "d", "e", "f", "g"})},
                                  "id"));
    return db;
}

// Loads the text against users_db(). Without a warning pointer the call also asserts that nothing
// was written to stderr, so tests that omit it check for silence as well. The file and the
// database are gone when the split is returned.
TaskSplit load(const std::string& contents, std::string* warning = nullptr) {
    const TaskFile file(contents);
    const Database db = users_db();
    TaskSplit split;
    const std::string err = capture_stderr([&] { split = load_task(file.path(), db, "users"); });
    if (warning != nullptr)
        *warning = err;
    else
        EXPECT_EQ(err, "");
    return split;
}

TEST(TaskLoaderTest, OneSamplePerPartAndUnknownPartsDropped) {
    // Key 4 exists, but "holdout" is not a known part, so its line vanishes without a warning.
    const TaskSplit split = load("id,label,split\n3,1,train\n9,1,test\n4,0.5,holdout\n");
    EXPECT_EQ(rows_of(split.train), (std::vector<uint64_t>{0}));
    EXPECT_EQ(labels_of(split.train), (std::vector<float>{1.0f}));
    EXPECT_TRUE(split.val.empty());
    EXPECT_EQ(rows_of(split.test), (std::vector<uint64_t>{3}));

    const TaskSplit three = load("id,label,split\n3,1,train\n7,0,val\n9,1,test\n4,0.5,holdout");
    EXPECT_EQ(rows_of(three.train), (std::vector<uint64_t>{0}));
    EXPECT_EQ(rows_of(three.val), (std::vector<uint64_t>{6}));  // a repeated key maps to its last row
    EXPECT_EQ(labels_of(three.val), (std::vector<float>{0.0f}));
    EXPECT_EQ(rows_of(three.test), (std::vector<uint64_t>{3}));
    EXPECT_EQ(labels_of(three.test), (std::vector<float>{1.0f}));
}

TEST(TaskLoaderTest, HeaderOrderExtraColumnsAndFieldParsing) {
    // Columns in any order, unknown ones ignored, the last of a repeated name used.
    const TaskSplit split = load(
        "split,extra,label,id,label\n"
        "train,x,9,12.9,0.25\n"          // key 12.9 -> 12, the table's 12.9 -> 12
        "train,x,9, 4xyz,  -1.5e1abc\n"  // leading spaces skipped, trailing text ignored
        "test,x,9,3\n"                   // too few fields: skipped
        "\n"                             // empty: skipped
        "val,,,7,1,surplus\n"
        "Train,x,9,3,1\n"  // case variant: dropped
        " test,x,9,3,1\n"  // surrounding space: dropped
        "train,x,9,9,0.75\n");
    // Samples keep the order of the file, not of the table: 12.9 finds row 4, "4xyz" row 1 and 9
    // row 3.
    EXPECT_EQ(rows_of(split.train), (std::vector<uint64_t>{4, 1, 3}));
    // The values come from the second label column, as the first one holds 9 in these lines.
    // "-1.5e1abc" is read as -15.
    EXPECT_EQ(labels_of(split.train), (std::vector<float>{0.25f, -15.0f, 0.75f}));
    // The surplus field does no harm, and neither does the empty first label, because that column
    // is not read.
    EXPECT_EQ(rows_of(split.val), (std::vector<uint64_t>{6}));
    // One test line has four fields where five are needed, and the other has a space before the
    // part name.
    EXPECT_TRUE(split.test.empty());
}

TEST(TaskLoaderTest, UnresolvedKeysAreCountedAndReported) {
    std::string warning;
    // Keys 100, -5 and 200 match no user, which makes three.
    const TaskSplit split = load("id,label,split\n100,1,train\n3,1,train\n-5,0,test\n200,1,nowhere\n", &warning);
    EXPECT_EQ(warning, "  Warning: 3 rows had unresolved PKs\n");  // unknown keys count whatever their part
    EXPECT_EQ(rows_of(split.train), (std::vector<uint64_t>{0}));

    // Key 4 resolves, so its unknown part does not add to the count. Only 100 and -5 do.
    load("id,label,split\n100,1,train\n-5,0,test\n4,1,nowhere\n", &warning);
    EXPECT_EQ(warning, "  Warning: 2 rows had unresolved PKs\n");
}

TEST(TaskLoaderTest, KeysBeyondTheInt64RangeMatchNoLine) {
    // Truncating them would be undefined; x86 turns every one of them into -2^63, the first row's key.
    Database db;
    // The first key, -2^63, is the lowest int64 value and valid, while 2^63 is one above the
    // highest. Rows 1 to 4 hold NaN or values out of range and must not become keys.
    db.add_table(
        test::make_table("users", {test::numbers("id", {-0x1p63, std::nan(""), 1e300, -HUGE_VAL, 0x1p63, 5.0})}, "id"));
    const TaskFile file("id,label,split\n-9223372036854775808,1,train\n5,0,train\n");
    TaskSplit split;
    EXPECT_EQ(capture_stderr([&] { split = load_task(file.path(), db, "users"); }), "");
    // If the bad keys were turned into -2^63, the last of them would win under the rule for
    // repeated keys and the first sample would point to row 4 instead of 0.
    EXPECT_EQ(rows_of(split.train), (std::vector<uint64_t>{0, 5}));
}

TEST(TaskLoaderTest, MissingRequiredColumns) {
    const Database db = users_db();
    // The header is matched exactly. "Label" differs in case, "\r\n" turns the last name into
    // "split\r", and semicolons leave one single name. The other texts lack a header or one of the
    // three columns.
    for (const char* contents : {"", "\n", "id,Label,split\n3,1,train\n", "id,label\n", "label,split\n",
                                 "id,label,split\r\n3,1,train\r\n", "id;label;split\n"}) {
        // Adds the text to a failure message, since the cases share the same assertion.
        SCOPED_TRACE(contents);
        const TaskFile file(contents);
        expect_throw_message<std::runtime_error>([&] { load_task(file.path(), db, "users"); },
                                                 "load_task: missing required columns");
    }
    // With "split" not last, a carriage return stays in the last field only.
    const TaskSplit split = load("split,id,label,note\r\ntrain,3,1,x\r\n");
    EXPECT_EQ(rows_of(split.train), (std::vector<uint64_t>{0}));
}

TEST(TaskLoaderTest, Errors) {
    const Database db = users_db();
    const std::string missing = testing::TempDir() + "tavik_no_such_task_file.csv";
    expect_throw_message<std::runtime_error>([&] { load_task(missing, db, "users"); },
                                             "load_task: cannot open " + missing);

    // A valid file, so the errors below come from the table and its key.
    const TaskFile file("id,label,split\n3,1,train\n");
    expect_throw_message<std::runtime_error>([&] { load_task(file.path(), db, "orders"); },
                                             "Database: table 'orders' not found");

    Database other;
    other.add_table(test::make_table("nokey", {test::numbers("id", {1.0})}));
    other.add_table(test::make_table("badkey", {test::numbers("id", {1.0})}, "key"));
    // Null keys are tolerated, as users_db() shows, so it is the text "a" that raises the
    // exception when a number is expected.
    other.add_table(test::make_table("textkey", {test::strings("id", {std::nullopt, "a"})}, "id"));
    expect_throw_message<std::runtime_error>([&] { load_task(file.path(), other, "nokey"); },
                                             "load_task: table 'nokey' has no primary key");
    expect_throw_message<std::runtime_error>([&] { load_task(file.path(), other, "badkey"); },
                                             "Table 'badkey': column 'key' not found");
    EXPECT_THROW(load_task(file.path(), other, "textkey"), std::bad_variant_access);

    // A number must start the field: "abc", "x" and an empty label are errors, whereas "4xyz" was
    // accepted above.
    for (const char* contents :
         {"id,label,split\nabc,1,train\n", "id,label,split\n3,x,train\n", "id,label,split\n3,,train\n"}) {
        SCOPED_TRACE(contents);
        const TaskFile bad(contents);
        EXPECT_THROW(load_task(bad.path(), db, "users"), std::invalid_argument);
    }
    // The key is above the int64 maximum of about 9.22e18. It ends the load with an exception
    // instead of being counted as unresolved.
    const TaskFile huge("id,label,split\n99999999999999999999,1,train\n");
    EXPECT_THROW(load_task(huge.path(), db, "users"), std::out_of_range);
}

}  // namespace
}  // namespace tavik
