// Node and edge query requests from Python: the request of query_nodes, query_node_ids and
// explain_node_query, and of query_edges, query_edge_ids and explain_edge_query, read into the
// engine's NodeQuery and EdgeQuery before the database is touched. The request is a dict or an
// object whose to_dict() returns one; unknown top-level keys are ignored. Checking the parsed
// query against the database (labels, which sources it names) is the engine's normalisation.
#pragma once

#include <string_view>

#include "binding.h"
#include "query/query_requests.h"

namespace quarvelle::py {

// Field order (the first failure ends the parse): the legacy "label" key; limit; after;
// order_by (only "node_id_asc" or "nodeIdAsc", not stored); label_filter; ids; keys; the legacy
// "where" and "predicates" keys; filter; allow_full_scan.
NodeQuery parse_node_query_request(PyObject* request);
// Field order: the legacy "where" and "predicates" keys; limit; after; label; ids; from_ids;
// to_ids; endpoint_ids; filter; allow_full_scan.
EdgeQuery parse_edge_query_request(PyObject* request);

// ValueError "{} label is no longer supported; use label_filter" when the dict holds "label",
// whatever its value: node-side requests name their labels through label_filter.
void reject_legacy_label_key(PyObject* dict, std::string_view path);

}  // namespace quarvelle::py
