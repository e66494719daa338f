// checked_at: the found value by reference, and a missing key's message naming the operation and the key.
#include "util/checked_at.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

#include "graph/hetero_graph.hpp"
#include "test_util.hpp"

namespace tavik {
namespace {

TEST(CheckedAtTest, FindsByReferenceAndNamesOperationAndKeyWhenMissing) {
    std::unordered_map<std::string, int> by_name{{"orders", 1}};
    // The assignment goes through the returned reference into the map itself, so `at("orders")`
    // then reads 5. A helper returning a copy would leave the 1.
    checked_at(by_name, "orders", "test") = 5;
    EXPECT_EQ(by_name.at("orders"), 5);
    test::expect_throw_message<std::out_of_range>([&] { checked_at(by_name, std::string("users"), "Op::run"); },
                                                  "unordered_map::at: key not found (Op::run: 'users')");
    // A string literal must work as a key without an explicit `std::string`, and give the same
    // quoted message.
    test::expect_throw_message<std::out_of_range>([&] { checked_at(by_name, "users", "Op::run"); },
                                                  "unordered_map::at: key not found (Op::run: 'users')");

    std::unordered_map<EdgeType, int, EdgeTypeHash> by_edge;
    test::expect_throw_message<std::out_of_range>(
        [&] {
            // The edge key is reported by its three parts joined with double underscores, in
            // quotes like a string.
            checked_at(by_edge, EdgeType{"a", "r", "b"}, "edges");
        },
        "unordered_map::at: key not found (edges: 'a__r__b')");

    const std::map<size_t, int> by_number{{1, 2}};
    // A const ordered map works too. Numbers are printed without quotes, and the message keeps its
    // `unordered_map::at` prefix.
    EXPECT_EQ(checked_at(by_number, size_t{1}, "numbers"), 2);
    test::expect_throw_message<std::out_of_range>([&] { checked_at(by_number, size_t{7}, "numbers"); },
                                                  "unordered_map::at: key not found (numbers: 7)");

    // A key with no text of its own: the operation alone.
    struct Opaque {
        // `std::map` needs an ordering to compile. Returning false makes all Opaque keys
        // equivalent, which is still a valid strict weak order.
        bool operator<(const Opaque&) const { return false; }
    };
    const std::map<Opaque, int> by_opaque;
    test::expect_throw_message<std::out_of_range>([&] { checked_at(by_opaque, Opaque{}, "opaque"); },
                                                  "unordered_map::at: key not found (opaque)");
}

}  // namespace
}  // namespace tavik
