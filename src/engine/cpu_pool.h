// The process-wide work-stealing pool for CPU-heavy engine work (segment builds, index sidecars,
// vector graphs, some graph queries). Created on first use, shared by every open database, never
// shut down. Its worker threads are named "quarvelle-cpu-{}" (cut to the 15 bytes Linux keeps).
#pragma once

#include <cstdint>
#include <string>

#include <oneapi/tbb/task_arena.h>

namespace quarvelle {

// The arena jobs run in: `shared_cpu_pool().execute([&] { tbb::parallel_for(...); })`.
tbb::task_arena& shared_cpu_pool();

// Its worker count: the logical processors, at least 1, at most 65535.
uint32_t shared_cpu_pool_size();

// "quarvelle-cpu-{index}", cut to 15 bytes.
std::string cpu_pool_thread_name(uint64_t index);

}  // namespace quarvelle
