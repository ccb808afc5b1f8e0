// Sorting of the short id, key and label lists of query requests: ascending without repeats, on
// a private copy so the request stays untouched. Lists are usually a handful of entries, for
// which an insertion sort beats a general one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quarvelle {

inline constexpr size_t kInsertionSortMaxEntries = 20;

// Sorts ascending (insertion sort up to kInsertionSortMaxEntries entries, a general sort above)
// and removes repeats in place.
template <typename T>
void sort_dedup_in_place(std::vector<T>& items) {
  if (items.size() <= kInsertionSortMaxEntries) {
    for (size_t i = 1; i < items.size(); ++i) {
      T value = std::move(items[i]);
      size_t j = i;
      for (; j > 0 && value < items[j - 1]; --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(value);
    }
  } else {
    std::sort(items.begin(), items.end());
  }
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

template <typename T>
std::vector<T> sorted_unique_copy(const std::vector<T>& items) {
  std::vector<T> out = items;
  sort_dedup_in_place(out);
  return out;
}

}  // namespace quarvelle
