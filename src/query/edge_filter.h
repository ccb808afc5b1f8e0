// The normalised edge filter: the only filter form that the edge planner, the edge executor and
// the graph-row edge pieces read. It is the twin of the normalised node filter
// (core/node_filter.h) and shares its constants and property predicates; it adds the predicates
// on edge metadata: the weight range, the valid-at instant and the windows on valid_from and
// valid_to.
//
// Invariants of a tree built by normalize_edge_filter (query/filter_normalise.h):
// - MatchAll (the constant true) and MatchNone (the constant false) occur only at the root.
// - Property predicates: the key is non-empty; PropertyIn holds at least two values with their
//   canonical forms in `keys`, both lists ascending by those bytes and without repeats;
//   PropertyRange has at least one end, every end value numeric and finite, and is not empty.
// - WeightRange: at least one end, no end NaN, lower <= upper when both are present; the ends are
//   kept exactly as requested (infinities allowed, -0.0 and 0.0 distinct).
// - UpdatedAtRange, ValidFromRange, ValidToRange: lower_ms <= upper_ms, both inclusive; an open
//   end is INT64_MIN or INT64_MAX.
// - And and Or: at least two children, none a constant nor of the parent's own kind, ascending
//   by canonical key without two equal keys.
// - Not: the child is never a constant, PropertyExists, PropertyMissing or Not.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/msgpack.h"
#include "core/node_filter.h"
#include "query/query_requests.h"

namespace quarvelle {

class NormalizedEdgeFilter {
 public:
  using MatchAll = NormalizedNodeFilter::MatchAll;
  using MatchNone = NormalizedNodeFilter::MatchNone;
  using PropertyEquals = NormalizedNodeFilter::PropertyEquals;
  using PropertyIn = NormalizedNodeFilter::PropertyIn;
  using PropertyRange = NormalizedNodeFilter::PropertyRange;
  using PropertyExists = NormalizedNodeFilter::PropertyExists;
  using PropertyMissing = NormalizedNodeFilter::PropertyMissing;
  // Matches when the weight is not NaN and lies between the present ends, both inclusive.
  struct WeightRange {
    std::optional<float> lower;
    std::optional<float> upper;
  };
  // Matches updated_at within [lower_ms, upper_ms].
  using UpdatedAtRange = NormalizedNodeFilter::UpdatedAtRange;
  // Matches when valid_from <= epoch_ms < valid_to.
  struct ValidAt {
    int64_t epoch_ms = 0;
  };
  // valid_from within [lower_ms, upper_ms].
  struct ValidFromRange {
    int64_t lower_ms = 0;
    int64_t upper_ms = 0;
  };
  // valid_to within [lower_ms, upper_ms].
  struct ValidToRange {
    int64_t lower_ms = 0;
    int64_t upper_ms = 0;
  };
  struct And {
    std::vector<NormalizedEdgeFilter> children;
  };
  struct Or {
    std::vector<NormalizedEdgeFilter> children;
  };
  struct Not : OwnedFilterChild<NormalizedEdgeFilter> {
    using OwnedFilterChild<NormalizedEdgeFilter>::OwnedFilterChild;
  };

  // The alternative index is the variant code, the first byte of the canonical key.
  using Variant = std::variant<MatchAll, MatchNone, PropertyEquals, PropertyIn, PropertyRange,
                               PropertyExists, PropertyMissing, WeightRange, UpdatedAtRange,
                               ValidAt, ValidFromRange, ValidToRange, And, Or, Not>;

  NormalizedEdgeFilter() = default;  // MatchAll
  NormalizedEdgeFilter(MatchAll f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(MatchNone f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(PropertyEquals f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(PropertyIn f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(PropertyRange f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(PropertyExists f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(PropertyMissing f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(WeightRange f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(UpdatedAtRange f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(ValidAt f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(ValidFromRange f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(ValidToRange f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(And f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(Or f) : node_(std::move(f)) {}
  NormalizedEdgeFilter(Not f) : node_(std::move(f)) {}

  static NormalizedEdgeFilter match_all() { return MatchAll{}; }
  static NormalizedEdgeFilter match_none() { return MatchNone{}; }

  const Variant& node() const { return node_; }
  Variant& node() { return node_; }
  uint8_t tag() const { return static_cast<uint8_t>(node_.index()); }
  bool is_match_all() const { return std::holds_alternative<MatchAll>(node_); }
  bool is_match_none() const { return std::holds_alternative<MatchNone>(node_); }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }

 private:
  Variant node_;
};

// The canonical key: the variant code, then per variant (lengths and integers big-endian, a
// length being a u64 before the bytes it counts):
// - property predicates exactly as for node filters (key, canonical value bytes, range end keys);
// - WeightRange: the f32 bit patterns of lower and upper (four zero bytes for an absent end), then
//   one presence byte for each;
// - the time windows: their two ends as i64; ValidAt: epoch_ms as i64;
// - And and Or: each child's key, length-prefixed; Not: the child's key, length-prefixed.
// Two normalised edge filters are equal exactly when their keys are; -0.0 and 0.0 weight ends
// differ. Never fails on a normalised filter.
ByteBuffer edge_filter_canonical_key(const NormalizedEdgeFilter& filter);
void append_edge_filter_canonical_key(ByteBuffer& out, const NormalizedEdgeFilter& filter);
// The edge planner's name for the same bytes, by which it orders Or branches.
inline ByteBuffer encode_planner_filter(const NormalizedEdgeFilter& filter) {
  return edge_filter_canonical_key(filter);
}

// Orders a list by canonical key (stable: of equal keys the first in the incoming order comes
// first) and drops every filter whose key equals the one kept before it.
std::vector<NormalizedEdgeFilter> sort_dedup_edge_filters(std::vector<NormalizedEdgeFilter> filters);

}  // namespace quarvelle
