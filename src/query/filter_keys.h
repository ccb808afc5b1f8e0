// Canonical byte keys and the canonical order of normalised filters: the children of every
// And and Or, and the values of every PropertyIn, are ordered by plain byte order of their keys
// (unsigned bytes; a prefix before its extensions) and purged of repeats, so that filters that
// differ only in the order or repetition of children or values normalise to one tree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "core/msgpack.h"
#include "core/node_filter.h"
#include "core/prop_value.h"

namespace quarvelle {

// The canonical key of a normalised node filter (layout in core/node_filter.h: the variant code,
// then length-prefixed property keys, canonical value bytes, range end keys, i64 window ends and
// length-prefixed child keys). Int 1 and Float 1.0 give equal keys. Never fails on a normalised
// filter.
inline ByteBuffer node_filter_canonical_key(const NormalizedNodeFilter& filter) {
  return node_filter_key(filter);
}

// Orders by canonical key with a stable sort and keeps, of every run of equal keys, the filter
// that came first; the others are destroyed. Lists of fewer than two pass unchanged.
std::vector<NormalizedNodeFilter> sort_dedup_node_filters(std::vector<NormalizedNodeFilter> filters);

// One PropertyIn value with its canonical bytes (canonical_numeric_form).
using InValueEntry = std::pair<ByteBuffer, PropValue>;

// The canonical order of PropertyIn values: stable sort by canonical bytes, then every entry
// whose bytes equal those of the entry kept before it is dropped, so of numerically equal values
// (3, 3u, 3.0) the one given first stays.
std::vector<InValueEntry> order_in_values(std::vector<InValueEntry> entries);

// The canonical bytes and the values of ordered entries, as two parallel lists.
struct SplitInEntries {
  std::vector<ByteBuffer> canonical_values;
  std::vector<PropValue> values;
};
SplitInEntries split_in_entries(std::vector<InValueEntry> entries);

namespace filter_order {

// The shared ordering step: compute each element's key once, stable-sort by key, keep the first
// of every run of equal keys.
template <typename T, typename KeyOf>
std::vector<T> sort_dedup_by_key(std::vector<T> items, KeyOf key_of) {
  if (items.size() < 2) return items;
  std::vector<std::pair<ByteBuffer, size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    check_interrupt();
    keyed.emplace_back(key_of(items[i]), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(items.size());
  const ByteBuffer* last = nullptr;
  for (const auto& [key, index] : keyed) {
    if (last != nullptr && *last == key) continue;
    out.push_back(std::move(items[index]));
    last = &key;
  }
  return out;
}

}  // namespace filter_order

}  // namespace quarvelle
