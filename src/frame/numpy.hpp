// NumPy's C interface. The API table is filled lazily (ensure_numpy) on the first call that binds or creates an
// array, never at import of the module.
#pragma once

#include "frame/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tavrel_numpy_api
#ifndef TAVREL_NUMPY_DEFINE_API
#define NO_IMPORT_ARRAY
#endif
#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#endif
#include <numpy/arrayobject.h>

namespace tavrel::py {

// Imports NumPy's C interface once (lock held). False with the import error set when NumPy is unavailable.
bool ensure_numpy();

}  // namespace tavrel::py
