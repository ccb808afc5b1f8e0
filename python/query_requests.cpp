/*
 * Turns a Python node or edge query request into a NodeQuery or EdgeQuery by reading its fields
 * one after another through the shared typed readers. Each public parser first gets a dict from
 * the request, then hands it to a field parser in the anonymous namespace, which fills a fresh
 * query and returns it by value. A bad field ends the parse with an exception, so the order of the
 * statements decides which error the caller sees, and no partly filled query gets out.
 */
#include "query_requests.h"

#include <fmt/format.h>

#include "graph_args.h"
#include "request_fields.h"
#include "request_filters.h"

namespace quarvelle::py {
namespace {

FixedKey kLabelKey("label");
FixedKey kLimitKey("limit");
FixedKey kAfterKey("after");
FixedKey kOrderByKey("order_by");
FixedKey kLabelFilterKey("label_filter");
FixedKey kIdsKey("ids");
FixedKey kKeysKey("keys");
FixedKey kFromIdsKey("from_ids");
FixedKey kToIdsKey("to_ids");
FixedKey kEndpointIdsKey("endpoint_ids");
FixedKey kAllowFullScanKey("allow_full_scan");

// Results only come in ascending node id, so the field is checked and dropped.
void check_node_order_by(PyObject* request) {
  std::optional<std::string> order = dict_get_opt_str(request, kOrderByKey);
  if (order && *order != "node_id_asc" && *order != "nodeIdAsc") {
    throw_value_error(fmt::format("Invalid order_by '{}'. Must be 'node_id_asc'.", *order));
  }
}

NodeQuery parse_node_query_fields(PyObject* request) {
  reject_legacy_label_key(request, "node query");
  NodeQuery query;
  query.limit = dict_get_limit(request, kLimitKey, "node query limit");
  query.after = dict_get_after(request, kAfterKey, "node query after");
  check_node_order_by(request);
  if (PyRef label_filter = dict_get_opt_object(request, kLabelFilterKey)) {
    query.label_filter = parse_node_label_filter(label_filter.get(), "node query label_filter");
  }
  // An absent list, None and [] all give an empty vector, so the query cannot tell them apart.
  query.ids = dict_get_id_list(request, kIdsKey, "node query ids");
  if (auto keys = dict_get_opt_str_list(request, kKeysKey)) query.keys = std::move(*keys);
  // Refuses the legacy where and predicates keys itself before reading the filter, so this parser
  // makes no separate call for them.
  query.filter = read_node_filter_field(request, "node query");
  query.allow_full_scan = dict_get_opt_flag(request, kAllowFullScanKey).value_or(false);
  return query;
}

EdgeQuery parse_edge_query_fields(PyObject* request) {
  // read_edge_filter_field does not look for the legacy keys, so this call is what refuses them;
  // coming first, it also wins over a bad limit.
  reject_legacy_filter_keys(request, "edge query");
  EdgeQuery query;
  query.limit = dict_get_limit(request, kLimitKey, "edge query limit");
  query.after = dict_get_after(request, kAfterKey, "edge query after");
  query.label = dict_get_opt_str(request, kLabelKey);
  query.ids = dict_get_id_list(request, kIdsKey, "edge query ids");
  query.from_ids = dict_get_id_list(request, kFromIdsKey, "edge query from_ids");
  query.to_ids = dict_get_id_list(request, kToIdsKey, "edge query to_ids");
  query.endpoint_ids = dict_get_id_list(request, kEndpointIdsKey, "edge query endpoint_ids");
  query.filter = read_edge_filter_field(request, "edge query");
  query.allow_full_scan = dict_get_opt_flag(request, kAllowFullScanKey).value_or(false);
  return query;
}

}  // namespace

void reject_legacy_label_key(PyObject* dict, std::string_view path) {
  if (dict_get_field(dict, kLabelKey)) {
    throw_value_error(fmt::format("{} label is no longer supported; use label_filter", path));
  }
}

NodeQuery parse_node_query_request(PyObject* request) {
  // Keep this reference for the whole parse: when to_dict() built the dict, it may be the only
  // owner.
  PyRef dict = request_dict(request, "node query");
  return parse_node_query_fields(dict.get());
}

EdgeQuery parse_edge_query_request(PyObject* request) {
  PyRef dict = request_dict(request, "edge query");
  return parse_edge_query_fields(dict.get());
}

}  // namespace quarvelle::py
