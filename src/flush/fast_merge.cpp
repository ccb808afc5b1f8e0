// The fast merge: inputs whose ids never meet are concatenated, not resolved. Each input's
// records data section is copied whole and every offset pointing into it, in the records index
// and in the metadata rows alike, moves by the distance its section moved.
#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/interrupt.h"
#include "flush/compaction_merge.h"
#include "segment/compaction_inputs.h"
#include "segment/edge_reads.h"
#include "segment/packed_container.h"
#include "segment/payload_stream.h"
#include "segment/radix_sort.h"
#include "segment/record_layout.h"
#include "core/bounds.h"

namespace quarvelle {

namespace {

// Counts from here on would overflow 8 + 16 * n.
constexpr uint64_t kMaxIndexEntries = uint64_t{1} << 60;

[[noreturn]] void corrupt(std::string message) {
  throw EngineError::corrupt_record(std::move(message));
}

// Where one input's records table lies and where its data section goes in the output.
struct Section {
  ByteSpan payload;
  uint64_t count = 0;
  uint64_t data_start = 0;
  uint64_t shift = 0;  // output offset minus input offset
  ByteSpan data() const { return payload.subspan(data_start); }
};

struct IndexPair {
  uint64_t id = 0;
  uint64_t offset = 0;
};

// The inputs in ascending order of their first ids (those without rows anywhere): the merge's
// inputs hold disjoint id ranges, each in ascending id order, so walking them in this order
// gives the merged rows in id order without sorting them. The engine lists its segments newest
// first, which for flushes of growing ids is exactly the reverse.
std::vector<size_t> ascending_input_order(size_t count, const std::function<std::optional<uint64_t>(size_t)>& first_id) {
  std::vector<std::pair<uint64_t, size_t>> keyed;
  keyed.reserve(count);
  for (size_t i = 0; i < count; ++i) keyed.emplace_back(first_id(i).value_or(0), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> order;
  order.reserve(count);
  for (const auto& [id, i] : keyed) order.push_back(i);
  return order;
}

// The survey and the offset arithmetic of one records kind, all checked before a byte is
// written. `kind` is "node" or "edge".
struct ConcatenatedRecords {
  std::vector<Section> sections;
  std::vector<IndexPair> index;  // ascending id
};

ConcatenatedRecords survey_records(MergeInputs inputs, std::string_view kind) {
  const bool nodes = kind == "node";
  ConcatenatedRecords out;
  out.sections.reserve(inputs.size());
  uint64_t total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const SegmentView& input = *inputs[i];
    Section s;
    s.payload = component_bytes(nodes ? input.node_records : input.edge_records);
    if (s.payload.size() < record_table::kCountSize) {
      corrupt(fmt::format("segment {} {} records payload too short for count header: {} bytes",
                          input.segment_id, kind, s.payload.size()));
    }
    s.count = read_u64_at(s.payload, record_table::kCountAt);
    if (s.count >= kMaxIndexEntries) {
      corrupt(fmt::format("segment {} {} index size overflow for {} entries", input.segment_id,
                          kind, s.count));
    }
    s.data_start = record_table::records_at(s.count);
    if (s.payload.size() < s.data_start) {
      corrupt(fmt::format("segment {} {} records index exceeds payload length: start={}, len={}",
                          input.segment_id, kind, s.data_start, s.payload.size()));
    }
    if (total > kMaxU64 - s.count) {
      corrupt(fmt::format("total {} count overflow while merging segment {} (index {})", kind,
                          input.segment_id, i));
    }
    total += s.count;
    out.sections.push_back(s);
  }
  if (total >= kMaxIndexEntries) corrupt(fmt::format("merged {} index size overflow", kind));

  // The data sections are laid out in input order; the index is gathered in id order.
  uint64_t base = record_table::records_at(total);
  for (size_t i = 0; i < inputs.size(); ++i) {
    Section& s = out.sections[i];
    const uint64_t segment_id = inputs[i]->segment_id;
    // base >= 8 + 16 * total >= 8 + 16 * count: never negative for a sound survey.
    if (base < s.data_start) corrupt(fmt::format("segment {} {} offset adjustment underflow", segment_id, kind));
    s.shift = base - s.data_start;
    if (i + 1 < inputs.size()) {
      if (base > kMaxU64 - s.data().size()) corrupt(fmt::format("merged {} records payload size overflow", kind));
      base += s.data().size();
    }
  }
  out.index.reserve(total);
  const std::vector<size_t> order =
      ascending_input_order(inputs.size(), [&](size_t i) -> std::optional<uint64_t> {
        const Section& s = out.sections[i];
        if (s.count == 0) return std::nullopt;
        return read_u64_at(s.payload, record_table::entry_id_at(0));
      });
  for (const size_t i : order) {
    const Section& s = out.sections[i];
    const uint64_t segment_id = inputs[i]->segment_id;
    for (uint64_t e = 0; e < s.count; ++e) {
      check_interrupt();
      const uint64_t id = read_u64_at(s.payload, record_table::entry_id_at(e));
      const uint64_t offset = read_u64_at(s.payload, record_table::entry_offset_at(e));
      if (offset > kMaxU64 - s.shift) {
        corrupt(fmt::format("segment {} {} {} merged offset overflow", segment_id, kind, id));
      }
      out.index.push_back({id, offset + s.shift});
    }
  }
  // Ids are unique in a sound input set, so the order of equal ids does not matter; a repeated
  // id is reported by the metadata pass.
  const auto by_id = [](const IndexPair& a, const IndexPair& b) { return a.id < b.id; };
  if (!std::is_sorted(out.index.begin(), out.index.end(), by_id)) {
    std::sort(out.index.begin(), out.index.end(), by_id);
  }
  return out;
}

// Returns the index of the record in the writer's records(); its digest is worked out beside
// the thread, which goes on with the metadata.
size_t write_concatenated_records(SegmentCoreWriter& core, ComponentKind kind,
                                  std::string_view writer_name,
                                  const ConcatenatedRecords& records) {
  return core.append_packed_component_deferred(
      ComponentKey::of(kind), {}, writer_name, [&](ComponentPayloadWriter& w) {
        {
          PayloadStream s(w);
          s.u64(records.index.size());
          for (const IndexPair& p : records.index) {
            record_table::put_index_entry(s.claim(record_table::kIndexEntrySize), p.id, p.offset);
          }
          s.flush();
        }
        for (const Section& section : records.sections) w.write_component_bytes(section.data());
      });
}

// The record offset of a metadata row, moved with its section.
uint64_t shifted_offset(const Section& section, uint64_t segment_id, std::string_view kind,
                        uint64_t id, uint64_t offset) {
  if (offset < section.data_start) {
    corrupt(fmt::format("segment {} {} {} data offset {} precedes data section {}", segment_id,
                        kind, id, offset, section.data_start));
  }
  if (offset > kMaxU64 - section.shift) {
    corrupt(fmt::format("segment {} {} {} merged offset overflow", segment_id, kind, id));
  }
  return offset + section.shift;
}

// Each input's rows are in id order and the inputs are walked in the order of their id ranges:
// the concatenation is sorted already unless an input is unsound.
template <typename Entry, typename IdOf>
void sort_by_id(std::vector<Entry>& entries, IdOf id_of) {
  const auto by_id = [&](const Entry& a, const Entry& b) { return id_of(a) < id_of(b); };
  if (std::is_sorted(entries.begin(), entries.end(), by_id)) return;
  if constexpr (std::is_trivially_copyable_v<Entry>) {
    radix_sort(std::span<Entry>(entries), [&](const Entry& e) { return std::array<uint64_t, 1>{id_of(e)}; });
  } else {
    std::sort(entries.begin(), entries.end(), by_id);
  }
}

}  // namespace

MergedSegmentSummary merge_segments_fast(const std::filesystem::path& out_dir,
                                         uint64_t output_segment_id, MergeInputs inputs,
                                         const std::optional<DenseVectorConfig>& dense_vector_config,
                                         std::span<const SecondaryIndexDeclaration> index_declarations,
                                         const MergedSidecarWriter& write_merged_sidecars) {
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) throw EngineError::io_from_errno(ec.value());
  SegmentCoreWriter core = open_segment_core_writer(out_dir, output_segment_id);

  const ConcatenatedRecords node_tables = survey_records(inputs, "node");
  const size_t node_records_at =
      write_concatenated_records(core, ComponentKind::NodeRecords, "flush.nodes", node_tables);
  const ConcatenatedRecords edge_tables = survey_records(inputs, "edge");
  const size_t edge_records_at =
      write_concatenated_records(core, ComponentKind::EdgeRecords, "flush.edges", edge_tables);

  // Sized once from the inputs' row counts (capped by what their payloads can hold): growing by doubling would hold the old and the new
  // array at once, half again the merge's largest allocation.
  std::vector<MergedNodeEntry> nodes;
  {
    uint64_t rows = 0;
    for (const auto& input : inputs) {
      rows += std::min(node_metadata_count(*input), component_bytes(input->node_metadata).size() / 8);
    }
    nodes.reserve(rows);
  }
  const std::vector<size_t> node_order =
      ascending_input_order(inputs.size(), [&](size_t i) -> std::optional<uint64_t> {
        const ByteSpan payload = component_bytes(inputs[i]->node_metadata);
        const std::optional<NodeMetadataHeader> header = parse_node_metadata_header(payload);
        if (!header || header->row_count == 0) return std::nullopt;
        return read_node_metadata_row(payload, *header, 0).node_id;
      });
  for (const size_t i : node_order) {
    const SegmentView& input = *inputs[i];
    const Section& section = node_tables.sections[i];
    const ByteSpan payload = component_bytes(input.node_metadata);
    const std::optional<NodeMetadataHeader> header = parse_node_metadata_header(payload);
    const uint64_t count = header ? header->row_count : 0;
    for (uint64_t r = 0; r < count; ++r) {
      check_interrupt();
      const NodeMetadataRow row = read_node_metadata_row(payload, *header, r);
      MergedNodeEntry e;
      read_merge_vector_refs(input, r, e.vector_flags, e.dense_offset, e.dense_len, e.sparse_offset,
                             e.sparse_len);
      e.node_id = row.node_id;
      e.record_offset = shifted_offset(section, input.segment_id, "node", row.node_id, row.data_offset);
      e.record_len = row.data_len;
      e.input_index = i;
      e.source_record_offset = row.data_offset;
      e.updated_at = row.updated_at;
      e.weight = row.weight;
      e.key_len = row.key_len;
      e.write_seq = row.write_seq;
      e.labels = row.labels;
      nodes.push_back(e);
    }
  }
  sort_by_id(nodes, [](const MergedNodeEntry& e) { return e.node_id; });
  for (size_t k = 1; k < nodes.size(); ++k) {
    if (nodes[k - 1].node_id == nodes[k].node_id) {
      corrupt(fmt::format("fast-merge requires non-overlapping node IDs, found duplicate {}",
                          nodes[k].node_id));
    }
  }

  std::vector<MergedEdgeEntry> edges;
  {
    uint64_t rows = 0;
    for (const auto& input : inputs) {
      rows += std::min(edge_metadata_count(*input), component_bytes(input->edge_metadata).size() / 8);
    }
    edges.reserve(rows);
  }
  const std::vector<size_t> edge_order =
      ascending_input_order(inputs.size(), [&](size_t i) -> std::optional<uint64_t> {
        if (edge_metadata_count(*inputs[i]) == 0) return std::nullopt;
        return read_edge_metadata_row(*inputs[i], 0).edge_id;
      });
  for (const size_t i : edge_order) {
    const SegmentView& input = *inputs[i];
    const Section& section = edge_tables.sections[i];
    const uint64_t count = edge_metadata_count(input);
    for (uint64_t r = 0; r < count; ++r) {
      check_interrupt();
      const EdgeMetadataRow row = read_edge_metadata_row(input, r);
      edges.push_back({row.edge_id,
                       shifted_offset(section, input.segment_id, "edge", row.edge_id, row.record_offset),
                       row.record_len, i, row.record_offset, row.from, row.to, row.label_id,
                       row.updated_at, row.weight, row.valid_from, row.valid_to, row.write_seq});
    }
  }
  sort_by_id(edges, [](const MergedEdgeEntry& e) { return e.edge_id; });
  for (size_t k = 1; k < edges.size(); ++k) {
    if (edges[k - 1].edge_id == edges[k].edge_id) {
      corrupt(fmt::format("fast-merge requires non-overlapping edge IDs, found duplicate {}",
                          edges[k].edge_id));
    }
  }

  const ComponentRecord node_records = core.records()[node_records_at];
  const ComponentRecord edge_records = core.records()[edge_records_at];
  return finish_merged_segment(out_dir, output_segment_id, std::move(core), inputs, node_records,
                               edge_records, nodes, edges, dense_vector_config,
                               /*no_prune_policies=*/true, index_declarations,
                               write_merged_sidecars);
}

}  // namespace quarvelle
