// Node and edge query requests as the request parser builds them from a Python request
// dictionary (or as engine code builds them directly), before any checking: the filter trees
// keep request order and repeats, and nothing here has been validated. Normalisation
// (query/query_normalise.h, query/filter_normalise.h) turns them into the forms the planners and
// executors read; the request itself is never modified.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/numeric.h"
#include "core/prop_value.h"
#include "graph/neighbors.h"

namespace quarvelle {

// One end of a property range: Included (inclusive) or Excluded (exclusive) with a value of any
// kind; normalisation refuses non-numeric and non-finite values. An absent end is an absent
// optional. The request parser's property bound is the same type.
using FilterBound = RangeBound;
using PropertyBound = RangeBound;

// An owned single child with deep copies, so that a filter value has a fixed size whatever it
// holds. A moved-from box holds nothing and may only be destroyed or assigned.
template <typename T>
class OwnedFilterChild {
 public:
  explicit OwnedFilterChild(T child) : child_(std::make_unique<T>(std::move(child))) {}
  OwnedFilterChild(const OwnedFilterChild& other) : child_(std::make_unique<T>(*other.child_)) {}
  OwnedFilterChild& operator=(const OwnedFilterChild& other) {
    if (this != &other) child_ = std::make_unique<T>(*other.child_);
    return *this;
  }
  OwnedFilterChild(OwnedFilterChild&&) noexcept = default;
  OwnedFilterChild& operator=(OwnedFilterChild&&) noexcept = default;
  ~OwnedFilterChild() = default;

  const T& child() const { return *child_; }
  T& child() { return *child_; }

 private:
  std::unique_ptr<T> child_;
};

// --- Property predicates, the same on both sides ---

struct FilterPropertyEquals {
  std::string key;
  PropValue value;
};
// `values` in request order, repeats kept.
struct FilterPropertyIn {
  std::string key;
  std::vector<PropValue> values;
};
struct FilterPropertyRange {
  std::string key;
  std::optional<FilterBound> lower;
  std::optional<FilterBound> upper;
};
struct FilterPropertyExists {
  std::string key;
};
struct FilterPropertyMissing {
  std::string key;
};

// A window on a node's or edge's updated_at, both ends inclusive; an absent end is open.
struct FilterUpdatedAtRange {
  std::optional<int64_t> lower_ms;
  std::optional<int64_t> upper_ms;
};

// --- Node filter request ---

class NodeFilter {
 public:
  using PropertyEquals = FilterPropertyEquals;
  using PropertyIn = FilterPropertyIn;
  using PropertyRange = FilterPropertyRange;
  using PropertyExists = FilterPropertyExists;
  using PropertyMissing = FilterPropertyMissing;
  using UpdatedAtRange = FilterUpdatedAtRange;
  struct And {
    std::vector<NodeFilter> children;
  };
  struct Or {
    std::vector<NodeFilter> children;
  };
  struct Not : OwnedFilterChild<NodeFilter> {
    using OwnedFilterChild<NodeFilter>::OwnedFilterChild;
  };

  // In declared order.
  using Variant = std::variant<PropertyEquals, PropertyIn, PropertyRange, PropertyExists,
                               PropertyMissing, UpdatedAtRange, And, Or, Not>;

  NodeFilter(PropertyEquals f) : node_(std::move(f)) {}
  NodeFilter(PropertyIn f) : node_(std::move(f)) {}
  NodeFilter(PropertyRange f) : node_(std::move(f)) {}
  NodeFilter(PropertyExists f) : node_(std::move(f)) {}
  NodeFilter(PropertyMissing f) : node_(std::move(f)) {}
  NodeFilter(UpdatedAtRange f) : node_(std::move(f)) {}
  NodeFilter(And f) : node_(std::move(f)) {}
  NodeFilter(Or f) : node_(std::move(f)) {}
  NodeFilter(Not f) : node_(std::move(f)) {}

  static NodeFilter property_equals(std::string key, PropValue value) {
    return PropertyEquals{std::move(key), std::move(value)};
  }
  static NodeFilter property_in(std::string key, std::vector<PropValue> values) {
    return PropertyIn{std::move(key), std::move(values)};
  }
  static NodeFilter property_range(std::string key, std::optional<FilterBound> lower,
                                   std::optional<FilterBound> upper) {
    return PropertyRange{std::move(key), std::move(lower), std::move(upper)};
  }
  static NodeFilter property_exists(std::string key) { return PropertyExists{std::move(key)}; }
  static NodeFilter property_missing(std::string key) { return PropertyMissing{std::move(key)}; }
  static NodeFilter updated_at_range(std::optional<int64_t> lower_ms,
                                     std::optional<int64_t> upper_ms) {
    return UpdatedAtRange{lower_ms, upper_ms};
  }
  static NodeFilter all_of(std::vector<NodeFilter> children) { return And{std::move(children)}; }
  static NodeFilter any_of(std::vector<NodeFilter> children) { return Or{std::move(children)}; }
  static NodeFilter negation(NodeFilter child) { return Not(std::move(child)); }

  const Variant& node() const { return node_; }
  Variant& node() { return node_; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }

 private:
  Variant node_;
};

// --- Edge filter request ---

class EdgeFilter {
 public:
  using PropertyEquals = FilterPropertyEquals;
  using PropertyIn = FilterPropertyIn;
  using PropertyRange = FilterPropertyRange;
  using PropertyExists = FilterPropertyExists;
  using PropertyMissing = FilterPropertyMissing;
  // The weight lies between the present ends, both inclusive.
  struct WeightRange {
    std::optional<float> lower;
    std::optional<float> upper;
  };
  using UpdatedAtRange = FilterUpdatedAtRange;
  // valid_from <= epoch_ms < valid_to.
  struct ValidAt {
    int64_t epoch_ms = 0;
  };
  struct ValidFromRange {
    std::optional<int64_t> lower_ms;
    std::optional<int64_t> upper_ms;
  };
  struct ValidToRange {
    std::optional<int64_t> lower_ms;
    std::optional<int64_t> upper_ms;
  };
  struct And {
    std::vector<EdgeFilter> children;
  };
  struct Or {
    std::vector<EdgeFilter> children;
  };
  struct Not : OwnedFilterChild<EdgeFilter> {
    using OwnedFilterChild<EdgeFilter>::OwnedFilterChild;
  };

  // In declared order.
  using Variant = std::variant<PropertyEquals, PropertyIn, PropertyRange, PropertyExists,
                               PropertyMissing, WeightRange, UpdatedAtRange, ValidAt,
                               ValidFromRange, ValidToRange, And, Or, Not>;

  EdgeFilter(PropertyEquals f) : node_(std::move(f)) {}
  EdgeFilter(PropertyIn f) : node_(std::move(f)) {}
  EdgeFilter(PropertyRange f) : node_(std::move(f)) {}
  EdgeFilter(PropertyExists f) : node_(std::move(f)) {}
  EdgeFilter(PropertyMissing f) : node_(std::move(f)) {}
  EdgeFilter(WeightRange f) : node_(std::move(f)) {}
  EdgeFilter(UpdatedAtRange f) : node_(std::move(f)) {}
  EdgeFilter(ValidAt f) : node_(std::move(f)) {}
  EdgeFilter(ValidFromRange f) : node_(std::move(f)) {}
  EdgeFilter(ValidToRange f) : node_(std::move(f)) {}
  EdgeFilter(And f) : node_(std::move(f)) {}
  EdgeFilter(Or f) : node_(std::move(f)) {}
  EdgeFilter(Not f) : node_(std::move(f)) {}

  static EdgeFilter property_equals(std::string key, PropValue value) {
    return PropertyEquals{std::move(key), std::move(value)};
  }
  static EdgeFilter property_in(std::string key, std::vector<PropValue> values) {
    return PropertyIn{std::move(key), std::move(values)};
  }
  static EdgeFilter property_range(std::string key, std::optional<FilterBound> lower,
                                   std::optional<FilterBound> upper) {
    return PropertyRange{std::move(key), std::move(lower), std::move(upper)};
  }
  static EdgeFilter property_exists(std::string key) { return PropertyExists{std::move(key)}; }
  static EdgeFilter property_missing(std::string key) { return PropertyMissing{std::move(key)}; }
  static EdgeFilter weight_range(std::optional<float> lower, std::optional<float> upper) {
    return WeightRange{lower, upper};
  }
  static EdgeFilter updated_at_range(std::optional<int64_t> lower_ms,
                                     std::optional<int64_t> upper_ms) {
    return UpdatedAtRange{lower_ms, upper_ms};
  }
  static EdgeFilter valid_at(int64_t epoch_ms) { return ValidAt{epoch_ms}; }
  static EdgeFilter valid_from_range(std::optional<int64_t> lower_ms,
                                     std::optional<int64_t> upper_ms) {
    return ValidFromRange{lower_ms, upper_ms};
  }
  static EdgeFilter valid_to_range(std::optional<int64_t> lower_ms,
                                   std::optional<int64_t> upper_ms) {
    return ValidToRange{lower_ms, upper_ms};
  }
  static EdgeFilter all_of(std::vector<EdgeFilter> children) { return And{std::move(children)}; }
  static EdgeFilter any_of(std::vector<EdgeFilter> children) { return Or{std::move(children)}; }
  static EdgeFilter negation(EdgeFilter child) { return Not(std::move(child)); }

  const Variant& node() const { return node_; }
  Variant& node() { return node_; }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }

 private:
  Variant node_;
};

// A node addressed by one of its labels and its key.
struct NodeKeyQuery {
  std::string label;
  std::string key;
};

// --- Text forms ---

// The structured text forms that messages and planner keys embed, derived field by field:
// PropertyEquals { key: "a", value: Int(1) }, UpdatedAtRange { lower_ms: Some(5), upper_ms: None },
// And([PropertyExists { key: "a" }]), Not(PropertyMissing { key: "b" }),
// WeightRange { lower: Some(0.5), upper: None }, NodeKeyQuery { label: "L", key: "k" }.
void append_node_filter_text(std::string& out, const NodeFilter& filter);
std::string node_filter_text(const NodeFilter& filter);
void append_edge_filter_text(std::string& out, const EdgeFilter& filter);
std::string edge_filter_text(const EdgeFilter& filter);
void append_node_key_query_text(std::string& out, const NodeKeyQuery& query);
std::string node_key_query_text(const NodeKeyQuery& query);

// --- Query requests ---

// A node query. `NodeLabelFilter` (graph/neighbors.h) is the request's label names with their
// match mode. The parser checks `order_by` itself (only ascending node id exists), so it is not
// carried here.
struct NodeQuery {
  // Absent: no limit. The parser never hands over 0.
  std::optional<uint64_t> limit;
  // Exclusive node-id position: the page continues with larger ids.
  std::optional<uint64_t> after;
  std::optional<NodeFilter> filter;
  // Request order, repeats possible.
  std::vector<uint64_t> ids;
  std::vector<std::string> keys;
  std::optional<NodeLabelFilter> label_filter;
  bool allow_full_scan = false;
};

// An edge query. Empty id lists mean "not given".
struct EdgeQuery {
  std::optional<uint64_t> limit;
  // Exclusive edge-id position.
  std::optional<uint64_t> after;
  std::optional<EdgeFilter> filter;
  std::vector<uint64_t> ids;
  // Source ends, target ends, and either end.
  std::vector<uint64_t> from_ids;
  std::vector<uint64_t> to_ids;
  std::vector<uint64_t> endpoint_ids;
  std::optional<std::string> label;
  bool allow_full_scan = false;
};

}  // namespace quarvelle
