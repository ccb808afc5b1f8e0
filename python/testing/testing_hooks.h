// Private hooks for the test suite, built into the test-only module quarvelle_testing (never
// into quarvelle itself): they reach conversions and failure paths that no public method exposes
// on its own yet.
#pragma once

#include "binding.h"

namespace quarvelle::py {

// make_result(class_name, fields): a result object built from a dict of its stored fields.
PyObject* testing_make_result(PyObject* module, PyObject* args);

}  // namespace quarvelle::py
