/*
 * Orders filters and PropertyIn values by canonical bytes and drops repeats, then splits the value
 * entries into parallel lists.
 */
#include "query/filter_keys.h"

namespace quarvelle {

std::vector<NormalizedNodeFilter> sort_dedup_node_filters(std::vector<NormalizedNodeFilter> filters) {
  return filter_order::sort_dedup_by_key(std::move(filters), [](const NormalizedNodeFilter& f) {
    return node_filter_canonical_key(f);
  });
}

std::vector<InValueEntry> order_in_values(std::vector<InValueEntry> entries) {
  if (entries.size() < 2) return entries;
  // Stability makes the first of several equal entries in the incoming order the one kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const InValueEntry& a, const InValueEntry& b) { return a.first < b.first; });
  size_t kept = 1;
  for (size_t i = 1; i < entries.size(); ++i) {
    // Compares with the last kept entry. For keys a, a, b the second a is skipped and b moves into
    // slot 1, leaving two.
    if (entries[i].first == entries[kept - 1].first) continue;
    if (i != kept) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return entries;
}

// Equal positions in both lists belong together; the incoming order is preserved, not established.
SplitInEntries split_in_entries(std::vector<InValueEntry> entries) {
  SplitInEntries out;
  out.canonical_values.reserve(entries.size());
  out.values.reserve(entries.size());
  for (auto& [bytes, value] : entries) {
    out.canonical_values.push_back(std::move(bytes));
    out.values.push_back(std::move(value));
  }
  return out;
}

}  // namespace quarvelle
