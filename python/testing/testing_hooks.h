// Private hooks for the test suite, built into the test-only module quarvelle_testing (never
// into quarvelle itself): they reach conversions and failure paths that no public method exposes
// on its own yet.
#pragma once

#include "binding.h"

namespace quarvelle::py {

// make_result(class_name, fields): a result object built from a dict of its stored fields.
PyObject* testing_make_result(PyObject* module, PyObject* args);

// parse_graph_row(request): the parsed graph-row query as plain data; lower_graph_row(request):
// its column names, referenced parameters and slot labels after lowering.
PyObject* testing_parse_graph_row(PyObject* module, PyObject* request);
PyObject* testing_lower_graph_row(PyObject* module, PyObject* request);

}  // namespace quarvelle::py
