// A stable radix sort for the large entry lists of a segment build (record ids, triples, weight
// and time index entries: a million entries per million edges) and for the id lists the memtable
// gathers from its hash tables. Keys are a few unsigned 64-bit words. One pass on the eight
// highest bits that vary splits a large list into 256 buckets small enough for the cache, and
// each bucket is then sorted least significant byte first; a byte position that holds the same
// value in every key of a bucket is skipped, so ids, labels and times that share their high bytes
// cost only the bytes that vary. Against a comparison sort this is a handful of passes instead of
// some twenty rounds of comparisons per entry.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/large_block_alloc.h"

namespace quarvelle {

// The key of a signed value whose unsigned order is its signed order.
inline uint64_t signed_order_key(int64_t v) {
  return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
}

namespace radix_detail {

inline constexpr size_t kComparisonSortMax = 64;
inline constexpr size_t kCacheSortMax = size_t{1} << 14;

template <typename KeyFn, typename T>
using KeyOf = std::invoke_result_t<KeyFn, const T&>;

// The bits in which some key differs from the first. Accumulated in locals: word by word through
// an array the compiler keeps in memory, this pass costs more than a sorting pass.
template <typename T, typename KeyFn, size_t... Words>
KeyOf<KeyFn, T> varying_bits(const T* items, size_t n, const KeyFn& key,
                             std::index_sequence<Words...>) {
  const KeyOf<KeyFn, T> first = key(items[0]);
  std::array<uint64_t, sizeof...(Words)> acc{};
  for (size_t i = 0; i < n; ++i) {
    const KeyOf<KeyFn, T> k = key(items[i]);
    ((acc[Words] |= std::get<Words>(k) ^ std::get<Words>(first)), ...);
  }
  return acc;
}

template <typename T, typename KeyFn>
KeyOf<KeyFn, T> varying_bits(const T* items, size_t n, const KeyFn& key) {
  return varying_bits(items, n, key,
                      std::make_index_sequence<std::tuple_size_v<KeyOf<KeyFn, T>>>{});
}

// One stable counting pass on the byte of key word `Word` at `shift`; the word is a constant of
// the loop, so only that field of the item is read.
template <size_t Word, typename T, typename KeyFn>
void scatter(const T* from, T* to, size_t n, unsigned shift, std::array<size_t, 256>& next,
             const KeyFn& key) {
  for (size_t i = 0; i < n; ++i) {
    to[next[(std::get<Word>(key(from[i])) >> shift) & 0xff]++] = from[i];
  }
}

template <typename T, typename KeyFn, size_t... Words>
void scatter_word(size_t word, const T* from, T* to, size_t n, unsigned shift,
                  std::array<size_t, 256>& next, const KeyFn& key, std::index_sequence<Words...>) {
  ((word == Words ? scatter<Words>(from, to, n, shift, next, key) : void()), ...);
}

// Sorts items[0, n) least significant byte first, ping-ponging with `spare` (room for n items);
// returns where the sorted items are (`items` or `spare`).
template <typename T, typename KeyFn>
T* lsd_sort(T* items, T* spare, size_t n, const KeyFn& key) {
  if (n <= kComparisonSortMax) {
    std::stable_sort(items, items + n, [&](const T& a, const T& b) { return key(a) < key(b); });
    return items;
  }
  const auto differs = varying_bits(items, n, key);
  struct Digit {
    size_t word;
    unsigned shift;
  };
  std::array<Digit, 8 * std::tuple_size_v<std::remove_cvref_t<decltype(differs)>>> digits;
  size_t digit_count = 0;
  for (size_t w = differs.size(); w-- > 0;) {
    for (unsigned byte = 0; byte < 8; ++byte) {
      if (((differs[w] >> (8 * byte)) & 0xff) != 0) digits[digit_count++] = {w, 8 * byte};
    }
  }
  std::vector<std::array<uint32_t, 256>> counts(digit_count);
  for (auto& c : counts) c.fill(0);
  for (size_t i = 0; i < n; ++i) {
    const auto k = key(items[i]);
    for (size_t d = 0; d < digit_count; ++d) {
      ++counts[d][(k[digits[d].word] >> digits[d].shift) & 0xff];
    }
  }
  T* from = items;
  T* to = spare;
  for (size_t d = 0; d < digit_count; ++d) {
    std::array<size_t, 256> next;
    size_t running = 0;
    for (size_t b = 0; b < 256; ++b) {
      next[b] = running;
      running += counts[d][b];
    }
    scatter_word(digits[d].word, from, to, n, digits[d].shift, next, key,
                 std::make_index_sequence<std::tuple_size_v<KeyOf<KeyFn, T>>>{});
    std::swap(from, to);
  }
  return from;
}

// Sorts items[0, n) in place with `spare` (room for n items). A list too large for the cache is
// split into 256 buckets by the eight bits below the highest bit that varies, and each bucket is
// sorted the same way; a list that fits is sorted byte by byte.
template <typename T, typename KeyFn>
void sort_in_place(T* items, T* spare, size_t n, const KeyFn& key) {
  // Lists built in id order are often in key order already (update times that grow with the
  // ids, one label per bucket): a look costs one pass, and stops at the first item out of order.
  if (std::is_sorted(items, items + n, [&](const T& a, const T& b) { return key(a) < key(b); })) {
    return;
  }
  if (n <= kCacheSortMax) {
    const T* sorted = lsd_sort(items, spare, n, key);
    if (sorted != items) std::memcpy(items, sorted, n * sizeof(T));
    return;
  }
  const auto differs = varying_bits(items, n, key);
  size_t word = 0;
  while (word < differs.size() && differs[word] == 0) ++word;
  if (word == differs.size()) return;  // all keys equal
  const int top = 63 - std::countl_zero(differs[word]);
  const unsigned shift = top >= 7 ? static_cast<unsigned>(top - 7) : 0;
  auto bucket = [&](const T& item) { return (key(item)[word] >> shift) & 0xff; };
  std::array<size_t, 257> start{};
  for (size_t i = 0; i < n; ++i) ++start[bucket(items[i]) + 1];
  for (size_t b = 1; b <= 256; ++b) start[b] += start[b - 1];
  std::array<size_t, 256> next;
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (size_t i = 0; i < n; ++i) spare[next[bucket(items[i])]++] = items[i];
  // Inside a bucket the split bits are equal, so the next split (or the byte passes) starts
  // below them. The bucket's slice of `items` serves as its spare room.
  for (size_t b = 0; b < 256; ++b) {
    const size_t count = start[b + 1] - start[b];
    if (count == 0) continue;
    sort_in_place(spare + start[b], items + start[b], count, key);
    std::memcpy(items + start[b], spare + start[b], count * sizeof(T));
  }
}

}  // namespace radix_detail

// Sorts `items` ascending by `key(item)`, a std::array<uint64_t, W> compared word by word from
// word 0. Items with equal keys keep their order. `T` must be trivially copyable.
template <typename T, typename KeyFn>
void radix_sort(std::span<T> items, KeyFn key) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  if (items.size() < 2) return;
  // Uninitialised room: every item is copied in before it is read. The passes walk it in order
  // (the scatter writes 256 runs, each in order), so page walks cost little and ordinary pages
  // serve: a fresh huge page would make the sort wait for 2 MiB of free contiguous memory.
  LargeBlockAllocator<T, kLargeBlockBytes, LargeBlockPages::Ordinary> allocator;
  T* spare = allocator.allocate(items.size());
  try {
    radix_detail::sort_in_place(items.data(), spare, items.size(), key);
  } catch (...) {
    allocator.deallocate(spare, items.size());
    throw;
  }
  allocator.deallocate(spare, items.size());
}

template <typename T, typename Allocator, typename KeyFn>
void radix_sort(std::vector<T, Allocator>& items, KeyFn key) {
  radix_sort(std::span<T>(items), key);
}

}  // namespace quarvelle
