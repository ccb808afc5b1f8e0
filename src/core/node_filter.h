// The normalised node filter that every node read ends with: a candidate found through an index,
// a scan or an id list is verified against it before it is returned. The query front end builds
// it from a request; this module evaluates it against a stored record, gives the cheap verdict
// from a node's updated_at alone, and writes the byte key that orders and de-duplicates filters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/interrupt.h"
#include "core/msgpack.h"
#include "core/numeric.h"
#include "core/partial_verdict.h"
#include "core/prop_value.h"
#include "core/records.h"

namespace quarvelle {

class NormalizedNodeFilter {
 public:
  struct MatchAll {};
  struct MatchNone {};
  struct PropertyEquals {
    std::string key;
    PropValue value;
  };
  struct PropertyIn {
    std::string key;
    std::vector<PropValue> values;
    // Empty, or the canonical form of each entry of `values`, in the same order, with `values`
    // sorted so that these keys ascend byte-wise; long lists are then searched, not scanned.
    std::vector<ByteBuffer> keys;
  };
  // Bound values are numeric: bounds are validated before a filter is normalised.
  struct PropertyRange {
    std::string key;
    std::optional<RangeBound> lower;
    std::optional<RangeBound> upper;
  };
  struct PropertyExists {
    std::string key;
  };
  struct PropertyMissing {
    std::string key;
  };
  // Both ends inclusive.
  struct UpdatedAtRange {
    int64_t lower_ms = 0;
    int64_t upper_ms = 0;
  };
  struct And {
    std::vector<NormalizedNodeFilter> children;
  };
  struct Or {
    std::vector<NormalizedNodeFilter> children;
  };
  // Owns its one child; copies are deep.
  struct Not {
    explicit Not(NormalizedNodeFilter child);
    Not(const Not& other);
    Not& operator=(const Not& other);
    Not(Not&&) noexcept = default;
    Not& operator=(Not&&) noexcept = default;
    ~Not();

    const NormalizedNodeFilter& child() const { return *child_; }
    NormalizedNodeFilter& child() { return *child_; }

   private:
    std::unique_ptr<NormalizedNodeFilter> child_;
  };

  // The alternative index is also the variant's tag byte in the filter key.
  using Variant = std::variant<MatchAll, MatchNone, PropertyEquals, PropertyIn, PropertyRange,
                               PropertyExists, PropertyMissing, UpdatedAtRange, And, Or, Not>;

  NormalizedNodeFilter() = default;  // MatchAll
  // Each alternative converts to a filter.
  NormalizedNodeFilter(MatchAll f) : node_(std::move(f)) {}
  NormalizedNodeFilter(MatchNone f) : node_(std::move(f)) {}
  NormalizedNodeFilter(PropertyEquals f) : node_(std::move(f)) {}
  NormalizedNodeFilter(PropertyIn f) : node_(std::move(f)) {}
  NormalizedNodeFilter(PropertyRange f) : node_(std::move(f)) {}
  NormalizedNodeFilter(PropertyExists f) : node_(std::move(f)) {}
  NormalizedNodeFilter(PropertyMissing f) : node_(std::move(f)) {}
  NormalizedNodeFilter(UpdatedAtRange f) : node_(std::move(f)) {}
  NormalizedNodeFilter(And f) : node_(std::move(f)) {}
  NormalizedNodeFilter(Or f) : node_(std::move(f)) {}
  NormalizedNodeFilter(Not f) : node_(std::move(f)) {}

  static NormalizedNodeFilter match_all() { return MatchAll{}; }
  static NormalizedNodeFilter match_none() { return MatchNone{}; }
  static NormalizedNodeFilter property_equals(std::string key, PropValue value) {
    return PropertyEquals{std::move(key), std::move(value)};
  }
  static NormalizedNodeFilter property_in(std::string key, std::vector<PropValue> values,
                                          std::vector<ByteBuffer> keys = {}) {
    return PropertyIn{std::move(key), std::move(values), std::move(keys)};
  }
  static NormalizedNodeFilter property_range(std::string key, std::optional<RangeBound> lower,
                                             std::optional<RangeBound> upper) {
    return PropertyRange{std::move(key), std::move(lower), std::move(upper)};
  }
  static NormalizedNodeFilter property_exists(std::string key) {
    return PropertyExists{std::move(key)};
  }
  static NormalizedNodeFilter property_missing(std::string key) {
    return PropertyMissing{std::move(key)};
  }
  static NormalizedNodeFilter updated_at_range(int64_t lower_ms, int64_t upper_ms) {
    return UpdatedAtRange{lower_ms, upper_ms};
  }
  static NormalizedNodeFilter all_of(std::vector<NormalizedNodeFilter> children) {
    return And{std::move(children)};
  }
  static NormalizedNodeFilter any_of(std::vector<NormalizedNodeFilter> children) {
    return Or{std::move(children)};
  }
  static NormalizedNodeFilter negation(NormalizedNodeFilter child) {
    return Not{std::move(child)};
  }

  const Variant& node() const { return node_; }
  Variant& node() { return node_; }
  uint8_t tag() const { return static_cast<uint8_t>(node_.index()); }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&node_);
  }

 private:
  Variant node_;
};

// --- Not, which needs the filter complete ---

inline NormalizedNodeFilter::Not::Not(NormalizedNodeFilter child)
    : child_(std::make_unique<NormalizedNodeFilter>(std::move(child))) {}
inline NormalizedNodeFilter::Not::Not(const Not& other)
    : child_(std::make_unique<NormalizedNodeFilter>(*other.child_)) {}
inline NormalizedNodeFilter::Not& NormalizedNodeFilter::Not::operator=(const Not& other) {
  if (this != &other) child_ = std::make_unique<NormalizedNodeFilter>(*other.child_);
  return *this;
}
inline NormalizedNodeFilter::Not::~Not() = default;

// Full evaluation against a stored node. Allocates nothing: properties are looked up in place.
bool record_matches_filter(const NormalizedNodeFilter& filter, const NodeRecord& record);

// The same evaluation over properties found by `lookup(key)` -> const PropValue* (null when the
// node lacks the key), for callers that read the values straight from a stored record instead of
// building its property map. `lookup` may be asked for a key more than once.
template <typename Lookup>
bool filter_matches_lookup(const NormalizedNodeFilter& filter, Lookup&& lookup, int64_t updated_at);

// What a node's updated_at alone says about a match, before its record is loaded.
PartialVerdict time_window_matches(const NormalizedNodeFilter& filter, int64_t updated_at);

// The canonical key: filters are ordered by the plain byte order of their keys and are equal
// exactly when their keys are. Integers and lengths are big-endian; lengths are u64.
ByteBuffer node_filter_key(const NormalizedNodeFilter& filter);
void append_node_filter_key(ByteBuffer& out, const NormalizedNodeFilter& filter);
// One bound item: 0x00 for no bound, else 0x01, the length 22 and the inclusive flag, sign
// class, exponent and mantissa of the bound value. A non-numeric bound value is a programming
// error (std::logic_error): bounds are validated before filters are normalised.
void range_bound_sort_key(ByteBuffer& out, const std::optional<RangeBound>& bound);

// The key writers both filter trees use, so the leaves they share are encoded alike: big-endian
// integers, u64-length-prefixed bytes, and a child's key written in place behind its length.
void put_key_u64(ByteBuffer& out, uint64_t v);
void put_key_u32(ByteBuffer& out, uint32_t v);
void put_key_bytes(ByteBuffer& out, ByteSpan bytes);
void put_key_bytes(ByteBuffer& out, std::string_view s);
template <class Filter, class Append>
void put_key_child(ByteBuffer& out, const Filter& child, Append append_key) {
  const size_t length_at = out.size();
  out.resize(length_at + 8);
  append_key(out, child);
  uint64_t length = out.size() - length_at - 8;
  for (size_t i = 8; i-- > 0; length >>= 8) out[length_at + i] = static_cast<uint8_t>(length);
}

// The key bytes (after the tag) of the leaves node and edge filters share.
struct SharedLeafKey {
  ByteBuffer& out;
  void operator()(const NormalizedNodeFilter::MatchAll&) const {}
  void operator()(const NormalizedNodeFilter::MatchNone&) const {}
  void operator()(const NormalizedNodeFilter::PropertyEquals& f) const;
  void operator()(const NormalizedNodeFilter::PropertyIn& f) const;
  void operator()(const NormalizedNodeFilter::PropertyRange& f) const;
  void operator()(const NormalizedNodeFilter::PropertyExists& f) const;
  void operator()(const NormalizedNodeFilter::PropertyMissing& f) const;
  void operator()(const NormalizedNodeFilter::UpdatedAtRange& f) const;
};

// --- the evaluation, over any property lookup ---

// Each property leaf's test on the node's value of its key (null when the node has none): the
// evaluation below takes them, and so does any judge that runs a filter's leaves itself.
inline bool leaf_matches(const NormalizedNodeFilter::PropertyEquals& f, const PropValue* stored) {
  return stored != nullptr && prop_values_equal(*stored, f.value);
}
inline bool leaf_matches(const NormalizedNodeFilter::PropertyIn& f, const PropValue* stored) {
  return stored != nullptr && prop_value_in_list(*stored, f.values, f.keys);
}
inline bool leaf_matches(const NormalizedNodeFilter::PropertyRange& f, const PropValue* stored) {
  // Outside and not comparable both fail: a string never satisfies a numeric range.
  return stored != nullptr && compare_numeric_exact(*stored, f.lower, f.upper) == RangeVerdict::Inside;
}
inline bool leaf_matches(const NormalizedNodeFilter::PropertyExists&, const PropValue* stored) {
  return stored != nullptr;
}
inline bool leaf_matches(const NormalizedNodeFilter::PropertyMissing&, const PropValue* stored) {
  return stored == nullptr;
}

namespace node_filter_detail {

template <typename Lookup>
bool matches(const NormalizedNodeFilter& filter, Lookup& lookup, int64_t updated_at);

template <typename Lookup>
bool matches_positive(const NormalizedNodeFilter& filter, Lookup& lookup, int64_t updated_at) {
  using F = NormalizedNodeFilter;
  return std::visit(
      [&](const auto& f) -> bool {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, F::MatchAll>) {
          return true;
        } else if constexpr (std::is_same_v<T, F::MatchNone>) {
          return false;
        } else if constexpr (std::is_same_v<T, F::PropertyEquals> || std::is_same_v<T, F::PropertyIn> ||
                             std::is_same_v<T, F::PropertyRange> || std::is_same_v<T, F::PropertyExists> ||
                             std::is_same_v<T, F::PropertyMissing>) {
          return leaf_matches(f, lookup(std::string_view(f.key)));
        } else if constexpr (std::is_same_v<T, F::UpdatedAtRange>) {
          return f.lower_ms <= updated_at && updated_at <= f.upper_ms;
        } else if constexpr (std::is_same_v<T, F::And>) {
          // The children count as steps of the caller's loop: a filter of thousands of branches
          // makes each record's judgement a long step, not a light one.
          check_interrupt(f.children.size());
          for (const F& child : f.children) {
            if (!matches(child, lookup, updated_at)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, F::Or>) {
          check_interrupt(f.children.size());
          for (const F& child : f.children) {
            if (matches(child, lookup, updated_at)) return true;
          }
          return false;
        } else {
          return !matches(f.child(), lookup, updated_at);
        }
      },
      filter.node());
}

template <typename Lookup>
bool matches(const NormalizedNodeFilter& filter, Lookup& lookup, int64_t updated_at) {
  // Chains of Not only flip the answer, so they are walked rather than recursed into.
  bool negate = false;
  const NormalizedNodeFilter* current = &filter;
  while (const auto* inner = current->get_if<NormalizedNodeFilter::Not>()) {
    negate = !negate;
    current = &inner->child();
  }
  return matches_positive(*current, lookup, updated_at) != negate;
}

}  // namespace node_filter_detail

template <typename Lookup>
bool filter_matches_lookup(const NormalizedNodeFilter& filter, Lookup&& lookup, int64_t updated_at) {
  return node_filter_detail::matches(filter, lookup, updated_at);
}

}  // namespace quarvelle
