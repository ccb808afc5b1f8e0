// A prefetch the compiler keeps. g++ 12 dropped __builtin_prefetch from the graph walks once
// inlined there: the build asked for none of the vectors of a list's unvisited members, nor for
// the lists its link phase was about to join, and the search for neither its next lists nor
// their vectors, so each of those reads waited out its miss. An asm statement is never dropped,
// so on x86-64 the instruction is written out.
#pragma once

namespace quarvelle {

// Asks for the cache line holding p.
[[gnu::always_inline]] inline void hnsw_prefetch(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace quarvelle
