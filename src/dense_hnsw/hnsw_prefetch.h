// The graph walks' prefetch: util's prefetch_line, which the compiler keeps (g++ 12 dropped
// __builtin_prefetch from the walks once inlined, and each of their reads then waited out its miss).
#pragma once

#include "util/prefetch.h"

namespace quarvelle {

// Asks for the cache line holding p.
[[gnu::always_inline]] inline void hnsw_prefetch(const void* p) { prefetch_line(p); }

}  // namespace quarvelle
