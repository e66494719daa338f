// Which numeric columns only restate their rows' times.
#include <optional>
#include <vector>

#include "encoding/time_proxy.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

using test::numbers;

TEST(TimeProxyTest, ColumnsThatFollowTheRowTimes) {
    // Twelve evenly spaced times. Entry i of a case's values belongs to entry i here, so each list
    // must also have twelve entries.
    const std::vector<std::optional<double>> times = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110};
    struct Case {
        const char* name;
        std::vector<std::optional<double>> values;
        // One byte per row, where 1 lets the row count; nullopt is passed on as a null pointer,
        // meaning no row is masked out.
        std::optional<std::vector<uint8_t>> keep;
        bool proxy;
    };
    // The stepped month never falls, yet it is no proxy: each value covers three rows, while the
    // year column has a new value in every row. With the masks, the zeros after the kept rows
    // would break the rise if they were counted.
    const Case cases[] = {
        {"a running number", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt, true},
        {"falling", {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, std::nullopt, true},
        {"a month of one year, in steps", {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}, std::nullopt, false},
        {"a year over twelve years",
         {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2011, 2012},
         std::nullopt,
         true},
        {"a cycle", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, std::nullopt, false},
        {"constant", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, std::nullopt, false},
        {"nulls are skipped", {1, std::nullopt, 3, 4, std::nullopt, 6, 7, 8, 9, 10, 11, 12}, std::nullopt, true},
        {"only the kept rows count: rising there",
         {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0},
         std::vector<uint8_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         true},
        {"only the kept rows count: two rows are too few",
         {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mask pointer refers to the vector inside the case, which outlives the call.
        EXPECT_EQ(is_time_proxy(numbers("x", c.values), numbers("t", times), c.keep ? &*c.keep : nullptr), c.proxy);
    }
    // Constant times say nothing, and neither does a column that is not numerical.
    EXPECT_FALSE(is_time_proxy(numbers("x", {1, 2, 3}), numbers("t", {5, 5, 5}), nullptr));
    EXPECT_FALSE(is_time_proxy(test::strings("x", {"a", "b", "c"}), numbers("t", {1, 2, 3}), nullptr));
}

}  // namespace
}  // namespace tavik
