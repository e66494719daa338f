// Refusal of Python objects made by Cls.__new__(Cls) without __init__, which hold no C++ value.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <typeinfo>

namespace tavik {

// For such an object pybind11 allocates raw, unconstructed storage on first use and hands it to
// the method as `self` (reading it is undefined behaviour, usually a crash). Every value of the
// registered classes is built by a constructor binding or cast from C++, never in that lazy
// storage, so asking for it can only mean an uninitialised object: it becomes a TypeError.
template <typename T>
void refuse_uninitialised_instances() {
    pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(T), /*throw_if_missing=*/true);
    info->operator_new = [](std::size_t) -> void* {
        throw pybind11::type_error("this object was made without its __init__ and holds no value");
    };
}

}  // namespace tavik
