// Graph-row requests from Python: the request of query_graph_rows and explain_graph_rows read into
// the engine's GraphRowQuery before the database is touched, with the expressions, parameters,
// node patterns, pieces and return projections they carry. Every message begins with the request
// path of the offending field ("graph row pieces[1] where left"); the frame rules are those of
// request_fields.h. Semantic checks (aliases, anchoring, caps) are the engine's lowering.
//
// Request dictionaries nest without bound in Python and may reuse one sub-dictionary many times.
// Expressions, optional groups and parameter values nested deeper than kMaxFilterDepth (256, the
// depth of node and edge query filters) are refused with ValueError "{} nesting exceeds the
// maximum depth of 256", and a request whose dicts, lists and tuples, counted every time they are
// reached, exceed kMaxGraphRowRequestNodes is refused with ValueError "{} exceeds the maximum of
// {} request nodes" before anything else is parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding.h"
#include "graph_row_ir/graph_row_query.h"
#include "result_dict.h"

namespace quarvelle::py {

inline constexpr uint64_t kMaxGraphRowRequestNodes = uint64_t{1} << 20;

GraphRowQuery parse_graph_row_request(PyObject* request);
GraphRowQuery parse_graph_row_fields(PyObject* dict);

// The shared readers of graph-row and pipeline requests.
GraphRowExpr parse_expr_field(PyObject* value, std::string_view path);
GraphParamMap convert_graph_row_params(PyObject* request);
GraphNodePattern parse_node_pattern(PyObject* dict, std::string_view path);
GraphPatternPiece parse_pattern_piece(PyObject* dict, std::string_view path);
GraphProjectionMode parse_item_projection(PyObject* item, std::string_view path);
std::optional<std::string> parse_item_alias(PyObject* item, std::string_view path);
std::vector<GraphOrderItem> parse_order_by_items(PyObject* dict);
GraphOutputOptions parse_output_options(PyObject* dict);
std::optional<uint64_t> dict_get_opt_u64(PyObject* dict, FixedKey& key, std::string_view path);
std::optional<uint8_t> dict_get_opt_u8(PyObject* dict, FixedKey& key, std::string_view path);
std::optional<int64_t> dict_get_at_epoch(PyObject* dict, std::string_view path);

// Nested pipeline requests (call queries, union branches, EXISTS subqueries) share the nesting
// budget of expressions: inside a scope, expressions start counting at `depth`, so a request's
// whole nesting stays within kMaxFilterDepth levels.
class RequestNestingScope {
 public:
  explicit RequestNestingScope(size_t depth);
  ~RequestNestingScope();
  RequestNestingScope(const RequestNestingScope&) = delete;
  RequestNestingScope& operator=(const RequestNestingScope&) = delete;
  // The depth the innermost scope set, 0 outside any.
  static size_t current();

 private:
  size_t saved_;
};
// ValueError "{} nesting exceeds the maximum depth of 256".
[[noreturn]] void throw_request_too_deep(std::string_view path);

// Refuses a request whose containers, counted with repetition, exceed `cap`; the message names
// the path of the container that crossed it.
void check_request_node_count(PyObject* root, std::string_view path, uint64_t cap);

}  // namespace quarvelle::py
