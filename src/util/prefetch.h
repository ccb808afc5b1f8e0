// A prefetch the compiler keeps. g++ 12 drops __builtin_prefetch from some loops once they are
// inlined (the HNSW walks lost theirs, and each of their reads then waited out its miss); an asm
// statement is never dropped, so on x86-64 the instruction is written out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quarvelle {

inline constexpr size_t kCacheLineBytes = 64;

// Asks for the cache line holding p.
[[gnu::always_inline]] inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Asks for every line of the n bytes at p (none when n is 0): a small record read from a packed
// table mostly straddles two lines, and a prefetch of its first line alone leaves the second to
// miss when the record is read.
[[gnu::always_inline]] inline void prefetch_bytes(const void* p, size_t n) {
  if (n == 0) return;
  const auto first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{kCacheLineBytes - 1};
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + n - 1;
  for (uintptr_t line = first; line <= last; line += kCacheLineBytes) {
    prefetch_line(reinterpret_cast<const void*>(line));
  }
}

// visit(i) for i in [0, n) in order, ask(i + distance) made just before visit(i): each item's
// memory is asked for a fixed number of items before it is read. Asking for a whole batch before
// reading any of it overflows the few misses a core keeps in flight and the first level of cache,
// so that the first items asked for are gone again when they are read; asking a fixed distance
// ahead keeps about `distance` misses in flight and each line arriving shortly before its read.
template <typename Ask, typename Visit>
void visit_asking_ahead(size_t n, size_t distance, Ask&& ask, Visit&& visit) {
  for (size_t i = 0; i < std::min(n, distance); ++i) ask(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + distance < n) ask(i + distance);
    visit(i);
  }
}

}  // namespace quarvelle
