#pragma once
// Three-valued evaluation of a filter tree from part of a row: the fields at hand (metadata,
// an index key) decide some leaves, and the rest stay Undecided until the full row is read.

#include <cstdint>
#include <vector>

namespace quarvelle {

enum class PartialVerdict : uint8_t { False = 0, True = 1, Undecided = 2 };

// `Filter` is a normalised filter tree with nested And, Or and Not forms (And and Or hold
// `children`, Not its `child()`); `leaf` answers every other form. False wins an And and True
// an Or at once; otherwise an Undecided child leaves the whole Undecided. Recursion is bounded:
// normalised trees are refused above the depth cap before they get here.
template <typename Filter, typename Leaf>
PartialVerdict evaluate_partially(const Filter& filter, const Leaf& leaf);

namespace partial_verdict_detail {

// `decisive` is the verdict one child settles the whole with (False for And, True for Or).
template <typename Filter, typename Leaf>
PartialVerdict combine(const std::vector<Filter>& children, PartialVerdict decisive,
                       const Leaf& leaf) {
  bool undecided = false;
  for (const Filter& child : children) {
    const PartialVerdict verdict = evaluate_partially(child, leaf);
    if (verdict == decisive) return decisive;
    undecided = undecided || verdict == PartialVerdict::Undecided;
  }
  if (undecided) return PartialVerdict::Undecided;
  return decisive == PartialVerdict::False ? PartialVerdict::True : PartialVerdict::False;
}

}  // namespace partial_verdict_detail

template <typename Filter, typename Leaf>
PartialVerdict evaluate_partially(const Filter& filter, const Leaf& leaf) {
  using V = PartialVerdict;
  if (const auto* f = filter.template get_if<typename Filter::And>()) {
    return partial_verdict_detail::combine(f->children, V::False, leaf);
  }
  if (const auto* f = filter.template get_if<typename Filter::Or>()) {
    return partial_verdict_detail::combine(f->children, V::True, leaf);
  }
  if (const auto* f = filter.template get_if<typename Filter::Not>()) {
    switch (evaluate_partially(f->child(), leaf)) {
      case V::True: return V::False;
      case V::False: return V::True;
      case V::Undecided: break;
    }
    return V::Undecided;
  }
  return leaf(filter);
}

}  // namespace quarvelle
