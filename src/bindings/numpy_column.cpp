// Column cells read straight from a NumPy array's memory: one typed loop per dtype kind and column type.
#include "bindings/numpy_column.hpp"

#include <pybind11/numpy.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings/py_convert.hpp"

namespace py = pybind11;

namespace tavik {

namespace {

// Names the place of a failure; the list reader's own messages are left untouched.
struct Where {
    const std::string& table;
    const std::string& column;

    std::string prefix() const { return "database_from_dict: table '" + table + "', column '" + column + "': "; }
};

// A module already imported by someone, or null: arrays can only exist once NumPy is loaded,
// so a database given as lists never imports it.
py::object imported_module(const char* name) {
    PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), name);  // borrowed
    return module != nullptr ? py::reinterpret_borrow<py::object>(module) : py::object();
}

template <typename T>
T load(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));  // arrays need not be aligned
    return value;
}

// Whole seconds since the epoch of one datetime64 value, floor-divided for sub-second units;
// false when the value does not fit 64 bits.
struct SecondsOfDatetime {
    enum class Kind { FIXED, SUBSECOND, MONTHS } kind = Kind::FIXED;
    __int128 factor = 1;  // seconds per unit, or units per second, or months per unit

    bool operator()(int64_t value, int64_t& seconds) const {
        __int128 total = 0;
        switch (kind) {
            case Kind::FIXED: total = static_cast<__int128>(value) * factor; break;
            case Kind::SUBSECOND: {
                const __int128 units = static_cast<__int128>(value);
                total = units / factor;
                if (units % factor != 0 && units < 0) total -= 1;
                break;
            }
            case Kind::MONTHS: {
                const __int128 months = static_cast<__int128>(value) * factor;
                __int128 year = months / 12;
                __int128 month = months % 12;
                if (month < 0) {
                    month += 12;
                    year -= 1;
                }
                total = days_from_civil(1970 + year, static_cast<unsigned>(month) + 1) * 86400;
                break;
            }
        }
        if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) return false;
        seconds = static_cast<int64_t>(total);
        return true;
    }

    // Days from 1970-01-01 to the first of the month, proleptic Gregorian calendar.
    static __int128 days_from_civil(__int128 y, unsigned m) {
        if (m <= 2) y -= 1;
        const __int128 era = (y >= 0 ? y : y - 399) / 400;
        const __int128 yoe = y - era * 400;
        const __int128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
        const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    }
};

SecondsOfDatetime seconds_of_datetime(const py::dtype& dtype, const Where& where) {
    const py::tuple unit = imported_module("numpy").attr("datetime_data")(dtype);
    const std::string name = py::cast<std::string>(unit[0]);
    const __int128 count = py::cast<int64_t>(unit[1]);
    using Kind = SecondsOfDatetime::Kind;
    if (name == "Y") return {Kind::MONTHS, 12 * count};
    if (name == "M") return {Kind::MONTHS, count};
    if (name == "W") return {Kind::FIXED, 7 * 86400 * count};
    if (name == "D") return {Kind::FIXED, 86400 * count};
    if (name == "h") return {Kind::FIXED, 3600 * count};
    if (name == "m") return {Kind::FIXED, 60 * count};
    if (name == "s") return {Kind::FIXED, count};
    __int128 per_second = 0;
    if (name == "ms") per_second = 1000;
    if (name == "us") per_second = 1000000;
    if (name == "ns") per_second = 1000000000;
    if (name == "ps") per_second = 1000000000000;
    if (name == "fs") per_second = 1000000000000000;
    if (name == "as") per_second = 1000000000000000000;
    if (per_second == 0 || count != 1) {
        // A multiple of a sub-second unit (10ms): scale to the base unit first.
        if (per_second != 0) {
            // units * count / per_second, floored: fold the count into a single division.
            if (per_second % count == 0) return {Kind::SUBSECOND, per_second / count};
        }
        throw py::type_error(where.prefix() + "datetime64 unit '" + name + "' (x" +
                             std::to_string(static_cast<int64_t>(count)) + ") is not supported");
    }
    return {Kind::SUBSECOND, per_second};
}

// What an array of one dtype kind becomes in a column of one type.
enum class Reading { DOUBLE, INT64, STRING, OBJECT, REFUSED, UNSUPPORTED };

Reading reading_of(char kind, ColumnType type) {
    const bool numerical = type == ColumnType::NUMERICAL;
    const bool timestamp = type == ColumnType::TIMESTAMP;
    switch (kind) {
        case 'O': return Reading::OBJECT;
        case 'b':
        case 'i':
        case 'u': return numerical ? Reading::DOUBLE : timestamp ? Reading::INT64 : Reading::REFUSED;
        case 'f': return numerical ? Reading::DOUBLE : Reading::REFUSED;
        case 'M': return numerical ? Reading::DOUBLE : timestamp ? Reading::INT64 : Reading::UNSUPPORTED;
        case 'U': return numerical || timestamp ? Reading::REFUSED : Reading::STRING;
        case 'S': return numerical || timestamp ? Reading::UNSUPPORTED : Reading::STRING;
        default: return Reading::UNSUPPORTED;
    }
}

const char* python_type_of(char kind) {
    switch (kind) {
        case 'b': return "bool";
        case 'i':
        case 'u': return "int";
        case 'f': return "float";
        case 'U': return "str";
        default: return "bytes";
    }
}

// NaT is the smallest 64-bit integer in every unit.
bool is_nat(char kind, const char* at) {
    return kind == 'M' && load<int64_t>(at) == std::numeric_limits<int64_t>::min();
}

// Code points up to the last non-zero one (NumPy pads with zeros), encoded as UTF-8; a code point
// that UTF-8 cannot hold (a lone surrogate) is refused like such a str in a list.
void append_utf8(const char* at, size_t itemsize, std::string& out, size_t row, const Where& where) {
    size_t length = itemsize / 4;
    while (length > 0 && load<uint32_t>(at + 4 * (length - 1)) == 0) --length;
    out.reserve(length);
    for (size_t k = 0; k < length; ++k) {
        const uint32_t cp = load<uint32_t>(at + 4 * k);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                throw py::cast_error(where.prefix() + "the str at row " + std::to_string(row) +
                                     " holds a surrogate, which UTF-8 cannot encode");
            }
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x110000) {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            throw py::cast_error(where.prefix() + "the str at row " + std::to_string(row) +
                                 " holds a code point beyond Unicode");
        }
    }
}

// Asks for huge pages under a large cell vector before its first write: a million cells are
// 40 MB, and faulting them in 4 KB pages costs more than converting them.
void prefer_huge_pages(std::vector<CellValue>& cells) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<uintptr_t>(cells.data());
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + cells.capacity() * sizeof(CellValue)) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only
#else
    (void)cells;
#endif
}

template <typename Out, typename Read>
void fill_cells(const char* data, size_t itemsize, size_t rows, const uint8_t* mask, char kind,
                std::vector<CellValue>& cells, Read&& read) {
    constexpr size_t tag = std::is_same_v<Out, double> ? 1 : 3;
    for (size_t r = 0; r < rows; ++r) {
        const char* at = data + r * itemsize;
        if ((mask != nullptr && mask[r] != 0) || is_nat(kind, at)) {
            cells.emplace_back();
        } else {
            cells.emplace_back(std::in_place_index<tag>, read(at, r));
        }
    }
}

// Fills numeric cells through a loop made for the one C type that the kind and item size name,
// converting each value as the list reader converts the item tolist() gives for it.
template <typename Out>
void fill_numeric(const char* data, size_t itemsize, size_t rows, const uint8_t* mask, char kind,
                  const SecondsOfDatetime& seconds, const Where& where, std::vector<CellValue>& cells) {
    constexpr bool to_double = std::is_same_v<Out, double>;
    auto fill = [&](auto read) { fill_cells<Out>(data, itemsize, rows, mask, kind, cells, read); };
    auto integer = [&](auto zero) {
        using T = decltype(zero);
        if constexpr (!to_double && std::is_same_v<T, uint64_t>) {
            fill([&](const char* at, size_t row) {
                const uint64_t value = load<uint64_t>(at);
                if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    throw py::cast_error(where.prefix() + "row " + std::to_string(row) + " holds " +
                                         std::to_string(value) + ", beyond a 64-bit signed integer");
                }
                return static_cast<int64_t>(value);
            });
        } else {
            fill([](const char* at, size_t) { return static_cast<Out>(load<T>(at)); });
        }
    };
    switch (kind) {
        case 'b': fill([](const char* at, size_t) { return static_cast<Out>(load<uint8_t>(at) != 0 ? 1 : 0); }); break;
        case 'f':
            if constexpr (to_double) {
                if (itemsize == 4) {
                    fill([](const char* at, size_t) { return static_cast<double>(load<float>(at)); });
                } else {
                    fill([](const char* at, size_t) { return load<double>(at); });
                }
            }
            break;
        case 'i':
            if (itemsize == 1) integer(int8_t{});
            if (itemsize == 2) integer(int16_t{});
            if (itemsize == 4) integer(int32_t{});
            if (itemsize == 8) integer(int64_t{});
            break;
        case 'u':
            if (itemsize == 1) integer(uint8_t{});
            if (itemsize == 2) integer(uint16_t{});
            if (itemsize == 4) integer(uint32_t{});
            if (itemsize == 8) integer(uint64_t{});
            break;
        case 'M':
            fill([&](const char* at, size_t row) {
                int64_t result = 0;
                if (!seconds(load<int64_t>(at), result)) {
                    throw py::cast_error(where.prefix() + "the datetime64 at row " + std::to_string(row) +
                                         " lies beyond 64-bit seconds");
                }
                return static_cast<Out>(result);
            });
            break;
    }
}

// Rows of a NumPy array read as cells: the data of one dtype, contiguous in native byte order, and a
// mask of one byte per row (null without one).
struct ArrayRows {
    const char* data = nullptr;
    size_t rows = 0;
    size_t itemsize = 0;
    const uint8_t* mask = nullptr;
    char kind = 0;

    bool masked(size_t r) const { return mask != nullptr && mask[r] != 0; }
};

void fill_object_cells(const ArrayRows& in, ColumnType type, std::vector<CellValue>& cells) {
    for (size_t r = 0; r < in.rows; ++r) {
        if (in.masked(r)) {
            cells.emplace_back();
            continue;
        }
        PyObject* item = load<PyObject*>(in.data + r * in.itemsize);
        cells.push_back(cell_from_object(py::reinterpret_borrow<py::object>(item), type));
    }
}

void fill_string_cells(const ArrayRows& in, const Where& where, std::vector<CellValue>& cells) {
    for (size_t r = 0; r < in.rows; ++r) {
        const char* at = in.data + r * in.itemsize;
        if (in.masked(r)) {
            cells.emplace_back();
            continue;
        }
        std::string text;
        if (in.kind == 'U') {
            append_utf8(at, in.itemsize, text, r, where);
        } else {
            size_t length = in.itemsize;
            while (length > 0 && at[length - 1] == '\0') --length;
            text.assign(at, length);
        }
        cells.emplace_back(std::in_place_index<2>, std::move(text));
    }
}

// The first value that is neither masked nor NaT is refused, as the list reader refuses it.
void fill_refused_cells(const ArrayRows& in, ColumnType type, const Where& where, std::vector<CellValue>& cells) {
    for (size_t r = 0; r < in.rows; ++r) {
        if (in.masked(r) || is_nat(in.kind, in.data + r * in.itemsize)) {
            cells.emplace_back();
            continue;
        }
        throw py::cast_error(where.prefix() + "row " + std::to_string(r) + " holds a " + python_type_of(in.kind) +
                             ", which a " + column_type_word(type) + " column does not take");
    }
}

// The array as the readers walk it: half and extended precision rounded to doubles by NumPy (like
// tolist()), a private copy of an object array (Python code run by a conversion cannot change or move
// what is walked), anything else contiguous in native byte order.
py::array readable_array(const py::object& numpy, py::array array, Reading reading) {
    py::dtype dtype = array.dtype();
    if (dtype.kind() == 'f' && dtype.itemsize() != 4 && dtype.itemsize() != 8) {
        array = py::reinterpret_steal<py::array>(array.attr("astype")("float64").release());
        dtype = array.dtype();
    }
    if (reading == Reading::OBJECT) {
        return numpy.attr("array")(array, py::arg("dtype") = dtype, py::arg("copy") = true);
    }
    if (!(array.flags() & py::array::c_style) || (dtype.byteorder() != '=' && dtype.byteorder() != '|')) {
        return numpy.attr("ascontiguousarray")(array, py::arg("dtype") = dtype.attr("newbyteorder")("="));
    }
    return array;
}

}  // namespace

bool cells_from_numpy(const py::handle& values, ColumnType type, const std::string& table, const std::string& column,
                      std::vector<CellValue>& cells) {
    const py::object numpy = imported_module("numpy");
    if (!numpy || !py::isinstance<py::array>(values)) return false;
    py::array array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 1) return false;  // list(...) of it keeps today's behaviour
    const Where where{table, column};

    // A masked array: its data, and a mask of one byte per row.
    py::object mask_array;
    const py::object masked = imported_module("numpy.ma");
    if (masked && py::isinstance(values, masked.attr("MaskedArray"))) {
        mask_array =
            numpy.attr("array")(masked.attr("getmaskarray")(values), py::arg("dtype") = "bool", py::arg("copy") = true);
        array = py::reinterpret_borrow<py::array>(values.attr("data"));
    }

    const py::dtype given = array.dtype();
    const char kind = given.kind();
    const size_t size = static_cast<size_t>(given.itemsize());
    const bool odd_size = ((kind == 'i' || kind == 'u') && size != 1 && size != 2 && size != 4 && size != 8) ||
                          (kind == 'b' && size != 1) || (kind == 'M' && size != 8) ||
                          (kind == 'O' && size != sizeof(PyObject*));
    const Reading reading = odd_size ? Reading::UNSUPPORTED : reading_of(kind, type);
    if (reading == Reading::UNSUPPORTED) {
        throw py::type_error(where.prefix() + "a NumPy array of dtype " + py::cast<std::string>(py::str(given)) +
                             " cannot fill a " + column_type_word(type) + " column");
    }
    array = readable_array(numpy, array, reading);
    const py::dtype dtype = array.dtype();

    ArrayRows in;
    in.rows = static_cast<size_t>(array.shape(0));
    in.itemsize = static_cast<size_t>(dtype.itemsize());
    in.data = static_cast<const char*>(array.data());
    in.kind = kind;
    if (mask_array) {
        const auto mask = py::reinterpret_borrow<py::array>(mask_array);
        if (static_cast<size_t>(mask.size()) != in.rows) {
            throw py::value_error(where.prefix() + "the mask of the masked array does not match its data");
        }
        in.mask = static_cast<const uint8_t*>(mask.data());
    }

    cells.clear();
    cells.reserve(in.rows);
    prefer_huge_pages(cells);
    switch (reading) {
        case Reading::OBJECT: fill_object_cells(in, type, cells); break;
        case Reading::STRING: fill_string_cells(in, where, cells); break;
        case Reading::REFUSED: fill_refused_cells(in, type, where, cells); break;
        case Reading::DOUBLE:
        case Reading::INT64: {
            SecondsOfDatetime seconds;
            if (kind == 'M') seconds = seconds_of_datetime(dtype, where);
            if (reading == Reading::DOUBLE) {
                fill_numeric<double>(in.data, in.itemsize, in.rows, in.mask, kind, seconds, where, cells);
            } else {
                fill_numeric<int64_t>(in.data, in.itemsize, in.rows, in.mask, kind, seconds, where, cells);
            }
            break;
        }
        case Reading::UNSUPPORTED: break;
    }
    return true;
}

}  // namespace tavik
