// The graph walks' prefetches: util's prefetch_line, and one into the second-level cache, both
// written as instructions the compiler keeps (g++ 12 dropped __builtin_prefetch from the walks
// once inlined, and each of their reads then waited out its miss).
#pragma once

#include "util/prefetch.h"

namespace quarvelle {

// Asks for the cache line holding p.
[[gnu::always_inline]] inline void hnsw_prefetch(const void* p) { prefetch_line(p); }

// Asks for the cache line holding p into the core's second-level cache, not the first. The build's
// walks ask for every vector they will score a step later, four lines each and tens of vectors
// at a time: asked into the first level, the requests wait for its few miss slots and the walk
// waits with them, where the second level keeps more misses in flight and its lines reach the
// kernels a few cycles later (measured: the one-thread build of 100,000 points took about 7%
// less time).
[[gnu::always_inline]] inline void hnsw_prefetch_to_l2(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht1 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 0, 2);
#endif
}

}  // namespace quarvelle
