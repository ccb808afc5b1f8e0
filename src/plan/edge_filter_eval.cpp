/*
 * Decides whether one edge passes a normalised filter, in two stages that share metadata_leaf, so
 * a weight or time predicate gets the same answer in both. The metadata stage hands
 * evaluate_partially a verdict per leaf and leaves property predicates undecided; the full stage
 * recurses through eval and eval_positive, reading properties as well. The remaining functions
 * inspect the tree without an edge: they collect property keys, measure depth and look for kinds
 * of leaf. Nothing is kept between calls, and the recursive walks rely on the depth having been
 * bounded beforehand.
 */
#include "plan/edge_filter_eval.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "core/engine_error.h"
#include "core/interrupt.h"
#include "core/numeric.h"
#include "core/overloaded.h"
#include "query/filter_normalise.h"

namespace quarvelle {

namespace {

using F = NormalizedEdgeFilter;

// Both bounds are inclusive, and an absent bound leaves its side open. NaN has to be rejected
// first: each comparison with NaN is false, so it would otherwise slip past both bounds and be
// accepted.
bool weight_in(const F::WeightRange& f, float weight) {
  if (std::isnan(weight)) return false;
  if (f.lower && weight < *f.lower) return false;
  if (f.upper && weight > *f.upper) return false;
  return true;
}

// Inclusive at both ends; when lower is greater than upper no value fits.
bool within(int64_t lower, int64_t upper, int64_t v) { return lower <= v && v <= upper; }

// The verdict of a metadata predicate, or none for any other form.
template <typename Fields>
std::optional<bool> metadata_leaf(const F& filter, const Fields& e) {
  // Fields is EdgeFilterInput in the full stage and EdgeCore in the metadata stage; both must
  // offer weight, updated_at, valid_from and valid_to under these names. An engaged false means
  // the predicate failed, while nullopt means the form is not a metadata one, so callers must test
  // for presence before reading the value.
  if (const auto* f = filter.get_if<F::WeightRange>()) return weight_in(*f, e.weight);
  if (const auto* f = filter.get_if<F::UpdatedAtRange>()) {
    return within(f->lower_ms, f->upper_ms, e.updated_at);
  }
  // Validity is half-open: an edge valid from 50 to 100 matches at 50 and at 99, but not at 100.
  if (const auto* f = filter.get_if<F::ValidAt>()) {
    return e.valid_from <= f->epoch_ms && f->epoch_ms < e.valid_to;
  }
  if (const auto* f = filter.get_if<F::ValidFromRange>()) {
    return within(f->lower_ms, f->upper_ms, e.valid_from);
  }
  if (const auto* f = filter.get_if<F::ValidToRange>()) {
    return within(f->lower_ms, f->upper_ms, e.valid_to);
  }
  return std::nullopt;
}

// Gives eval_positive an lvalue to bind to when an edge has no property map, so both branches of
// its conditional yield a reference and no map is copied.
const PropertyMap& empty_props() {
  static const PropertyMap kEmpty;
  return kEmpty;
}

// Declared ahead because eval and eval_positive call each other: eval strips the negations,
// eval_positive descends into the children.
bool eval_positive(const F& filter, const EdgeFilterInput& edge);

bool eval(const F& filter, const EdgeFilterInput& edge) {
  // A chain of Not only flips the answer: walk it instead of recursing.
  bool negate = false;
  const F* current = &filter;
  // Not(Not(Not(x))) ends with current at x and negate true, so the result is the opposite of x.
  // After the loop current is not a Not, hence the Not arm of eval_positive is not reached from
  // here.
  while (const auto* inner = current->get_if<F::Not>()) {
    negate = !negate;
    current = &inner->child();
  }
  return eval_positive(*current, edge) != negate;
}

bool eval_positive(const F& filter, const EdgeFilterInput& edge) {
  if (const std::optional<bool> leaf = metadata_leaf(filter, edge)) return *leaf;
  const PropertyMap& props = edge.props != nullptr ? *edge.props : empty_props();
  return std::visit(
      Overloaded{
          [](const F::MatchAll&) { return true; },
          [](const F::MatchNone&) { return false; },
          [&](const F::PropertyEquals& f) {
            // An absent key makes the comparison false rather than unknown, so Not around it
            // accepts edges that lack the property.
            const PropValue* stored = props.find(f.key);
            return stored != nullptr && prop_values_equal(*stored, f.value);
          },
          [&](const F::PropertyIn& f) {
            const PropValue* stored = props.find(f.key);
            return stored != nullptr && prop_value_in_list(*stored, f.values, f.keys);
          },
          [&](const F::PropertyRange& f) {
            // Only Inside accepts the edge; an absent key or another verdict rejects it.
            const PropValue* stored = props.find(f.key);
            return stored != nullptr &&
                   compare_numeric_exact(*stored, f.lower, f.upper) == RangeVerdict::Inside;
          },
          [&](const F::PropertyExists& f) { return props.contains(f.key); },
          [&](const F::PropertyMissing& f) { return !props.contains(f.key); },
          // The children count as steps of the caller's loop, as in the node filter's.
          [&](const F::And& f) {
            check_interrupt(f.children.size());
            for (const F& child : f.children) {
              // The first failing child settles the answer and later ones are not evaluated. An
              // And without children is true.
              if (!eval(child, edge)) return false;
            }
            return true;
          },
          [&](const F::Or& f) {
            check_interrupt(f.children.size());
            for (const F& child : f.children) {
              // The first matching child settles the answer; an Or without children is false.
              if (eval(child, edge)) return true;
            }
            return false;
          },
          [&](const F::Not& f) { return !eval(f.child(), edge); },
          // The metadata forms were answered above.
          [](const auto&) { return false; },
      },
      filter.node());
}

}  // namespace

void edge_filter_needs(const NormalizedEdgeFilter& filter, std::vector<std::string>& keys) {
  const auto add = [&](const std::string& key) {
    // A linear search keeps the keys in first-seen order. It also covers what the caller already
    // had in the vector, so several filters can be gathered into one list without duplicates.
    for (const std::string& k : keys) {
      if (k == key) return;
    }
    keys.push_back(key);
  };
  // Forms that read no property fall to the last arm and add nothing. A new form that reads a
  // property needs its own arm here, or its key would not be reported for loading.
  std::visit(Overloaded{
                 [&](const F::PropertyEquals& f) { add(f.key); },
                 [&](const F::PropertyIn& f) { add(f.key); },
                 [&](const F::PropertyRange& f) { add(f.key); },
                 [&](const F::PropertyExists& f) { add(f.key); },
                 [&](const F::PropertyMissing& f) { add(f.key); },
                 [&](const F::And& f) {
                   for (const F& child : f.children) edge_filter_needs(child, keys);
                 },
                 [&](const F::Or& f) {
                   for (const F& child : f.children) edge_filter_needs(child, keys);
                 },
                 [&](const F::Not& f) { edge_filter_needs(f.child(), keys); },
                 [](const auto&) {},
             },
             filter.node());
}

PartialVerdict eval_edge_metadata_filter(const NormalizedEdgeFilter& filter, const EdgeCore& meta) {
  // The lambda judges single leaves and evaluate_partially combines them. For a weight range of 1
  // to 2, an edge of weight 3 yields False, whereas a property test yields Undecided whatever the
  // edge.
  return evaluate_partially(filter, [&](const F& leaf) {
    if (const std::optional<bool> decided = metadata_leaf(leaf, meta)) {
      return *decided ? PartialVerdict::True : PartialVerdict::False;
    }
    if (leaf.get_if<F::MatchAll>() != nullptr) return PartialVerdict::True;
    if (leaf.get_if<F::MatchNone>() != nullptr) return PartialVerdict::False;
    return PartialVerdict::Undecided;  // the property forms need the properties
  });
}

bool eval_edge_filter(const NormalizedEdgeFilter& filter, const EdgeFilterInput& edge) {
  return eval(filter, edge);
}

bool edge_filter_deeper_than(const NormalizedEdgeFilter& filter, size_t cap) {
  // A leaf has no children to walk, and most filters are one: no walk, no stack.
  if (!filter.get_if<F::And>() && !filter.get_if<F::Or>() && !filter.get_if<F::Not>()) return cap == 0;
  // Holds nodes still to be visited with their depth, the root being 1. The explicit stack keeps a
  // very deep tree from exhausting the call stack, which matters as this is the check that runs
  // before the recursive walks. The pointers borrow from the filter.
  absl::InlinedVector<std::pair<const F*, size_t>, 16> pending{{&filter, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    // With a cap of 1, And(a, b) passes at the root with depth 1 and then returns true at a child
    // with depth 2.
    if (depth > cap) return true;
    if (const auto* f = node->get_if<F::And>()) {
      for (const F& child : f->children) pending.emplace_back(&child, depth + 1);
    } else if (const auto* f = node->get_if<F::Or>()) {
      for (const F& child : f->children) pending.emplace_back(&child, depth + 1);
    } else if (const auto* f = node->get_if<F::Not>()) {
      pending.emplace_back(&f->child(), depth + 1);
    }
  }
  return false;
}

void check_edge_filter_depth(const NormalizedEdgeFilter& filter) {
  // Must run before any recursive walk over a tree of unknown depth; a tree of exactly
  // kMaxFilterDepth levels is accepted.
  if (edge_filter_deeper_than(filter, kMaxFilterDepth)) {
    throw EngineError::invalid_operation(
        fmt::format("edge filter nesting exceeds the maximum depth of {}", kMaxFilterDepth));
  }
}

namespace {

// Whether `leaf` holds for some leaf of the tree, seen through Not and into every child of And
// and Or.
template <typename Leaf>
bool any_leaf(const NormalizedEdgeFilter& filter, const Leaf& leaf) {
  // any_of stops at the first hit and is false for an empty child list.
  if (const auto* f = filter.get_if<F::And>()) {
    return std::any_of(f->children.begin(), f->children.end(),
                       [&](const F& child) { return any_leaf(child, leaf); });
  }
  if (const auto* f = filter.get_if<F::Or>()) {
    return std::any_of(f->children.begin(), f->children.end(),
                       [&](const F& child) { return any_leaf(child, leaf); });
  }
  if (const auto* f = filter.get_if<F::Not>()) return any_leaf(f->child(), leaf);
  // Reached only for nodes that are not And, Or or Not, so the callback does not have to handle
  // those three.
  return leaf(filter);
}

}  // namespace

bool filter_mentions_property(const NormalizedEdgeFilter& filter) {
  return any_leaf(filter, [](const F& leaf) {
    // The property forms listed here must stay in step with those in edge_filter_needs, so that a
    // filter reporting keys also counts as mentioning a property.
    return std::visit(Overloaded{
                          [](const F::PropertyEquals&) { return true; },
                          [](const F::PropertyIn&) { return true; },
                          [](const F::PropertyRange&) { return true; },
                          [](const F::PropertyExists&) { return true; },
                          [](const F::PropertyMissing&) { return true; },
                          [](const auto&) { return false; },
                      },
                      leaf.node());
  });
}

bool filter_mentions_updated_at(const NormalizedEdgeFilter& filter) {
  // Negation makes no difference: Not around an update-time range still reads the field and is
  // reported.
  return any_leaf(filter, [](const F& leaf) { return leaf.get_if<F::UpdatedAtRange>() != nullptr; });
}

}  // namespace quarvelle
