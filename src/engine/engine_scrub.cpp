/*
 * Merges live engine state into a manifest copy, then scrubs from that copy and a directory alone.
 */
#include "engine/engine_scrub.h"

#include <algorithm>

#include "engine/cpu_pool.h"
#include "engine/label_registry.h"
#include "scrub/scrub.h"

namespace quarvelle {

ManifestState scrub_manifest_snapshot(const Engine& engine) {
  ManifestState m = engine.manifest;
  // Takes the larger value, so a counter never moves back: manifest 10 and live 15 give 15.
  m.next_node_id = std::max(m.next_node_id, engine.counters->next_node_id.load());
  m.next_edge_id = std::max(m.next_edge_id, engine.counters->next_edge_id.load());
  m.next_engine_seq = std::max(m.next_engine_seq, engine.counters->seq_high_water.load());
  m.secondary_indexes = snapshot_index_declarations(engine);
  fill_manifest_label_tokens(m, *engine.labels);
  return m;
}

ScrubReport scrub_engine_segments(const std::filesystem::path& dir, const ManifestState& snapshot) {
  ScrubReport report;
  // Blocks until the lambda finishes, so the captured local is filled before the return.
  shared_cpu_pool().execute([&] {
    report = scrub_database(snapshot, [&](uint64_t id) { return segment_dir_path(dir, id); });
  });
  return report;
}

}  // namespace quarvelle
