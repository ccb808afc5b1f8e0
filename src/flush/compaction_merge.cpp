/*
 * Plans a full merge from the metadata tables and then carries it out, and holds the steps both
 * merges share. The planner walks the nodes first and the edges second, because an edge's fate
 * depends on which endpoints the node walk found deleted or pruned. The resulting selections drive
 * the copying of node and edge record bytes, after which the finishing step writes the remaining
 * core components, the index files, the container and the manifest, in that order. Input positions
 * carry the age rule throughout: a smaller position is newer, and so the first holder of an id
 * wins. A page-dropping thread runs beside the full merge from before its first record is copied
 * until it returns.
 */
#include "flush/compaction_merge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <optional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/interrupt.h"
#include "segment/compaction_inputs.h"
#include "segment/edge_reads.h"
#include "segment/manifest_publish.h"
#include "segment/merged_core_writer.h"
#include "segment/packed_container.h"
#include "segment/payload_stream.h"
#include "segment/record_layout.h"
#include "segment/segment_errors.h"
#include "segment/vector_components.h"
#include "util/clock.h"
#include "core/bounds.h"
#include "util/thread.h"

namespace quarvelle {

namespace {

// Whether a deletion hides the version of `id` held by input `position`: one in the same input
// or a newer one does.
bool hidden_by_tombstone(const MergeTombstones& tombstones, uint64_t id, uint64_t position) {
  // The comparison includes equality, so an input's deletion covers its own version too. With a
  // deletion recorded at position 1, versions at positions 1 and 2 are hidden, while one at
  // position 0 is newer and stays.
  const auto it = tombstones.find(id);
  return it != tombstones.end() && it->second <= position;
}

// The records table of the kept entries, walked twice: count and (id, offset) index, then the
// record bytes copied from each kept version's input. `record_at` is the index of its record in
// the writer's records(), whose digest is worked out beside this thread while it goes on.
template <typename Walk, typename Item>
void write_merged_records(SegmentCoreWriter& core, ComponentKind kind, std::string_view writer_name,
                          const MergedEntries& entries, uint64_t count, size_t& record_at,
                          uint64_t (*id_of)(const Item&)) {
  const bool nodes = kind == ComponentKind::NodeRecords;
  const std::string_view name = nodes ? "node" : "edge";
  const MergeInputs inputs = entries.inputs();
  record_at = core.append_packed_component_deferred(
      ComponentKey::of(kind), {}, writer_name, [&](ComponentPayloadWriter& w) {
        PayloadStream s(w);
        s.u64(count);
        {
          // Both walks must yield the same entries in the same order: this one writes the offsets,
          // the second lays the bytes down back to back, and nothing here compares the two.
          Walk walk(entries);
          while (const Item* item = walk.next()) {
            record_table::put_index_entry(s.claim(record_table::kIndexEntrySize), id_of(*item),
                                          item->record_offset);
          }
        }
        Walk walk(entries);
        while (const Item* item = walk.next()) {
          const SegmentView& input = *inputs[item->input_index];
          const ByteSpan payload = component_bytes(nodes ? input.node_records : input.edge_records);
          const uint64_t start = item->source_record_offset;
          const uint32_t len = item->record_len;
          // Tested before the addition below, which could wrap. A start of 2^64 - 10 with a length
          // of 20 would sum to 10 and pass the size test.
          if (start > kMaxU64 - len) {
            throw nodes ? format_merge_node_mismatch(id_of(*item), start, len)
                        : format_merge_edge_mismatch(id_of(*item), start, len);
          }
          if (start + len > payload.size()) {
            throw EngineError::corrupt_record(
                fmt::format("{} {} data span [{}, {}) exceeds mmap length {}", name, id_of(*item),
                            start, start + len, payload.size()));
          }
          s.bytes(payload.subspan(start, len));
        }
        s.flush();
      });
}

uint64_t node_id_of(const MergedNodeEntry& e) { return e.node_id; }
uint64_t edge_id_of(const MergedEdgeEntry& e) { return e.edge_id; }

// Reads the id of row `r` of one input's metadata table, and how many rows it has.
struct IdTable {
  // The payload and the `edges` pointer borrow from the input, so a table is usable only while its
  // segment view lives.
  ByteSpan payload;
  std::optional<NodeMetadataHeader> node_header;
  const SegmentView* edges = nullptr;
  uint64_t count = 0;

  // `r` must be below `count`. For nodes that also guarantees a header to dereference, since a
  // table without one has a count of zero.
  uint64_t id_at(uint64_t r) const {
    if (edges != nullptr) return read_u64_at(payload, edge_metadata::row_at(r) + edge_metadata::kEdgeIdAt);
    return read_node_metadata_row(payload, *node_header, r).node_id;
  }
};

IdTable id_table(const SegmentView& input, bool nodes) {
  IdTable t;
  if (nodes) {
    t.payload = component_bytes(input.node_metadata);
    t.node_header = parse_node_metadata_header(t.payload);
    t.count = t.node_header ? t.node_header->row_count : 0;
  } else {
    t.payload = component_bytes(input.edge_metadata);
    // A non-null `edges` is what makes id_at read edge rows; the node branch leaves it null.
    t.edges = &input;
    t.count = edge_metadata_count(input);
  }
  return t;
}

}  // namespace

// The thread holds a raw pointer to this state, so the state has its own heap allocation and must
// outlive the thread. `lock` guards `stop`; `inputs` is set before the thread starts and not
// changed afterwards. It is a span, so the caller's array of inputs must outlive the releaser.
struct InputPageReleaser::State {
  MergeInputs inputs;
  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  EngineThread thread;
};

InputPageReleaser::InputPageReleaser(MergeInputs inputs) : state_(std::make_unique<State>()) {
  state_->inputs = inputs;
  State* st = state_.get();
  st->thread = EngineThread::spawn(
      [st] {
        // Often enough that the pages read in between stay a few megabytes; each round costs
        // one system call per mapped file.
        constexpr auto kInterval = std::chrono::milliseconds(10);
        std::unique_lock guard(st->lock);
        // The wait yields the value of `stop`: false after a quiet interval, which runs one round,
        // and true once the destructor asks for the end. The predicate is tested before sleeping,
        // so a stop set early is not missed. The lock is held during a round, so the destructor
        // waits for that round to finish.
        while (!st->wake.wait_for(guard, kInterval, [st] { return st->stop; })) {
          release_input_pages(st->inputs);
        }
      },
      "quarvelle-pages");
}

InputPageReleaser::~InputPageReleaser() {
  {
    // Setting the flag under the lock keeps the change from falling between the thread's test of
    // `stop` and its sleep, where the notification would be lost.
    std::lock_guard guard(state_->lock);
    state_->stop = true;
  }
  state_->wake.notify_all();
  // The join must come before the state is freed. The release after it drops pages read since the
  // thread's last round.
  state_->thread.join();
  release_input_pages(state_->inputs);
}

MergeTombstoneSets collect_merge_tombstones(MergeInputs inputs) {
  MergeTombstoneSets out;
  // Inputs newest first: the first position recorded for an id is its newest deletion.
  for (uint64_t i = 0; i < inputs.size(); ++i) {
    // The smallest position is enough, as it hides whatever a larger one would: an id deleted at
    // positions 1 and 3 is stored with 1, which covers versions at 1, 2, 3 and beyond.
    for (const auto& [id, value] : inputs[i]->node_tombstones) out.nodes.try_emplace(id, i);
    for (const auto& [id, value] : inputs[i]->edge_tombstones) out.edges.try_emplace(id, i);
  }
  return out;
}

bool prune_policy_matches(const ResolvedPrunePolicy& policy, const NodeLabelSet& labels,
                          int64_t updated_at, float weight, int64_t now_ms) {
  const PruneCutoff cutoff = prune_cutoff_of(policy, now_ms);
  return is_pruned(std::span(&cutoff, 1), labels, updated_at, weight);
}

void merge_metadata_ids(MergeInputs inputs, bool nodes,
                        const std::function<void(uint64_t, std::span<const uint16_t>)>& visit) {
  // Holder positions are stored as 16-bit values, so a larger input count would make the cast
  // below wrap and name the wrong input.
  if (inputs.size() > std::numeric_limits<uint16_t>::max()) {
    throw EngineError::invalid_operation(
        fmt::format("a merge takes at most {} inputs, not {}",
                    std::numeric_limits<uint16_t>::max(), inputs.size()));
  }
  const std::string_view kind = nodes ? "node" : "edge";
  std::vector<IdTable> tables;
  tables.reserve(inputs.size());
  std::vector<uint64_t> rows(inputs.size(), 0);
  std::vector<uint64_t> heads(inputs.size(), 0);
  for (const auto& input : inputs) tables.push_back(id_table(*input, nodes));
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An input without rows keeps a head of 0, which is not mistaken for an id because the scan
    // skips exhausted inputs before looking at their heads.
    if (tables[i].count > 0) heads[i] = tables[i].id_at(0);
  }
  std::vector<uint16_t> holders;
  holders.reserve(inputs.size());
  uint64_t step = 0;
  for (;;) {
    // The mask lets an interrupt in on every 1024th step; the inner loop shares the counter, so a
    // long run held by one input can be interrupted as well.
    if ((++step & 1023) == 0) check_interrupt();
    // A scan for the least head, and the least of the other inputs' heads: while one input
    // holds the least id alone, its ids below the others' go by without another scan (a bulk
    // load's segments hold one range of ids each, a merge of dozens of them one run per input).
    holders.clear();
    uint64_t least = 0;
    uint64_t others = std::numeric_limits<uint64_t>::max();
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (rows[i] >= tables[i].count) continue;
      if (holders.empty() || heads[i] < least) {
        // The former least becomes the bound for the others without a min, since it is already
        // below each head set aside earlier. Heads 5, 3, 3, 9 end with least 3, holders 1 and 2,
        // and others 5.
        if (!holders.empty()) others = least;
        holders.clear();
        least = heads[i];
      } else if (heads[i] > least) {
        others = std::min(others, heads[i]);
      }
      // Positions are pushed in scan order, so holders[0] is the newest input with the id; the
      // planner relies on this.
      if (heads[i] == least) holders.push_back(static_cast<uint16_t>(i));
    }
    if (holders.empty()) return;
    for (;;) {
      visit(least, holders);
      bool alone = holders.size() == 1;
      for (const uint16_t i : holders) {
        // An exhausted holder clears `alone`, because its stale head must not be used to continue
        // the run.
        if (++rows[i] >= tables[i].count) {
          alone = false;
          continue;
        }
        const uint64_t next = tables[i].id_at(rows[i]);
        // Equality is refused too: a repeated id within one input would otherwise be visited
        // twice.
        if (next <= least) {
          corrupt(fmt::format("segment {} {} metadata rows out of id order at row {}: {} after {}",
                              inputs[i]->segment_id, kind, rows[i], next, least));
        }
        heads[i] = next;
      }
      // The run goes on only while the single holder's next id is strictly below the others. With
      // ids 1, 2, 3, 10 against a lone 7, ids 1 to 3 pass after one scan and 10 ends the run. An
      // equal head must also end it, so that the new scan gathers both holders.
      if (!alone || heads[holders[0]] >= others) break;
      least = heads[holders[0]];
      if ((++step & 1023) == 0) check_interrupt();
    }
  }
}

CompactionMergePlan plan_compaction_merge(MergeInputs inputs,
                                          std::span<const ResolvedPrunePolicy> prune_policies,
                                          const MergeTombstones& node_tombstones,
                                          const MergeTombstones& edge_tombstones, int64_t now_ms) {
  CompactionMergePlan plan;
  std::vector<PruneCutoff> cutoffs;
  for (const ResolvedPrunePolicy& p : prune_policies) cutoffs.push_back(prune_cutoff_of(p, now_ms));
  plan.nodes.dropped.resize(inputs.size());
  plan.edges.dropped.resize(inputs.size());

  // Deleted endpoints: a tombstone hid their newest version or no input holds one. The set starts
  // with every deleted id and loses those that keep (or lose to a prune policy) a version.
  absl::flat_hash_set<uint64_t> deleted_nodes;
  deleted_nodes.reserve(node_tombstones.size());
  for (const auto& [id, position] : node_tombstones) deleted_nodes.insert(id);

  std::vector<std::optional<NodeMetadataHeader>> node_headers(inputs.size());
  // Counts the rows met so far in each input. Rows arrive in table order, so after the increment
  // the current row is the count less one. Each holder must be counted, losers included, or later
  // reads would hit the wrong row.
  std::vector<uint64_t> node_rows(inputs.size(), 0);
  for (size_t i = 0; i < inputs.size(); ++i) {
    node_headers[i] = parse_node_metadata_header(component_bytes(inputs[i]->node_metadata));
  }
  merge_metadata_ids(inputs, true, [&](uint64_t id, std::span<const uint16_t> holders) {
    // The newest input holding the id decides it; older versions never come back.
    const uint16_t winner = holders[0];
    for (const uint16_t i : holders) ++node_rows[i];
    // Older versions are dropped before the winner is judged, so deleting or pruning the winner
    // does not bring one of them back.
    for (const uint16_t older : holders.subspan(1)) plan.nodes.dropped[older].insert(id);
    // Deletion is tested before the prune policies, so a deleted node is not reported as pruned
    // and stays in `deleted_nodes` for the edge walk.
    if (hidden_by_tombstone(node_tombstones, id, winner)) {
      plan.nodes.dropped[winner].insert(id);
      return;
    }
    if (!cutoffs.empty()) {
      const NodeMetadataRow row = read_node_metadata_row(
          component_bytes(inputs[winner]->node_metadata), *node_headers[winner],
          node_rows[winner] - 1);
      if (is_pruned(cutoffs, row.labels, row.updated_at, row.weight)) {
        plan.pruned_node_ids.insert(id);
        plan.nodes.dropped[winner].insert(id);
        // A node deleted at position 2 and written again at position 0 can still be pruned. Taking
        // it out of the deleted set makes its edges count as auto-pruned rather than as lost to a
        // deletion.
        deleted_nodes.erase(id);
        return;
      }
    }
    plan.nodes.sources.push_back(winner);
    if (!deleted_nodes.empty()) deleted_nodes.erase(id);
  });

  std::vector<uint64_t> edge_rows(inputs.size(), 0);
  merge_metadata_ids(inputs, false, [&](uint64_t id, std::span<const uint16_t> holders) {
    const uint16_t winner = holders[0];
    for (const uint16_t i : holders) ++edge_rows[i];
    for (const uint16_t older : holders.subspan(1)) plan.edges.dropped[older].insert(id);
    const auto drop = [&] { plan.edges.dropped[winner].insert(id); };
    if (hidden_by_tombstone(edge_tombstones, id, winner)) return drop();
    // With no endpoint gone, the edge's row need not be read at all.
    if (deleted_nodes.empty() && plan.pruned_node_ids.empty()) {
      plan.edges.sources.push_back(winner);
      return;
    }
    const EdgeMetadataRow row = read_edge_metadata_row(*inputs[winner], edge_rows[winner] - 1);
    // Deleted endpoints come first, so an edge with one deleted and one pruned end is dropped
    // without being counted. An endpoint in neither set does not drop the edge, even if no input
    // holds that node.
    if (deleted_nodes.contains(row.from) || deleted_nodes.contains(row.to)) return drop();
    if (plan.pruned_node_ids.contains(row.from) || plan.pruned_node_ids.contains(row.to)) {
      ++plan.edges_auto_pruned;
      return drop();
    }
    plan.edges.sources.push_back(winner);
  });
  for (auto* selection : {&plan.nodes, &plan.edges}) {
    // After this an empty `dropped` means that nothing is dropped, so code reading it must not
    // assume one set per input.
    if (selection->drops_nothing()) selection->dropped.clear();
  }
  return plan;
}

CompactionMergePlan plan_compaction_merge(MergeInputs inputs,
                                          std::span<const ResolvedPrunePolicy> prune_policies,
                                          const MergeTombstones& node_tombstones,
                                          const MergeTombstones& edge_tombstones) {
  return plan_compaction_merge(inputs, prune_policies, node_tombstones, edge_tombstones,
                               current_unix_ms());
}

MergedSegmentSummary finish_merged_segment(
    const std::filesystem::path& out_dir, uint64_t output_segment_id, SegmentCoreWriter core,
    const MergedEntries& entries, size_t node_records_at, size_t edge_records_at,
    const std::optional<DenseVectorConfig>& dense_vector_config,
    bool no_prune_policies, std::span<const SecondaryIndexDeclaration> index_declarations,
    const MergedSidecarWriter& write_merged_sidecars, MergedSidecarAhead* ahead) {
  // This must precede the index stage, which receives its result through `core_output`.
  MergedCoreOutput core_output =
      write_merged_core_components(output_segment_id, core, entries, node_records_at, edge_records_at);

  MergedSidecarInput sidecar_input;
  sidecar_input.segment_id = output_segment_id;
  sidecar_input.out_dir = out_dir;
  // The stage's input mostly holds pointers to this call's locals and parameters, so it must not
  // be kept beyond the call.
  sidecar_input.core = &core;
  sidecar_input.inputs = entries.inputs();
  sidecar_input.entries = &entries;
  sidecar_input.dense_vector_config = &dense_vector_config;
  sidecar_input.core_output = &core_output;
  sidecar_input.no_prune_policies = no_prune_policies;
  sidecar_input.declarations = index_declarations;
  sidecar_input.ahead = ahead;
  MergedSidecarOutput sidecars = write_merged_sidecars(sidecar_input);

  std::vector<ComponentRecord> records = std::move(sidecars.records);
  // The sidecar files are complete: their device writes go beside the container's last writes
  // and its sync, ahead of their own syncs before the manifest.
  start_external_component_writeback(out_dir, records);
  // The writer is moved away here, so whatever reads `core` has to be finished by now. The
  // container's records follow the index stage's in the list given to the manifest.
  for (auto& r : write_packed_segment_container(std::move(core))) records.push_back(std::move(r));
  const SegmentManifestSummary manifest = build_segment_component_manifest(
      out_dir, output_segment_id, entries.node_count(), entries.edge_count(), std::move(records),
      ComponentManifestBuildKind::Compaction);

  MergedSegmentSummary out;
  out.segment_data_id = manifest.segment_data_id;
  out.segment_id = manifest.segment_id;
  out.node_count = manifest.node_count;
  out.edge_count = manifest.edge_count;
  out.segment_format_version = manifest.segment_format_version;
  // Index failures reported by the stage travel in the summary and do not fail the merge here;
  // errors it throws do.
  out.equality_index_failures = std::move(sidecars.equality_index_failures);
  out.range_index_failures = std::move(sidecars.range_index_failures);
  return out;
}

MergedSegmentSummary merge_segments_compaction(
    const std::filesystem::path& out_dir, uint64_t output_segment_id, MergeInputs inputs,
    const CompactionMergePlan& plan, const std::optional<DenseVectorConfig>& dense_vector_config,
    bool no_prune_policies, std::span<const SecondaryIndexDeclaration> index_declarations,
    const MergedSidecarWriter& write_merged_sidecars) {
  std::error_code ec;
  // An existing directory is not an error, so a merge can write into one prepared by the caller.
  std::filesystem::create_directories(out_dir, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());

  // Declared before the entries and the writer, so it is destroyed after them and its final
  // release follows their last use of the inputs.
  const InputPageReleaser releaser(inputs);
  const MergedEntries entries = MergedEntries::of_selections(inputs, plan.nodes, plan.edges);
  // Declared after the entries it reads, so that it ends before them.
  const std::unique_ptr<MergedSidecarAhead> ahead = write_merged_sidecars.start(entries);
  SegmentCoreWriter core = open_segment_core_writer(out_dir, output_segment_id);
  size_t node_records_at = 0;
  write_merged_records<MergedEntries::NodeWalk>(core, ComponentKind::NodeRecords, "flush.nodes",
                                                entries, entries.node_count(), node_records_at,
                                                &node_id_of);
  size_t edge_records_at = 0;
  write_merged_records<MergedEntries::EdgeWalk>(core, ComponentKind::EdgeRecords, "flush.edges",
                                                entries, entries.edge_count(), edge_records_at,
                                                &edge_id_of);

  return finish_merged_segment(out_dir, output_segment_id, std::move(core), entries, node_records_at,
                               edge_records_at, dense_vector_config, no_prune_policies,
                               index_declarations, write_merged_sidecars, ahead.get());
}

bool requires_full_merge(MergeInputs inputs, bool has_tombstones, bool has_prune_policies) {
  if (has_tombstones || has_prune_policies) return true;
  const auto overlapping = [&](auto read_next) {
    std::vector<MergeIdSpan> spans;
    MergeInputCursor cursor{inputs, 0};
    while (const std::optional<MergeIdSpan> span = read_next(cursor)) spans.push_back(*span);
    // Once sorted by first id, comparing neighbours is enough: if each span ends before the next
    // begins, no two spans further apart can meet.
    std::sort(spans.begin(), spans.end(),
              [](const MergeIdSpan& a, const MergeIdSpan& b) { return a.first_id < b.first_id; });
    for (size_t i = 1; i < spans.size(); ++i) {
      // Both ends are inclusive: spans 1 to 5 and 5 to 9 overlap, 1 to 4 and 5 to 9 do not. Ranges
      // are compared, not ids, so interleaved inputs need the full merge even when they share no
      // id.
      if (spans[i - 1].last_id >= spans[i].first_id) return true;
    }
    return false;
  };
  // Node and edge ids are compared separately, so a node and an edge with the same number do not
  // clash. Edge spans are read only when the node spans are disjoint.
  return overlapping(read_merge_node_entries) || overlapping(read_merge_edge_entries);
}

}  // namespace quarvelle
