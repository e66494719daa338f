// Throughput of foreign-key detection and graph building on a 1-million-row database (1,000 rows in a
// smoke run).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "graph/fk_detector.hpp"
#include "graph/graph_builder.hpp"

namespace {

using tavik::CellValue;
using tavik::Column;
using tavik::ColumnType;
using tavik::Database;
using tavik::Table;

// Generates a three-table database once, then times foreign-key detection and graph building on it
// separately. Tables are filled column by column and moved into the database. Before each
// detection pass main clears the keys the tables hold, and building then works on the database the
// last pass left, so detection has to run first. The exit status also depends on the number of
// links found.
Column numeric_ids(const std::string& name, size_t n) {
    Column column{name, ColumnType::NUMERICAL, {}};
    column.values.reserve(n);
    for (size_t i = 0; i < n; ++i) column.values.emplace_back(std::in_place_index<1>, static_cast<double>(i));
    return column;
}

Column string_ids(const std::string& name, size_t n) {
    Column column{name, ColumnType::CATEGORICAL, {}};
    column.values.reserve(n);
    // The in-place index names the string alternative of the cell explicitly. make_shop builds its
    // references with the same prefix, so row 7 is found as "sku-7".
    for (size_t i = 0; i < n; ++i) column.values.emplace_back(std::in_place_index<2>, "sku-" + std::to_string(i));
    return column;
}

// users (numeric key), products (string key), orders referencing both through
// columns whose names the detector recognises; nothing is declared.
Database make_shop(size_t users, size_t products, size_t orders) {
    // The fixed seed gives the same references on every run, so timings of different builds
    // compare equal work.
    std::mt19937_64 rng(1);
    Database db;
    db.name = "bench";
    Table u{"users", {}, "id", std::nullopt, {}};
    u.add_column(numeric_ids("id", users));
    Table p{"products", {}, "code", std::nullopt, {}};
    p.add_column(string_ids("code", products));
    Table o{"orders", {}, "order_id", std::nullopt, {}};
    o.add_column(numeric_ids("order_id", orders));
    Column user_ref{"userId", ColumnType::NUMERICAL, {}};
    Column product_ref{"productId", ColumnType::CATEGORICAL, {}};
    user_ref.values.reserve(orders);
    product_ref.values.reserve(orders);
    for (size_t i = 0; i < orders; ++i) {
        // The remainder lies in 0 to users - 1, exactly the ids numeric_ids wrote, so each order
        // has an existing user. A users count of zero would divide by zero.
        user_ref.values.emplace_back(std::in_place_index<1>, static_cast<double>(rng() % users));
        product_ref.values.emplace_back(std::in_place_index<2>, "sku-" + std::to_string(rng() % products));
    }
    o.add_column(std::move(user_ref));
    o.add_column(std::move(product_ref));
    db.add_table(std::move(u));
    db.add_table(std::move(p));
    db.add_table(std::move(o));
    return db;
}

}  // namespace

int main() {
    const size_t scale = tavik::bench::smoke() ? 1000 : 1;
    // A smoke run gets 100, 50 and 850 rows, which still add up to its 1,000.
    const size_t users = 100000 / scale, products = 50000 / scale, orders = 850000 / scale;
    const double rows = static_cast<double>(users + products + orders);
    Database linked = make_shop(users, products, orders);

    size_t links = 0;
    const double detect_s = tavik::bench::median_seconds(5, [&] {
        // Each repeat must start without keys, or later passes would time a database that already
        // has its links.
        for (auto& entry : linked.tables) entry.second.foreign_keys.clear();
        links = tavik::FKDetector::detect(linked).size();
    });

    int64_t edges = 0;
    const double build_s =
        tavik::bench::median_seconds(5, [&] { edges = tavik::GraphBuilder::build(linked).total_edges(); });

    std::printf("database: %.0f rows in 3 tables, %zu links detected, %lld edges\n", rows, links,
                static_cast<long long>(edges));
    std::printf("fk detection  : median %.3f s  %.2f M rows/s\n", detect_s, rows / detect_s / 1e6);
    std::printf("graph building: median %.3f s  %.2f M rows/s\n", build_s, rows / build_s / 1e6);
    // The two expected links are orders.userId to users and orders.productId to products; any
    // other count makes the program fail.
    return links == 2 ? 0 : 1;
}
