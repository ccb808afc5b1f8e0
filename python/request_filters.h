// Filter trees of node and edge requests from Python filter dicts, and the range dicts of their
// leaves. A filter dict holds exactly one selector: a boolean tag ("and", "or", "not") or a
// leaf ("property", "updated_at"; on edges also "weight", "valid_at", "valid_from",
// "valid_to"). The request-path, type and message rules are those of request_fields.h; no
// partial tree is ever returned.
//
// The tree nests without bound in Python, and its parse recurses once per boolean tag. A filter
// nested deeper than kMaxFilterDepth (the root filter being level 1, the depth the engine's own
// normalisation allows) is refused with ValueError "{} nesting exceeds the maximum depth of 256"
// at the path of the first value, in request order, that lies too deep. The depth is measured
// without recursion before the parse starts, so the refusal comes before any other message of
// the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "binding.h"
#include "query/query_requests.h"

namespace quarvelle::py {

// ValueError "{} where is no longer supported; use filter", then the same for "predicates"
// ("{} predicates are no longer supported; use filter"), when the request dict still holds
// one of these keys, whatever its value.
void reject_legacy_filter_keys(PyObject* request, std::string_view path);

// The request's "filter" (absent or None: no filter), parsed at "{path} filter". The node form
// runs reject_legacy_filter_keys first; edge-side callers make that check themselves, at the
// place their field order gives it.
std::optional<NodeFilter> read_node_filter_field(PyObject* request, std::string_view path);
std::optional<EdgeFilter> read_edge_filter_field(PyObject* request, std::string_view path);

NodeFilter parse_node_filter(PyObject* value, std::string_view path);
EdgeFilter parse_edge_filter(PyObject* value, std::string_view path);

// Range dicts: the bound keys "gt", "gte", "lt", "lte" (other keys ignored here). "gt" with
// "gte", or "lt" with "lte", is refused before any value is read; a dict without a bound key
// too. Time and weight bounds become inclusive; a time range that cannot hold anything is
// (INT64_MAX, INT64_MIN), and the next 32-bit float stands in for an exclusive weight bound.
// Each time or weight value is read at "{path} {key}".
struct TimeRange {
  std::optional<int64_t> lower_ms;
  std::optional<int64_t> upper_ms;
};
struct PropertyRangeBounds {
  std::optional<PropertyBound> lower;
  std::optional<PropertyBound> upper;
};
TimeRange parse_time_range(PyObject* range, std::string_view path);
EdgeFilter::WeightRange parse_weight_range(PyObject* range, std::string_view path);
// The bounds of a property leaf, read from the leaf dict itself; values as py_to_prop_value
// gives them, whose errors carry no path.
PropertyRangeBounds parse_property_range(PyObject* leaf, std::string_view path);

// The value of `key` in the request object at `path`; messages name it "{path} {key}", spelled
// out only when one is raised, since every bound of every filter is read this way.
// A signed 64-bit integer; a bool is refused, other failures are the interpreter's.
int64_t extract_i64_not_bool(PyObject* value, std::string_view path, std::string_view key);
// A finite 32-bit float (nearest, ties to even): TypeError for a bool, ValueError "{} must be
// a number" when there is no float conversion, "{} must be a finite f32 number" for NaN,
// infinities and magnitudes beyond the largest finite 32-bit float.
float extract_f32_not_bool(PyObject* value, std::string_view path, std::string_view key);

}  // namespace quarvelle::py
