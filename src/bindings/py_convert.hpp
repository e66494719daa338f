// Small conversions shared by the dictionary readers.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "data/column.hpp"

namespace tavik {

// One item of a column's values: None is null, anything else is cast to the column type's alternative.
// Exact floats and ints are read directly, as the cast would read them; any other item, and any
// value the direct read cannot take, goes through the cast and so gets its very result or error.
inline CellValue cell_from_object(const pybind11::handle& item, ColumnType type) {
    if (item.is_none()) return CellValue{};
    PyObject* object = item.ptr();
    if (type == ColumnType::NUMERICAL) {
        if (PyFloat_CheckExact(object)) return CellValue{std::in_place_index<1>, PyFloat_AS_DOUBLE(object)};
        if (PyLong_CheckExact(object)) {
            const double value = PyLong_AsDouble(object);
            if (value != -1.0 || !PyErr_Occurred()) return CellValue{std::in_place_index<1>, value};
            PyErr_Clear();
        }
    } else if (type == ColumnType::TIMESTAMP && PyLong_CheckExact(object)) {
        const long long value = PyLong_AsLongLong(object);
        if (value != -1 || !PyErr_Occurred()) return CellValue{std::in_place_index<3>, static_cast<int64_t>(value)};
        PyErr_Clear();
    }
    switch (type) {
        case ColumnType::NUMERICAL: return CellValue{std::in_place_index<1>, pybind11::cast<double>(item)};
        case ColumnType::TIMESTAMP: return CellValue{std::in_place_index<3>, pybind11::cast<int64_t>(item)};
        case ColumnType::CATEGORICAL:
        case ColumnType::TEXT: return CellValue{std::in_place_index<2>, pybind11::cast<std::string>(item)};
    }
    return CellValue{};
}

// A dict is used as it is; anything else goes through dict(...).
inline pybind11::dict as_dict(const pybind11::handle& value) {
    if (pybind11::isinstance<pybind11::dict>(value)) return pybind11::reinterpret_borrow<pybind11::dict>(value);
    return pybind11::dict(pybind11::reinterpret_borrow<pybind11::object>(value));
}

// A list is used as it is; anything else goes through list(...).
inline pybind11::list as_list(const pybind11::handle& value) {
    if (pybind11::isinstance<pybind11::list>(value)) return pybind11::reinterpret_borrow<pybind11::list>(value);
    return pybind11::list(pybind11::reinterpret_borrow<pybind11::object>(value));
}

// Walks a list by index, re-reading its length at every step and holding a
// reference to the current item, so that Python code run by a conversion
// (a __float__, a __str__) may even shrink the list without harm.
template <typename F>
void for_each_item(const pybind11::list& items, F&& f) {
    for (size_t i = 0; i < static_cast<size_t>(PyList_GET_SIZE(items.ptr())); ++i) {
        f(pybind11::reinterpret_borrow<pybind11::object>(PyList_GET_ITEM(items.ptr(), i)));
    }
}

// Calls f(key, value) for each entry of a dict, over a snapshot of its items taken
// before any Python code runs, so that a conversion that edits the dict cannot
// pull an entry out from under the walk.
template <typename F>
void for_each_dict_item(const pybind11::handle& dict, F&& f) {
    auto items = pybind11::reinterpret_steal<pybind11::list>(PyDict_Items(dict.ptr()));
    if (!items) throw pybind11::error_already_set();
    for_each_item(items, [&](const pybind11::object& item) {
        const auto pair = pybind11::reinterpret_borrow<pybind11::tuple>(item);
        f(pair[0], pair[1]);
    });
}

}  // namespace tavik
