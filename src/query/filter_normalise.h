// Validation and normalisation of node and edge filter trees: every leaf is checked (malformed
// ones are refused with InvalidOperation and a fixed message) and the tree is rewritten into its
// canonical normalised form. Normalisation keeps meaning: a record matches the normalised filter
// exactly when it matches the requested one. Along the way
// - constants are folded (an Or with a true child is true, an And with a false child false, and
//   the other constant children are dropped);
// - an And inside an And, or an Or inside an Or, is flattened, and a one-child And or Or is its
//   child;
// - double negation goes, and a negated existence test becomes the opposite test;
// - a PropertyIn list is put in canonical order without repeats, and a single value becomes an
//   equality;
// - open time-window ends become the extreme i64 values; an empty window, an empty property
//   range, an inverted weight range and an And whose children contradict each other on one
//   property become the constant false;
// - the children of every And and Or are ordered by canonical key without repeats
//   (query/filter_keys.h, query/edge_filter.h).
// Impossible filters are not errors: they match nothing. Both functions are pure and re-entrant.
#pragma once

#include <cstddef>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "core/node_filter.h"
#include "core/prop_value.h"
#include "core/range_key.h"
#include "query/edge_filter.h"
#include "query/query_requests.h"

namespace quarvelle {

// Filter trees deeper than this are refused before any recursive pass runs over them, so that
// a tree built by hand cannot exhaust the stack. Depth counts the filters on the longest path
// from the root to a leaf, the root being 1: a lone leaf has depth 1, And [leaf] depth 2.
inline constexpr size_t kMaxFilterDepth = 256;

// Checks and normalises a node filter. Refusals (InvalidOperation), in the order they are met,
// children in request order, depth first, the key before the values of a leaf:
// - "node filter nesting exceeds the maximum depth of 256" (before anything else);
// - "{} property key must be non-empty" with "property equals filter", "property in filter",
//   "property range filter", "property exists filter" or "property missing filter";
// - "property in filters must contain at least one value";
// - the range bound failures of validate_range_query_bounds (core/range_key.h), lower end first;
// - "updated-at range filters require at least one bound";
// - "or filters must contain at least one child", "and filters must contain at least one child".
// A true child of an Or, or a false child of an And, ends the examination of later siblings, so
// a malformed sibling after it is not reported.
NormalizedNodeFilter validate_node_filter(const NodeFilter& filter);

// Whether a filter that skipped validate_node_filter (built by engine code) nests deeper than
// `cap`, depth counted as above; walks with an explicit stack.
bool normalized_node_filter_deeper_than(const NormalizedNodeFilter& filter, size_t cap);

// The edge twin. Differences from validate_node_filter:
// - "edge filter nesting exceeds the maximum depth of 256";
// - the leaf labels read "edge property equals filter", ..., "edge property missing filter";
// - an empty PropertyIn list is false, not an error (the empty key is still refused first);
// - WeightRange: "edge weight range bounds must not be NaN" (lower end checked, then upper,
//   before any comparison), "edge weight range filters require at least one bound"; lower >
//   upper is false; infinite ends are kept;
// - UpdatedAtRange, ValidFromRange, ValidToRange: "{} range filters require at least one bound"
//   with "edge updated-at", "edge valid-from" or "edge valid-to";
// - "edge or filters must contain at least one child", "edge and filters must contain at least
//   one child";
// - in the And analysis a PropertyIn counts as an existence test of its key; the metadata
//   predicates take no part.
NormalizedEdgeFilter normalize_edge_filter(const EdgeFilter& filter);

// The range map of an And analysis: per property key, the intersection of the ranges seen.
using NumericRangeMap = absl::flat_hash_map<std::string, ValidatedRangeBounds>;

// Intersects `range` into the map's entry for `key` (inserting it when there is none). Returns
// false, leaving the map as it was, when `range` is empty or the intersection would be: lower
// ends take the greater value, upper ends the smaller, and on a tie an end stays inclusive only
// when both are. Values compare exactly, so Int, UInt and Float ends mix freely.
bool merge_numeric_range(NumericRangeMap& ranges, const std::string& key,
                         const ValidatedRangeBounds& range);

// Whether an Int, UInt or finite Float lies inside the (non-empty) range; any other value,
// NaN and infinities included, never does.
bool value_in_numeric_range(const PropValue& value, const ValidatedRangeBounds& range);

}  // namespace quarvelle
