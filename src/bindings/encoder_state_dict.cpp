// Conversion of the frozen encoder state to and from plain Python values.
#include "bindings/encoder_state_dict.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace py = pybind11;

namespace tavik {

namespace {

// Writes the encoder state as nested Python dicts and reads it back under strict checks. Writing
// widens each float to a Python float and leaves out optional fields that hold nothing. Reading
// takes the entries in list order, picks the fields by the entry's type word, and turns a failed
// check into a std::invalid_argument raised here, whose text starts with the place of the entry.
// No partial state reaches the caller, since the result is returned only after the last entry has
// passed.
[[noreturn]] void refuse(const std::string& where, const std::string& problem) {
    throw std::invalid_argument("encoder_state: " + where + problem);
}

// Checking for the key first gives a message that names the entry, where a plain lookup would
// raise a bare KeyError. The returned handle is borrowed, so the dict must outlive its use.
py::handle field(const py::dict& entry, const char* name, const std::string& where) {
    if (!entry.contains(name)) refuse(where, std::string("lacks '") + name + "'");
    return entry[name];
}

std::string text_field(const py::dict& entry, const char* name, const std::string& where) {
    const py::handle value = field(entry, name, where);
    if (!py::isinstance<py::str>(value)) refuse(where, std::string("'") + name + "' must be a str");
    return value.cast<std::string>();
}

// A float that single precision holds exactly and that is finite (and positive for a spread).
float float_field(const py::dict& entry, const char* name, const std::string& where, bool positive) {
    const py::handle value = field(entry, name, where);
    // Python's bool is a subclass of int, so True would pass as 1 without the explicit exclusion.
    if (!py::isinstance<py::float_>(value) && !(py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value))) {
        refuse(where, std::string("'") + name + "' must be a number");
    }
    const double number = value.cast<double>();
    const float narrow = static_cast<float>(number);
    // Narrowing and widening again must give the same number: 0.5 passes, while the double 0.1 is
    // refused because its nearest float differs from it. Written states pass, as they hold widened
    // floats. The comparison with zero applies to spreads only, and refuses zero itself.
    if (!std::isfinite(number) || static_cast<double>(narrow) != number || (positive && !(narrow > 0.0f))) {
        refuse(where, std::string("'") + name + "' is not a " + (positive ? "positive " : "") +
                          "single-precision number: " + py::repr(value).cast<std::string>());
    }
    return narrow;
}

ColumnEncoderState entry_from_dict(const py::handle& item, size_t index) {
    // Until table and column are read, only the index can name the entry. Later messages use the
    // longer prefix, for example "columns[2] (table 'users', column 'age') lacks 'mean'".
    const std::string at = "columns[" + std::to_string(index) + "] ";
    if (!py::isinstance<py::dict>(item)) refuse(at, "must be a dict");
    const py::dict entry = py::reinterpret_borrow<py::dict>(item);
    ColumnEncoderState out;
    out.table = text_field(entry, "table", at);
    out.column = text_field(entry, "column", at);
    const std::string where = at + "(table '" + out.table + "', column '" + out.column + "') ";
    const std::string type = text_field(entry, "type", where);
    if (type == "numerical") {
        out.type = ColumnType::NUMERICAL;
        out.mean = float_field(entry, "mean", where, false);
        out.std = float_field(entry, "std", where, true);
        // A range is optional: an encoder that kept none holds no value.
        if (entry.contains("low") || entry.contains("high")) {
            // Either key makes both required, so a lone 'low' is refused for lacking 'high'. Equal
            // bounds are accepted. With neither key, the members keep their defaults.
            out.low = float_field(entry, "low", where, false);
            out.high = float_field(entry, "high", where, false);
            if (!(out.low <= out.high)) refuse(where, "'low' is above 'high'");
        }
    } else if (type == "categorical") {
        out.type = ColumnType::CATEGORICAL;
        const py::handle vocabulary = field(entry, "vocabulary", where);
        if (!py::isinstance<py::list>(vocabulary)) refuse(where, "'vocabulary' must be a list of str");
        // The vocabulary keeps the order of the list, while the set finds a repeated word without
        // rescanning it. An empty list is accepted.
        std::unordered_set<std::string> seen;
        for (const py::handle value : vocabulary) {
            if (!py::isinstance<py::str>(value)) refuse(where, "'vocabulary' must be a list of str");
            out.vocabulary.push_back(value.cast<std::string>());
            if (!seen.insert(out.vocabulary.back()).second) {
                refuse(where, "'vocabulary': the vocabulary repeats '" + out.vocabulary.back() + "'");
            }
        }
    } else if (type == "timestamp") {
        out.type = ColumnType::TIMESTAMP;
        out.year_mean = float_field(entry, "year_mean", where, false);
        out.year_std = float_field(entry, "year_std", where, true);
        if (entry.contains("held")) {
            const py::handle held = entry["held"];
            // Only a real bool is taken, so 1 is refused. Without the key the member keeps its
            // default.
            if (!py::isinstance<py::bool_>(held)) refuse(where, "'held' must be a bool");
            out.held = held.cast<bool>();
        }
    } else {
        refuse(where, "has unknown type '" + type + "' (numerical, categorical or timestamp)");
    }
    return out;
}

}  // namespace

py::dict encoder_state_to_dict(const EncoderState& state) {
    py::list columns;
    for (const ColumnEncoderState& entry : state.columns) {
        py::dict item;
        item["table"] = entry.table;
        item["column"] = entry.column;
        // entry_from_dict chooses its branch by this word, so the two sides must agree on the
        // spelling of each type.
        item["type"] = column_type_word(entry.type);
        if (entry.type == ColumnType::NUMERICAL) {
            // Every float converts to double exactly, which is what lets float_field recover the
            // same value on reading.
            item["mean"] = static_cast<double>(entry.mean);
            item["std"] = static_cast<double>(entry.std);
            // The range is written whole or not at all, since the reader refuses one bound without
            // the other; a single non-finite bound drops both.
            if (std::isfinite(entry.low) && std::isfinite(entry.high)) {
                item["low"] = static_cast<double>(entry.low);
                item["high"] = static_cast<double>(entry.high);
            }
        } else if (entry.type == ColumnType::CATEGORICAL) {
            item["vocabulary"] = py::cast(entry.vocabulary);
        } else if (entry.type == ColumnType::TIMESTAMP) {
            item["year_mean"] = static_cast<double>(entry.year_mean);
            item["year_std"] = static_cast<double>(entry.year_std);
            // Only where held, so that the states of other models stay as they were.
            if (entry.held) item["held"] = true;
        }
        columns.append(std::move(item));
    }
    py::dict out;
    out["columns"] = std::move(columns);
    return out;
}

EncoderState encoder_state_from_dict(const py::handle& state) {
    if (!py::isinstance<py::dict>(state)) throw std::invalid_argument("encoder_state: expected a dict");
    const py::dict dict = py::reinterpret_borrow<py::dict>(state);
    // The key is tested before the lookup, so a dict without 'columns' gets this message and not a
    // KeyError.
    if (!dict.contains("columns") || !py::isinstance<py::list>(dict["columns"])) {
        throw std::invalid_argument("encoder_state: expected a list under 'columns'");
    }
    EncoderState out;
    size_t index = 0;
    // The index serves only the error messages; entries keep their order from the list.
    for (const py::handle item : dict["columns"]) out.columns.push_back(entry_from_dict(item, index++));
    return out;
}

}  // namespace tavik
