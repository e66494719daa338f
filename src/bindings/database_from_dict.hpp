// Conversion of the Python tables dictionary into a Database.
#pragma once

#include <pybind11/pybind11.h>

#include "data/database.hpp"

namespace tavik {

// Copies everything out of the dictionary; on any failure the partial database
// is dropped and the Python exception (KeyError, TypeError, IndexError,
// RuntimeError) propagates.
Database database_from_dict(const pybind11::dict& db_tables);

}  // namespace tavik
