#include "flush/compaction_merge.h"

#include <algorithm>
#include <chrono>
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
#include "segment/vector_components.h"
#include "util/clock.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

// Whether a deletion hides the version of `id` held by input `position`: one in the same input
// or a newer one does.
bool hidden_by_tombstone(const MergeTombstones& tombstones, uint64_t id, uint64_t position) {
  const auto it = tombstones.find(id);
  return it != tombstones.end() && it->second <= position;
}

// Copies each item's record bytes, in order, from its input's records payload. `kind` is "node"
// or "edge" for the messages.
template <typename Item, typename PayloadOf>
void copy_record_bytes(PayloadStream<ComponentPayloadWriter>& s, MergeInputs inputs,
                       std::span<const Item> items, std::string_view kind, PayloadOf payload_of) {
  for (const Item& item : items) {
    check_interrupt();
    const ByteSpan payload = payload_of(*inputs[item.input_index]);
    const uint64_t start = item.source_record_offset;
    const uint32_t len = item.record_len;
    if (start > kMaxU64 - len) {
      throw kind == "node" ? format_merge_node_mismatch(item.id(), start, len)
                           : format_merge_edge_mismatch(item.id(), start, len);
    }
    if (start + len > payload.size()) {
      throw EngineError::corrupt_record(fmt::format("{} {} data span [{}, {}) exceeds mmap length {}",
                                                    kind, item.id(), start, start + len,
                                                    payload.size()));
    }
    s.bytes(payload.subspan(start, len));
  }
}

// A winner flattened for the records table: what it is, where its record is and where it goes.
struct FlatRecord {
  uint64_t record_id = 0;
  uint64_t input_index = 0;
  uint64_t source_record_offset = 0;
  uint32_t record_len = 0;
  uint64_t id() const { return record_id; }
};

// The records table of the flattened winners: count, (id, offset) index, record bytes. Returns
// the new offset of each record; `record_at` is the index of its record in the writer's
// records(), whose digest is worked out beside this thread while it goes on.
std::vector<uint64_t> write_merged_records(SegmentCoreWriter& core, ComponentKind kind,
                                           std::string_view writer_name, MergeInputs inputs,
                                           std::span<const FlatRecord> records,
                                           size_t& record_at) {
  std::vector<uint64_t> offsets;
  offsets.reserve(records.size());
  const bool nodes = kind == ComponentKind::NodeRecords;
  record_at = core.append_packed_component_deferred(
      ComponentKey::of(kind), {}, writer_name, [&](ComponentPayloadWriter& w) {
        offsets.clear();
        PayloadStream s(w);
        const uint64_t n = records.size();
        s.u64(n);
        uint64_t offset = record_table::records_at(n);
        for (const FlatRecord& r : records) {
          record_table::put_index_entry(s.claim(record_table::kIndexEntrySize), r.record_id, offset);
          offsets.push_back(offset);
          offset += r.record_len;
        }
        copy_record_bytes(s, inputs, records, nodes ? "node" : "edge",
                          [&](const SegmentView& input) {
                            return component_bytes(nodes ? input.node_records : input.edge_records);
                          });
        s.flush();
      });
  return offsets;
}

}  // namespace

MergeTombstoneSets collect_merge_tombstones(MergeInputs inputs) {
  MergeTombstoneSets out;
  // Inputs newest first: the first position recorded for an id is its newest deletion.
  for (uint64_t i = 0; i < inputs.size(); ++i) {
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

void read_merge_vector_refs(const SegmentView& input, uint64_t row, uint8_t& flags,
                            uint64_t& dense_offset, uint32_t& dense_len, uint64_t& sparse_offset,
                            uint32_t& sparse_len) {
  flags = 0;
  dense_offset = sparse_offset = 0;
  dense_len = sparse_len = 0;
  const ByteSpan vectors = component_bytes(input.node_vector_metadata);
  if (vectors.empty()) return;
  const NodeVectorSlice slice = node_vector_metadata_slice(vectors, row);
  if ((slice.flags & kNodeVectorDenseFlag) != 0) {
    flags |= kNodeVectorDenseFlag;
    dense_offset = slice.dense_offset;
    dense_len = slice.dense_len;
  }
  if ((slice.flags & kNodeVectorSparseFlag) != 0) {
    flags |= kNodeVectorSparseFlag;
    sparse_offset = slice.sparse_offset;
    sparse_len = slice.sparse_len;
  }
}

CompactionMergePlan plan_compaction_merge(MergeInputs inputs,
                                          std::span<const ResolvedPrunePolicy> prune_policies,
                                          const MergeTombstones& node_tombstones,
                                          const MergeTombstones& edge_tombstones, int64_t now_ms) {
  CompactionMergePlan plan;
  std::vector<PruneCutoff> cutoffs;
  for (const ResolvedPrunePolicy& p : prune_policies) cutoffs.push_back(prune_cutoff_of(p, now_ms));
  absl::flat_hash_set<uint64_t> seen;
  for (uint64_t i = 0; i < inputs.size(); ++i) {
    const SegmentView& input = *inputs[i];
    const ByteSpan payload = component_bytes(input.node_metadata);
    const std::optional<NodeMetadataHeader> header = parse_node_metadata_header(payload);
    const uint64_t count = header ? header->row_count : 0;
    for (uint64_t r = 0; r < count; ++r) {
      check_interrupt();
      NodeWinner winner;
      winner.input_index = i;
      winner.row = read_node_metadata_row(payload, *header, r);
      read_merge_vector_refs(input, r, winner.vector_flags, winner.dense_offset, winner.dense_len,
                             winner.sparse_offset, winner.sparse_len);
      const uint64_t id = winner.row.node_id;
      // The newest input holding the id decides it; older versions never come back.
      if (!seen.insert(id).second) continue;
      if (hidden_by_tombstone(node_tombstones, id, i)) continue;
      if (is_pruned(cutoffs, winner.row.labels, winner.row.updated_at, winner.row.weight)) {
        plan.pruned_node_ids.insert(id);
        continue;
      }
      plan.node_winners.emplace(id, std::move(winner));
    }
  }

  // An endpoint is deleted when a tombstone hid its newest version or no input holds one; an
  // endpoint merely absent from every input keeps its edges, as the write path accepts them.
  const auto deleted = [&](uint64_t node) {
    return node_tombstones.contains(node) && !plan.node_winners.contains(node) &&
           !plan.pruned_node_ids.contains(node);
  };
  seen.clear();
  for (uint64_t i = 0; i < inputs.size(); ++i) {
    const SegmentView& input = *inputs[i];
    const uint64_t count = edge_metadata_count(input);
    for (uint64_t r = 0; r < count; ++r) {
      check_interrupt();
      EdgeWinner winner{i, read_edge_metadata_row(input, r)};
      const EdgeMetadataRow& row = winner.row;
      if (!seen.insert(row.edge_id).second) continue;
      if (hidden_by_tombstone(edge_tombstones, row.edge_id, i)) continue;
      if (deleted(row.from) || deleted(row.to)) continue;
      if (plan.pruned_node_ids.contains(row.from) || plan.pruned_node_ids.contains(row.to)) {
        ++plan.edges_auto_pruned;
        continue;
      }
      plan.edge_winners.emplace(row.edge_id, std::move(winner));
    }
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
    MergeInputs inputs, const ComponentRecord& node_records, const ComponentRecord& edge_records,
    std::span<const MergedNodeEntry> nodes, std::span<const MergedEdgeEntry> edges,
    const std::optional<DenseVectorConfig>& dense_vector_config, bool no_prune_policies,
    std::span<const SecondaryIndexDeclaration> index_declarations,
    const MergedSidecarWriter& write_merged_sidecars) {
  MergedCoreOutput core_output = write_merged_core_components(
      output_segment_id, core, inputs, node_records, edge_records, nodes, edges);

  MergedSidecarInput sidecar_input;
  sidecar_input.segment_id = output_segment_id;
  sidecar_input.out_dir = out_dir;
  sidecar_input.core = &core;
  sidecar_input.inputs = inputs;
  sidecar_input.nodes = nodes;
  sidecar_input.edges = edges;
  sidecar_input.dense_vector_config = &dense_vector_config;
  sidecar_input.core_output = &core_output;
  sidecar_input.no_prune_policies = no_prune_policies;
  sidecar_input.declarations = index_declarations;
  MergedSidecarOutput sidecars = write_merged_sidecars(sidecar_input);

  std::vector<ComponentRecord> records = std::move(sidecars.records);
  for (auto& r : write_packed_segment_container(std::move(core))) records.push_back(std::move(r));
  const SegmentManifestSummary manifest = build_segment_component_manifest(
      out_dir, output_segment_id, nodes.size(), edges.size(), std::move(records),
      ComponentManifestBuildKind::Compaction);

  MergedSegmentSummary out;
  out.segment_data_id = manifest.segment_data_id;
  out.segment_id = manifest.segment_id;
  out.node_count = manifest.node_count;
  out.edge_count = manifest.edge_count;
  out.segment_format_version = manifest.segment_format_version;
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
  std::filesystem::create_directories(out_dir, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());

  std::vector<FlatRecord> node_list;
  node_list.reserve(plan.node_winners.size());
  for (const auto& [id, w] : plan.node_winners) {
    node_list.push_back({id, w.input_index, w.row.data_offset, w.row.data_len});
  }
  std::vector<FlatRecord> edge_list;
  edge_list.reserve(plan.edge_winners.size());
  for (const auto& [id, w] : plan.edge_winners) {
    edge_list.push_back({id, w.input_index, w.row.record_offset, w.row.record_len});
  }

  SegmentCoreWriter core = open_segment_core_writer(out_dir, output_segment_id);
  size_t node_records_at = 0;
  const std::vector<uint64_t> node_offsets = write_merged_records(
      core, ComponentKind::NodeRecords, "flush.nodes", inputs, node_list, node_records_at);
  size_t edge_records_at = 0;
  const std::vector<uint64_t> edge_offsets = write_merged_records(
      core, ComponentKind::EdgeRecords, "flush.edges", inputs, edge_list, edge_records_at);

  std::vector<MergedNodeEntry> nodes;
  nodes.reserve(node_list.size());
  size_t k = 0;
  for (const auto& [id, w] : plan.node_winners) {
    nodes.push_back({id, node_offsets[k++], w.row.data_len, w.input_index, w.row.data_offset,
                     w.row.updated_at, w.row.weight, w.row.key_len, w.row.write_seq, w.row.labels,
                     w.dense_offset, w.dense_len, w.sparse_offset, w.sparse_len, w.vector_flags});
  }
  std::vector<MergedEdgeEntry> edges;
  edges.reserve(edge_list.size());
  k = 0;
  for (const auto& [id, w] : plan.edge_winners) {
    const EdgeMetadataRow& r = w.row;
    edges.push_back({id, edge_offsets[k++], r.record_len, w.input_index, r.record_offset, r.from,
                     r.to, r.label_id, r.updated_at, r.weight, r.valid_from, r.valid_to,
                     r.write_seq});
  }

  const ComponentRecord node_records = core.records()[node_records_at];
  const ComponentRecord edge_records = core.records()[edge_records_at];
  return finish_merged_segment(out_dir, output_segment_id, std::move(core), inputs, node_records,
                               edge_records, nodes, edges, dense_vector_config, no_prune_policies,
                               index_declarations, write_merged_sidecars);
}

bool requires_full_merge(MergeInputs inputs, bool has_tombstones, bool has_prune_policies) {
  if (has_tombstones || has_prune_policies) return true;
  const auto overlapping = [&](auto read_next) {
    std::vector<MergeIdSpan> spans;
    MergeInputCursor cursor{inputs, 0};
    while (const std::optional<MergeIdSpan> span = read_next(cursor)) spans.push_back(*span);
    std::sort(spans.begin(), spans.end(),
              [](const MergeIdSpan& a, const MergeIdSpan& b) { return a.first_id < b.first_id; });
    for (size_t i = 1; i < spans.size(); ++i) {
      if (spans[i - 1].last_id >= spans[i].first_id) return true;
    }
    return false;
  };
  return overlapping(read_merge_node_entries) || overlapping(read_merge_edge_entries);
}

}  // namespace quarvelle
