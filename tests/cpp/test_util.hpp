// Shared helpers for the native tests: fixtures, exception and console checks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/database.hpp"
#include "task/task_split.hpp"

namespace tavik::test {

// The null cell, a default-constructed CellValue. numbers() and strings() store it wherever an
// input entry is nullopt.
inline const CellValue kNull{};

inline Column make_column(std::string name, ColumnType type, std::vector<CellValue> values) {
    return Column{std::move(name), type, std::move(values)};
}

// A nullopt entry becomes a null cell instead of being dropped, so row indices stay aligned across
// columns: {1, nullopt, 3} gives three cells with a null in row 1.
inline Column numbers(std::string name, const std::vector<std::optional<double>>& values) {
    Column column{std::move(name), ColumnType::NUMERICAL, {}};
    for (const auto& v : values) column.values.push_back(v ? CellValue{*v} : kNull);
    return column;
}

inline Column strings(std::string name, const std::vector<std::optional<std::string>>& values,
                      ColumnType type = ColumnType::CATEGORICAL) {
    Column column{std::move(name), type, {}};
    for (const auto& v : values) column.values.push_back(v ? CellValue{*v} : kNull);
    return column;
}

// Each pair in fks is a column of this table and the table it refers to, as in {"user_id",
// "users"}. Neither these names nor pkey is checked here against the columns.
inline Table make_table(std::string name, std::vector<Column> columns, std::optional<std::string> pkey = std::nullopt,
                        std::vector<std::pair<std::string, std::string>> fks = {}) {
    Table table;
    table.name = std::move(name);
    for (Column& column : columns) table.add_column(std::move(column));
    table.pkey_col = std::move(pkey);
    table.foreign_keys = std::move(fks);
    return table;
}

// Keeps the samples' order and any repeated row, so the result can be compared with an ordered
// list.
inline std::vector<uint64_t> rows_of(const std::vector<TaskSample>& samples) {
    std::vector<uint64_t> rows;
    for (const TaskSample& s : samples) rows.push_back(s.row);
    return rows;
}

inline std::vector<float> labels_of(const std::vector<TaskSample>& samples) {
    std::vector<float> labels;
    for (const TaskSample& s : samples) labels.push_back(s.label);
    return labels;
}

// Asserts that `f` throws exactly type E with exactly `message`.
template <typename E>
void expect_throw_message(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        // ADD_FAILURE records a failure without throwing, so reporting it inside the try block
        // does not trigger the handlers below.
        ADD_FAILURE() << "expected an exception with message: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, message: " << e.what();
    }
}

// The capture ends even when f throws, so that a later capture can begin.
inline std::string capture_stdout(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        // Ends the capture and drops the text; the bare throw then passes on the original
        // exception unchanged.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// Independent of capture_stdout, so one may wrap the other when a test needs both streams. Two
// captures of the same stream cannot be nested.
inline std::string capture_stderr(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

}  // namespace tavik::test
