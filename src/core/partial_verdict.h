#pragma once
// Three-valued evaluation of a filter tree from part of a row: the fields at hand (metadata,
// an index key) decide some leaves, and the rest stay Undecided until the full row is read.

#include <cstdint>

namespace quarvelle {

enum class PartialVerdict : uint8_t { False = 0, True = 1, Undecided = 2 };

// `Filter` is a normalised filter tree with nested And, Or and Not forms (And and Or hold
// `children`, Not its `child()`); `leaf` answers every other form. False wins an And and True
// an Or at once; otherwise an Undecided child leaves the whole Undecided. Recursion is bounded:
// normalised trees are refused above the depth cap before they get here.
template <typename Filter, typename Leaf>
PartialVerdict evaluate_partially(const Filter& filter, const Leaf& leaf) {
  using V = PartialVerdict;
  if (const auto* f = filter.template get_if<typename Filter::And>()) {
    V result = V::True;
    for (const Filter& child : f->children) {
      const V verdict = evaluate_partially(child, leaf);
      if (verdict == V::False) return V::False;
      if (verdict == V::Undecided) result = V::Undecided;
    }
    return result;
  }
  if (const auto* f = filter.template get_if<typename Filter::Or>()) {
    V result = V::False;
    for (const Filter& child : f->children) {
      const V verdict = evaluate_partially(child, leaf);
      if (verdict == V::True) return V::True;
      if (verdict == V::Undecided) result = V::Undecided;
    }
    return result;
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
