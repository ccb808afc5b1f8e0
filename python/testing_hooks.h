// Private hooks for the test suite, reachable as quarvelle._testing and never listed in __all__:
// they reach conversions and failure paths that no public method exposes on its own yet.
#pragma once

#include "binding.h"

namespace quarvelle::py {

PyRef make_testing_module();

// make_result(class_name, fields): a result object built from a dict of its stored fields.
PyObject* testing_make_result(PyObject* module, PyObject* args);

}  // namespace quarvelle::py
