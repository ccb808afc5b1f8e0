// Private hooks for the test suite, built into the test-only module quarvelle_testing (never
// into quarvelle itself): they reach conversions and failure paths that no public method exposes
// on its own yet.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "graph_row_ir/graph_row_query.h"

namespace quarvelle::py {

// make_result(class_name, fields): a result object built from a dict of its stored fields.
PyObject* testing_make_result(PyObject* module, PyObject* args);

// parse_graph_row(request): the parsed graph-row query as plain data; lower_graph_row(request):
// its column names, referenced parameters and slot labels after lowering.
PyObject* testing_parse_graph_row(PyObject* module, PyObject* request);
PyObject* testing_lower_graph_row(PyObject* module, PyObject* request);

// parse_graph_pipeline(request): the parsed pipeline as plain data; validate_graph_pipeline(
// request): what validation settles (columns, stage kinds, schemas, fingerprints), or the
// engine's refusal; pipeline_shape(request): the graph-row query of a Match-then-Return pipeline.
PyObject* testing_parse_graph_pipeline(PyObject* module, PyObject* request);
PyObject* testing_validate_graph_pipeline(PyObject* module, PyObject* request);
PyObject* testing_pipeline_shape(PyObject* module, PyObject* request);

// gql_request(query, params=None, **options): the converted options and parameters;
// lower_gql(query, params=None, **options): the lowered read target; graph_row_request_text(
// request) and pipeline_request_text(request): a parsed request in the same text form.
PyObject* testing_gql_request(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* testing_lower_gql(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* testing_graph_row_request_text(PyObject* module, PyObject* request);
PyObject* testing_pipeline_request_text(PyObject* module, PyObject* request);

// Shared by the graph-row and pipeline hooks.
PyRef testing_pieces_list(const std::vector<GraphPatternPiece>& pieces);
std::string testing_projection_text(const GraphProjectionMode& mode);
PyRef list_of(std::vector<PyRef> items);
PyRef opt_text(const std::optional<std::string>& s);
std::string direction_word(Direction d);
// "name=value" per parameter, in the map's order.
PyRef params_list(const GraphParamMap& params);
// {"mode", "compact_rows", "include_vectors"}.
PyRef output_dict(const GraphOutputOptions& o);

}  // namespace quarvelle::py
