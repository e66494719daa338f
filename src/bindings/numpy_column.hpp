// Column cells read straight from a NumPy array's memory, without a Python object per cell.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "data/column.hpp"

namespace tavik {

// When `values` is a one-dimensional NumPy array (a numpy.ma.MaskedArray included), fills
// `cells` from it and returns true; anything else returns false and is left to the list reader.
// An array gives the cells its tolist() would give, except that masked entries are null and
// datetime64 values become whole seconds since the epoch (floor, NaT null; a float of those
// seconds in a numerical column). A dtype that no list of the column's type could stand for
// raises TypeError naming the table and column; a value the column's type refuses raises the
// same cast error (RuntimeError) as the list reader.
bool cells_from_numpy(const pybind11::handle& values, ColumnType type, const std::string& table,
                      const std::string& column, std::vector<CellValue>& cells);

}  // namespace tavik
