/*
 * Rewrites a requested node or edge filter tree bottom-up and throws InvalidOperation where a part
 * is malformed. One class template serves both trees; a Side struct supplies the types, message
 * texts, rule switches and child ordering. normalise_tree measures the depth first, and only then
 * does run recurse: the Not, Or and And visits normalise a child before looking at it, so they
 * judge finished subtrees. And also gathers the equalities, ranges and existence tests of its
 * children per key to find sets that cannot hold together. Nothing is kept between calls, since
 * Normaliser has no fields.
 */
#include "query/filter_normalise.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/interrupt.h"
#include "core/numeric.h"
#include "query/filter_keys.h"

namespace quarvelle {

namespace {

// Stored for an absent window end, so a one-sided window still has two concrete ends: an upper end
// of 100 alone becomes [INT64_MIN, 100], the same window as a request that spells out the minimum.
constexpr int64_t kOpenLowerMs = std::numeric_limits<int64_t>::min();
constexpr int64_t kOpenUpperMs = std::numeric_limits<int64_t>::max();

// Being noreturn, it may end a branch of a function that returns a value, as in the empty-list
// case of the PropertyIn visit.
[[noreturn]] void fail(std::string message) {
  throw EngineError::invalid_operation(std::move(message));
}

// What differs between the node and the edge side: texts, two rules of the And analysis and the
// empty PropertyIn, and the ordering of children.
struct NodeSide {
  using In = NodeFilter;
  using Out = NormalizedNodeFilter;
  static constexpr std::string_view kTreeName = "node";
  static constexpr std::string_view kEqualsLabel = "property equals filter";
  static constexpr std::string_view kInLabel = "property in filter";
  static constexpr std::string_view kRangeLabel = "property range filter";
  static constexpr std::string_view kExistsLabel = "property exists filter";
  static constexpr std::string_view kMissingLabel = "property missing filter";
  static constexpr std::string_view kUpdatedAtLabel = "updated-at";
  static constexpr std::string_view kOrEmpty = "or filters must contain at least one child";
  static constexpr std::string_view kAndEmpty = "and filters must contain at least one child";
  static constexpr bool kEmptyInMatchesNothing = false;
  static constexpr bool kInImpliesExists = false;

  static std::vector<Out> order(std::vector<Out> children) {
    return sort_dedup_node_filters(std::move(children));
  }
};

// Has to offer the same member names as NodeSide, because the shared templates read them through
// Side. A constant added to one struct for shared code is needed in the other too.
struct EdgeSide {
  using In = EdgeFilter;
  using Out = NormalizedEdgeFilter;
  static constexpr std::string_view kTreeName = "edge";
  static constexpr std::string_view kEqualsLabel = "edge property equals filter";
  static constexpr std::string_view kInLabel = "edge property in filter";
  static constexpr std::string_view kRangeLabel = "edge property range filter";
  static constexpr std::string_view kExistsLabel = "edge property exists filter";
  static constexpr std::string_view kMissingLabel = "edge property missing filter";
  static constexpr std::string_view kUpdatedAtLabel = "edge updated-at";
  static constexpr std::string_view kOrEmpty = "edge or filters must contain at least one child";
  static constexpr std::string_view kAndEmpty = "edge and filters must contain at least one child";
  static constexpr bool kEmptyInMatchesNothing = true;
  static constexpr bool kInImpliesExists = true;

  static std::vector<Out> order(std::vector<Out> children) {
    return sort_dedup_edge_filters(std::move(children));
  }
};

// An explicit stack, so the check itself cannot run out of native stack on the trees it is
// there to refuse.
template <typename In>
bool deeper_than(const In& root, size_t cap) {
  // Holds pointers into the caller's tree, so nothing is copied and the tree must stay unchanged
  // during the walk. With cap 1, a lone leaf passes at depth 1, while And [leaf] queues its child
  // at depth 2 and is refused.
  std::vector<std::pair<const In*, size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    // Copied by value, not bound by reference, because pop_back destroys the entry straight after.
    const auto [filter, depth] = pending.back();
    pending.pop_back();
    if (depth > cap) return true;
    if (const auto* f = filter->template get_if<typename In::And>()) {
      for (const In& child : f->children) pending.emplace_back(&child, depth + 1);
    } else if (const auto* f = filter->template get_if<typename In::Or>()) {
      for (const In& child : f->children) pending.emplace_back(&child, depth + 1);
    } else if (const auto* f = filter->template get_if<typename In::Not>()) {
      pending.emplace_back(&f->child(), depth + 1);
    }
  }
  return false;
}

void check_key(const std::string& key, std::string_view label) {
  if (key.empty()) fail(fmt::format("{} property key must be non-empty", label));
}

// Negative, zero or positive as a lies below, at or above b. Inclusiveness is ignored, so callers
// settle ties themselves.
int compare_ends(const ValidatedRangeEnd& a, const ValidatedRangeEnd& b) {
  return compare_decompositions(a.value, b.value);
}

// A missing end leaves the range unbounded on that side, so it cannot be empty. At equal values
// one point remains, and only if both ends include it: [5, 5] is kept, [5, 5) is empty.
bool ends_meet_empty(const std::optional<ValidatedRangeEnd>& lower,
                     const std::optional<ValidatedRangeEnd>& upper) {
  if (!lower || !upper) return false;
  const int c = compare_ends(*lower, *upper);
  return c > 0 || (c == 0 && !(lower->inclusive && upper->inclusive));
}

// The tighter of two ends on one side: `prefer_greater` for lower ends.
std::optional<ValidatedRangeEnd> tighter_end(const std::optional<ValidatedRangeEnd>& a,
                                             const std::optional<ValidatedRangeEnd>& b,
                                             bool prefer_greater) {
  if (!a) return b;
  if (!b) return a;
  const int c = compare_ends(*a, *b);
  // At the same value the stricter end wins for lower and upper alike: 5 inclusive with 5
  // exclusive gives 5 exclusive.
  if (c == 0) return ValidatedRangeEnd{a->value, a->inclusive && b->inclusive};
  // For ends 3 and 7, c is negative: as lower ends (prefer_greater true) the test fails and b, 7,
  // is taken; as upper ends it succeeds and a, 3, is taken.
  return (c > 0) == prefer_greater ? a : b;
}

template <typename Side>
class Normaliser {
 public:
  using Out = typename Side::Out;
  using In = typename Side::In;

  // Recurses through the Not, Or and And visits, so native stack use grows with tree depth. Call
  // it only on a tree that has passed deeper_than, as normalise_tree does.
  Out run(const In& filter) {
    return std::visit([this](const auto& f) { return (*this)(f); }, filter.node());
  }

  // --- Property predicates ---

  Out operator()(const FilterPropertyEquals& f) {
    check_key(f.key, Side::kEqualsLabel);
    return typename Out::PropertyEquals{f.key, f.value};
  }

  Out operator()(const FilterPropertyIn& f) {
    check_key(f.key, Side::kInLabel);
    if (f.values.empty()) {
      // Decided at compile time per side. The key has been checked by now, so an empty key is
      // refused even where an empty list would fold to MatchNone.
      if constexpr (Side::kEmptyInMatchesNothing) {
        return typename Out::MatchNone{};
      } else {
        fail("property in filters must contain at least one value");
      }
    }
    if (f.values.size() == 1) return typename Out::PropertyEquals{f.key, f.values.front()};
    std::vector<InValueEntry> entries;
    entries.reserve(f.values.size());
    for (const PropValue& value : f.values) {
      // Pairs each value with its canonical bytes: the bytes decide order and repeats, while the
      // value itself is kept as requested.
      entries.emplace_back(canonical_numeric_form(value), value);
    }
    entries = order_in_values(std::move(entries));
    // Repeats can shrink a longer list to one entry: [3, 3.0] has equal canonical bytes, so the
    // first value, 3, stays and the result is an equality. Testing only the requested length would
    // miss this.
    if (entries.size() == 1) {
      return typename Out::PropertyEquals{f.key, std::move(entries.front().second)};
    }
    SplitInEntries split = split_in_entries(std::move(entries));
    return typename Out::PropertyIn{f.key, std::move(split.values),
                                    std::move(split.canonical_values)};
  }

  Out operator()(const FilterPropertyRange& f) {
    check_key(f.key, Side::kRangeLabel);
    // Throws on malformed ends, so this runs before the filter is built. Only the emptiness
    // verdict is used here; the output keeps the ends as requested, and contradictory derives the
    // comparable form again when it needs it.
    const ValidatedRangeBounds checked = validate_range_query_bounds(f.lower, f.upper, std::nullopt);
    if (checked.empty) return typename Out::MatchNone{};
    return typename Out::PropertyRange{f.key, f.lower, f.upper};
  }

  Out operator()(const FilterPropertyExists& f) {
    check_key(f.key, Side::kExistsLabel);
    return typename Out::PropertyExists{f.key};
  }

  Out operator()(const FilterPropertyMissing& f) {
    check_key(f.key, Side::kMissingLabel);
    return typename Out::PropertyMissing{f.key};
  }

  // --- Time windows and edge metadata ---

  Out operator()(const FilterUpdatedAtRange& f) {
    return window<typename Out::UpdatedAtRange>(f.lower_ms, f.upper_ms, Side::kUpdatedAtLabel);
  }

  // Edge-only leaves can sit in the shared template because a member function body of a class
  // template is instantiated only when it is used, here when the visited variant can hold that
  // leaf type.
  Out operator()(const EdgeFilter::ValidFromRange& f) {
    return window<NormalizedEdgeFilter::ValidFromRange>(f.lower_ms, f.upper_ms, "edge valid-from");
  }

  Out operator()(const EdgeFilter::ValidToRange& f) {
    return window<NormalizedEdgeFilter::ValidToRange>(f.lower_ms, f.upper_ms, "edge valid-to");
  }

  Out operator()(const EdgeFilter::ValidAt& f) { return NormalizedEdgeFilter::ValidAt{f.epoch_ms}; }

  Out operator()(const EdgeFilter::WeightRange& f) {
    constexpr std::string_view kNaN = "edge weight range bounds must not be NaN";
    if (f.lower) {
      // NaN has to be caught before the comparison below: every ordered comparison with NaN is
      // false, so lower > upper would let it through as a valid range.
      if (std::isnan(*f.lower)) fail(std::string(kNaN));
      if (f.upper) {
        if (std::isnan(*f.upper)) fail(std::string(kNaN));
        // Only a strictly inverted pair folds: lower 2 with upper 1 gives MatchNone, while 2 with
        // 2 stays a range.
        if (*f.lower > *f.upper) return NormalizedEdgeFilter::MatchNone{};
      }
    } else {
      if (!f.upper) fail("edge weight range filters require at least one bound");
      if (std::isnan(*f.upper)) fail(std::string(kNaN));
    }
    return NormalizedEdgeFilter::WeightRange{f.lower, f.upper};
  }

  // --- Boolean nodes ---

  Out operator()(const typename In::Not& f) {
    // With the child finished first, the folds below need only look at its top node. Not over an
    // inverted time window sees MatchNone and so returns MatchAll.
    Out child = run(f.child());
    if (child.template get_if<typename Out::MatchAll>()) return typename Out::MatchNone{};
    if (child.template get_if<typename Out::MatchNone>()) return typename Out::MatchAll{};
    if (const auto* g = child.template get_if<typename Out::PropertyExists>()) {
      return typename Out::PropertyMissing{g->key};
    }
    if (const auto* g = child.template get_if<typename Out::PropertyMissing>()) {
      return typename Out::PropertyExists{g->key};
    }
    // The filter under the inner Not is already normalised, so it can be returned without another
    // pass. g points into child, hence the grandchild is moved out before child is destroyed.
    if (auto* g = std::get_if<typename Out::Not>(&child.node())) {
      Out inner = std::move(g->child());
      return inner;
    }
    return typename Out::Not(std::move(child));
  }

  Out operator()(const typename In::Or& f) {
    if (f.children.empty()) fail(std::string(Side::kOrEmpty));
    std::vector<Out> collected;
    collected.reserve(f.children.size());
    for (const In& request_child : f.children) {
      check_interrupt();
      Out child = run(request_child);
      if (child.template get_if<typename Out::MatchAll>()) return typename Out::MatchAll{};
      if (child.template get_if<typename Out::MatchNone>()) continue;
      // One level of unpacking is enough, because a finished Or never has an Or as a direct child.
      // In Or [a, Or [b, Or [c, d]]] the inner part arrives as Or [b, c, d], and its three
      // children join a.
      if (auto* nested = std::get_if<typename Out::Or>(&child.node())) {
        for (Out& grandchild : nested->children) collected.push_back(std::move(grandchild));
        continue;
      }
      collected.push_back(std::move(child));
    }
    collected = Side::order(std::move(collected));
    // Reached with nothing collected only when each child folded to MatchNone. The size tests
    // follow the ordering step because dropping repeats can leave one child: Or [a, a] becomes a.
    if (collected.empty()) return typename Out::MatchNone{};
    if (collected.size() == 1) {
      Out only = std::move(collected.front());
      return only;
    }
    return typename Out::Or{std::move(collected)};
  }

  Out operator()(const typename In::And& f) {
    if (f.children.empty()) fail(std::string(Side::kAndEmpty));
    std::vector<Out> collected;
    collected.reserve(f.children.size());
    for (const In& request_child : f.children) {
      check_interrupt();
      Out child = run(request_child);
      if (child.template get_if<typename Out::MatchNone>()) return typename Out::MatchNone{};
      if (child.template get_if<typename Out::MatchAll>()) continue;
      // Splicing in the grandchildren also widens the contradiction check: in And [k = 1, And [k =
      // 2, b]] both equalities land in one list, and the whole becomes MatchNone.
      if (auto* nested = std::get_if<typename Out::And>(&child.node())) {
        for (Out& grandchild : nested->children) collected.push_back(std::move(grandchild));
        continue;
      }
      collected.push_back(std::move(child));
    }
    // Has to run before the size tests, since it may also remove children: And [k exists, k = 3]
    // is left with k = 3 alone, which is then returned without an And around it.
    if (contradictory(collected)) return typename Out::MatchNone{};
    collected = Side::order(std::move(collected));
    // Empty here means that each child folded to MatchAll. Redundant existence tests cannot empty
    // the list, because the equality that makes them redundant stays.
    if (collected.empty()) return typename Out::MatchAll{};
    if (collected.size() == 1) {
      Out only = std::move(collected.front());
      return only;
    }
    return typename Out::And{std::move(collected)};
  }

 private:
  // Window is the result type to build; lower and upper must be its first two members, in that
  // order. Equal ends are kept as a window of one instant, so only lower > upper folds to
  // MatchNone.
  template <typename Window>
  static Out window(std::optional<int64_t> lower_ms, std::optional<int64_t> upper_ms,
                    std::string_view label) {
    if (!lower_ms && !upper_ms) {
      fail(fmt::format("{} range filters require at least one bound", label));
    }
    const int64_t lower = lower_ms.value_or(kOpenLowerMs);
    const int64_t upper = upper_ms.value_or(kOpenUpperMs);
    if (lower > upper) return typename Out::MatchNone{};
    return Window{lower, upper};
  }

  // Whether the children of one And cannot all hold on one record: two different equal-to
  // values, disjoint ranges, an existence test beside a missing test, an equal-to value outside
  // a range. Existence tests implied by an equality are removed from `children` on the way; the
  // equalities and ranges themselves are kept as requested.
  static bool contradictory(std::vector<Out>& children) {
    // These hold copies of keys and values, so erasing children at the end cannot leave them
    // dangling. Their iteration order does not matter, because the loops over them only yield a
    // yes or no.
    absl::flat_hash_map<std::string, PropValue> equalities;
    NumericRangeMap ranges;
    absl::flat_hash_set<std::string> must_exist;
    absl::flat_hash_set<std::string> must_miss;
    for (const Out& child : children) {
      if (const auto* f = child.template get_if<typename Out::PropertyEquals>()) {
        if (const auto it = equalities.find(f->key); it != equalities.end()) {
          if (!prop_values_equal(it->second, f->value)) return true;
        } else {
          equalities.emplace(f->key, f->value);
        }
        // An equality or a range can only hold on a record that has the property, so both count as
        // existence tests and clash with a missing test on the same key.
        must_exist.insert(f->key);
      } else if (const auto* f = child.template get_if<typename Out::PropertyRange>()) {
        // These ends passed the same validation when the leaf was normalised. It is repeated to
        // get the decomposed values that merging compares.
        const ValidatedRangeBounds checked =
            validate_range_query_bounds(f->lower, f->upper, std::nullopt);
        // Ranges on one key are narrowed together, so three ranges can clash through their common
        // intersection. [1, 5] with [4, 9] leaves [4, 5], and a further [6, 7] is then a
        // contradiction.
        if (!merge_numeric_range(ranges, f->key, checked)) return true;
        must_exist.insert(f->key);
      } else if (const auto* f = child.template get_if<typename Out::PropertyExists>()) {
        must_exist.insert(f->key);
      } else if (const auto* f = child.template get_if<typename Out::PropertyMissing>()) {
        must_miss.insert(f->key);
      } else if constexpr (Side::kInImpliesExists) {
        // On the node side this branch is not compiled, so And [k in [1, 2], k missing] stays an
        // And there, while on the edge side it becomes MatchNone.
        if (const auto* in = child.template get_if<typename Out::PropertyIn>()) {
          must_exist.insert(in->key);
        }
      }
    }
    // Waits until all children are seen, because the two tests may come in either order.
    for (const std::string& key : must_miss) {
      if (must_exist.contains(key)) return true;
    }
    for (const auto& [key, value] : equalities) {
      if (const auto it = ranges.find(key); it != ranges.end()) {
        // Uses the final intersection: k = 7 beside [1, 5] is a contradiction. So is a text value
        // beside any range on the same key, since a value that is not numeric lies in no range.
        if (!value_in_numeric_range(value, it->second)) return true;
      }
    }
    if (!equalities.empty()) {
      std::erase_if(children, [&](const Out& child) {
        const auto* f = child.template get_if<typename Out::PropertyExists>();
        return f != nullptr && equalities.contains(f->key);
      });
    }
    return false;
  }
};

template <typename Side>
typename Side::Out normalise_tree(const typename Side::In& filter) {
  // Must come before run, whose recursion has no depth limit of its own.
  if (deeper_than(filter, kMaxFilterDepth)) {
    fail(fmt::format("{} filter nesting exceeds the maximum depth of {}", Side::kTreeName,
                     kMaxFilterDepth));
  }
  return Normaliser<Side>().run(filter);
}

}  // namespace

NormalizedNodeFilter validate_node_filter(const NodeFilter& filter) {
  return normalise_tree<NodeSide>(filter);
}

NormalizedEdgeFilter normalize_edge_filter(const EdgeFilter& filter) {
  return normalise_tree<EdgeSide>(filter);
}

bool merge_numeric_range(NumericRangeMap& ranges, const std::string& key,
                         const ValidatedRangeBounds& range) {
  // Keeps empty ranges out of the map, so each stored entry admits at least one value between its
  // ends when the next range is merged in.
  if (range.empty) return false;
  const auto it = ranges.find(key);
  if (it == ranges.end()) {
    ranges.emplace(key, range);
    return true;
  }
  ValidatedRangeBounds merged;
  merged.lower = tighter_end(it->second.lower, range.lower, /*prefer_greater=*/true);
  merged.upper = tighter_end(it->second.upper, range.upper, /*prefer_greater=*/false);
  // [1, 5] with (5, 9] merges to lower 5 exclusive and upper 5 inclusive, which is empty; with [5,
  // 9] the single point 5 survives. The entry is overwritten only after this test, so a failed
  // merge leaves the earlier range intact.
  if (ends_meet_empty(merged.lower, merged.upper)) return false;
  it->second = merged;
  return true;
}

bool value_in_numeric_range(const PropValue& value, const ValidatedRangeBounds& range) {
  const std::optional<NumericDecomposition> d = decompose_numeric(value);
  if (!d || range.empty) return false;
  if (range.lower) {
    const int c = compare_decompositions(*d, range.lower->value);
    // A value equal to an end counts only if that end is inclusive: 5 lies inside [1, 5] but
    // outside [1, 5).
    if (c < 0 || (c == 0 && !range.lower->inclusive)) return false;
  }
  if (range.upper) {
    const int c = compare_decompositions(*d, range.upper->value);
    if (c > 0 || (c == 0 && !range.upper->inclusive)) return false;
  }
  return true;
}

bool normalized_node_filter_deeper_than(const NormalizedNodeFilter& filter, size_t cap) {
  return deeper_than(filter, cap);
}

}  // namespace quarvelle
