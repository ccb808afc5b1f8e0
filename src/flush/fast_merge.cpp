// The fast merge: inputs whose ids never meet are concatenated, not resolved. Each input's
// records data section is copied whole and every offset pointing into it, in the records index
// and in the metadata rows alike, moves by the distance its section moved.
#include <algorithm>
#include <array>
#include <exception>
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
#include "segment/ordered_pieces.h"
#include "segment/packed_container.h"
#include "segment/payload_stream.h"
#include "segment/record_layout.h"
#include "core/bounds.h"
#include "segment/segment_errors.h"
#include "util/radix_sort.h"

namespace quarvelle {

namespace {

// Counts from here on would overflow 8 + 16 * n.
constexpr uint64_t kMaxIndexEntries = uint64_t{1} << 60;

// Where one input's records table lies and where its data section goes in the output.
struct Section {
  ByteSpan payload;
  uint64_t count = 0;
  uint64_t data_start = 0;
  uint64_t shift = 0;  // output offset minus input offset
  ByteSpan data() const { return payload.subspan(data_start); }
};

// The survey and the offset arithmetic of one records kind, all checked before a byte is
// written. `kind` is "node" or "edge".
struct ConcatenatedRecords {
  std::vector<Section> sections;
  uint64_t total = 0;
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
  out.total = total;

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
  return out;
}

// The selection of disjoint inputs: every row kept, in the merged id order, each section moved
// whole. CorruptRecord for an id held by two inputs.
MergeSelection concatenation_selection(MergeInputs inputs, const ConcatenatedRecords& records,
                                       bool nodes) {
  MergeSelection selection;
  selection.sources.reserve(records.total);
  merge_metadata_ids(inputs, nodes, [&](uint64_t id, std::span<const uint16_t> holders) {
    if (holders.size() > 1) {
      corrupt(fmt::format("fast-merge requires non-overlapping {} IDs, found duplicate {}",
                          nodes ? "node" : "edge", id));
    }
    selection.sources.push_back(holders[0]);
  });
  for (const Section& s : records.sections) selection.sections.push_back({s.data_start, s.shift});
  return selection;
}

// The records table: the index gathered from the inputs' indexes in the selection's id order,
// then every data section whole. Returns the index of the record in the writer's records(); its
// digest is worked out beside the thread, which goes on with the metadata.
size_t write_concatenated_records(SegmentCoreWriter& core, ComponentKind kind,
                                  std::string_view writer_name, MergeInputs inputs,
                                  const ConcatenatedRecords& records,
                                  const MergeSelection& selection, std::string_view name) {
  return core.append_packed_component_deferred(
      ComponentKey::of(kind), {}, writer_name, [&](ComponentPayloadWriter& w) {
        {
          PayloadStream s(w);
          s.u64(selection.size());
          std::vector<uint64_t> next(inputs.size(), 0);
          uint64_t step = 0;
          for (const uint16_t i : selection.sources) {
            if ((++step & 1023) == 0) check_interrupt();
            const Section& section = records.sections[i];
            const uint64_t segment_id = inputs[i]->segment_id;
            const uint64_t e = next[i]++;
            if (e >= section.count) {
              corrupt(fmt::format("segment {} {} records index holds fewer entries than its metadata",
                                  segment_id, name));
            }
            const uint64_t id = read_u64_at(section.payload, record_table::entry_id_at(e));
            const uint64_t offset = read_u64_at(section.payload, record_table::entry_offset_at(e));
            if (offset > kMaxU64 - section.shift) {
              corrupt(fmt::format("segment {} {} {} merged offset overflow", segment_id, name, id));
            }
            record_table::put_index_entry(s.claim(record_table::kIndexEntrySize), id,
                                          offset + section.shift);
          }
          s.flush();
        }
        // The sections stay mapped for the whole merge: the writer takes them where they lie.
        for (const Section& section : records.sections) w.write_borrowed_component_bytes(section.data());
      });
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
  const InputPageReleaser releaser(inputs);
  SegmentCoreWriter core = open_segment_core_writer(out_dir, output_segment_id);

  const ConcatenatedRecords node_tables = survey_records(inputs, "node");
  const MergeSelection nodes = concatenation_selection(inputs, node_tables, true);
  const ConcatenatedRecords edge_tables = survey_records(inputs, "edge");
  // The edges' selection is worked out on the pool while the node records go into the
  // container, so that its digest starts at once. Its failure is the one reported, as it came
  // first when the two ran one after the other.
  MergeSelection edges;
  PieceJob edge_selection([&] { edges = concatenation_selection(inputs, edge_tables, false); });
  size_t node_records_at = 0;
  try {
    node_records_at = write_concatenated_records(core, ComponentKind::NodeRecords, "flush.nodes",
                                                 inputs, node_tables, nodes, "node");
  } catch (...) {
    if (const std::exception_ptr error = edge_selection.join()) std::rethrow_exception(error);
    throw;
  }
  if (const std::exception_ptr error = edge_selection.join()) std::rethrow_exception(error);
  // The entries come before the edge records, so that the index stage's work ahead runs beside
  // them.
  const MergedEntries entries = MergedEntries::of_selections(inputs, nodes, edges);
  const std::unique_ptr<MergedSidecarAhead> ahead = write_merged_sidecars.start(entries);
  const size_t edge_records_at = write_concatenated_records(
      core, ComponentKind::EdgeRecords, "flush.edges", inputs, edge_tables, edges, "edge");

  return finish_merged_segment(out_dir, output_segment_id, std::move(core), entries, node_records_at,
                               edge_records_at, dense_vector_config,
                               /*no_prune_policies=*/true, index_declarations,
                               write_merged_sidecars, ahead.get());
}

}  // namespace quarvelle
