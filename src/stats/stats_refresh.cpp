/*
 * Replaces a segment's statistics component after an index refresh. The publishing function loads
 * the publication base, takes the current statistics if they still load, and otherwise rebuilds
 * them from the segment's metadata rows. The merge then drops index entries that no longer match a
 * declaration, along with the refreshed index's old entry, and adds the new one. Finally the
 * record is encoded and published against the same base that was loaded at the start.
 */
#include "stats/stats_refresh.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "access/index_declarations.h"
#include "core/engine_error.h"
#include "segment/edge_reads.h"
#include "segment/node_reads.h"
#include "segment/optional_publication.h"
#include "stats/flush_stats.h"
#include "stats/planner_stats_codec.h"
#include "stats/stats_routines.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

// The payload of the segment's current statistics file when its record, file and identity
// header all agree; nothing otherwise (a missing file included). Other read failures throw.
std::optional<std::string> reusable_stats_payload(const std::filesystem::path& segment_dir,
                                                  const SegmentComponentManifest& manifest) {
  const auto it = std::find_if(manifest.components.begin(), manifest.components.end(),
                               [](const ComponentRecord& r) { return r.kind == ComponentKind::PlannerStats; });
  if (it == manifest.components.end()) return std::nullopt;
  const auto* file = std::get_if<ExternalFile>(&it->handle);
  if (file == nullptr) return std::nullopt;
  const std::filesystem::path path = segment_dir / file->relative_path;
  const std::optional<FileMetadata> meta = file_metadata(path);
  if (!meta) return std::nullopt;
  uint64_t end = 0;
  // Offset plus length is where the file has to end. A sum past 64 bits is thrown as corruption,
  // while the mismatches around it just lead to a rebuild.
  if (__builtin_add_overflow(file->payload_offset, file->payload_len, &end)) {
    throw EngineError::corrupt_record(
        fmt::format("component payload range overflows for {}", path.string()));
  }
  if (end != meta->size) return std::nullopt;
  std::string bytes = read_whole_file(path, end);
  // The size is tested again after the read, as the file can change once its metadata was taken,
  // and the header slice below needs enough bytes.
  if (bytes.size() != end || end < kIdentityHeaderSize) return std::nullopt;
  const ByteSpan all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  try {
    if (parse_component_identity_header(all.first(kIdentityHeaderSize)) !=
        identity_header_for(manifest.segment_id, *it)) {
      return std::nullopt;
    }
  } catch (const EngineError&) {
    // A header that does not parse counts as a mismatch, so it leads to a rebuild and not to a
    // failed refresh.
    return std::nullopt;
  }
  return bytes.substr(static_cast<size_t>(file->payload_offset), static_cast<size_t>(file->payload_len));
}

// Whether a Ready declaration of `kind` has this id, label and key.
template <typename Stats>
bool matches_ready_declaration(const Stats& stats, SecondaryIndexKind kind,
                               std::span<const SecondaryIndexDeclaration> declarations) {
  return std::any_of(declarations.begin(), declarations.end(), [&](const SecondaryIndexDeclaration& d) {
    return d.state == SecondaryIndexState::Ready && d.kind == kind && d.index_id == stats.index_id &&
           d.target.label_id == stats.target_label_id && d.target.prop_key == stats.prop_key;
  });
}

template <typename Stats>
void keep_matching(std::vector<Stats>& list, SecondaryIndexKind kind, uint64_t refreshed,
                   std::span<const SecondaryIndexDeclaration> declarations) {
  // Drops the refreshed index's old entry even if it still matches, making room for the new one;
  // the validator refuses two entries with one id.
  std::erase_if(list, [&](const Stats& s) {
    return s.index_id == refreshed || !s.sidecar_present_at_build ||
           !matches_ready_declaration(s, kind, declarations);
  });
}

}  // namespace

// Recovers what the metadata rows can tell: labels, timestamps, fan-outs and the id sample.
// Property and index statistics stay empty.
SegmentPlannerStatsV1 rebuild_planner_stats_from_segment(const SegmentView& segment) {
  NodeLabelAccumulators labels;
  const uint64_t node_rows = leading_count(segment.node_metadata);
  std::vector<uint64_t> ids;
  // Takes the smaller count, so a row count above the segment's node count does not inflate the
  // allocation; the vector still grows if more rows follow.
  ids.reserve(static_cast<size_t>(std::min<uint64_t>(node_rows, segment.node_count)));
  for (uint64_t row = 0; row < node_rows; ++row) {
    const NodeMetadataRow r = node_metadata_view(segment, row);
    for (uint32_t label : r.labels.ids()) accumulate_node_label(labels, r.node_id, label, r.updated_at);
    ids.push_back(r.node_id);
  }
  std::map<AdjacencyStatsKey, std::map<uint64_t, uint32_t>> fanouts;
  const uint64_t edge_rows = leading_count(segment.edge_metadata);
  for (uint64_t row = 0; row < edge_rows; ++row) {
    const EdgeMetadataRow r = read_edge_metadata_row(segment, row);
    // One edge adds to four counters. An edge from 3 to 8 with label 5 counts for source 3 and
    // target 8, once under no label and once under label 5.
    ++fanouts[{PlannerStatsDirection::Outgoing, std::nullopt}][r.from];
    ++fanouts[{PlannerStatsDirection::Incoming, std::nullopt}][r.to];
    ++fanouts[{PlannerStatsDirection::Outgoing, r.label_id}][r.from];
    ++fanouts[{PlannerStatsDirection::Incoming, r.label_id}][r.to];
  }
  AdjacencyFanoutCounts counts;
  // The inner map is ordered, so each list comes out by ascending node id.
  for (auto& [key, nodes] : fanouts) {
    NodeFanouts list;
    list.reserve(nodes.size());
    for (const auto& [node, count] : nodes) list.push_back({node, count});
    counts.emplace(key, std::move(list));
  }

  SegmentPlannerStatsV1 stats;
  stats.format_version = 2;
  stats.segment_id = segment.segment_id;
  stats.node_count = segment.node_count;
  stats.edge_count = segment.edge_count;
  // Has to come before the next line, which moves labels away.
  stats.timestamp_stats = collect_stats_map_entries(labels);
  stats.node_label_stats = collect_stats_map_records(std::move(labels));
  stats.adjacency_stats = collect_adjacency_planner_stats(std::move(counts));
  stats.node_id_sample = sample_node_ids(std::move(ids));
  // No property was sampled, so the section is marked incomplete: the validator refuses a complete
  // flag when the sample count differs from the node count.
  stats.general_property_stats_complete = false;
  stats.general_property_sampled_node_count = 0;
  stats.general_property_sampled_raw_bytes = 0;
  stats.general_property_budget_exhausted = segment.node_count > 0;
  return stats;
}

// Changes base in place and moves the new statistics out of request. If request carries neither
// kind, the refreshed index ends up with no entry.
void merge_refreshed_index_stats(SegmentPlannerStatsV1& base,
                                 std::span<const SecondaryIndexDeclaration> declarations,
                                 PlannerStatsRefreshRequest& request) {
  base.declared_indexes = collect_fingerprint_entries(declarations);
  base.declaration_fingerprint = fnv1a_declaration_entries(base.declared_indexes);
  // Only statistics the validator accepts stay: of a Ready declaration, same kind, label, key.
  keep_matching(base.equality_index_stats, SecondaryIndexKind::Equality, request.refreshed_index_id,
                declarations);
  keep_matching(base.range_index_stats, SecondaryIndexKind::Range, request.refreshed_index_id,
                declarations);
  if (request.equality_stats) base.equality_index_stats.push_back(std::move(*request.equality_stats));
  if (request.range_stats) base.range_index_stats.push_back(std::move(*request.range_stats));
  const auto by_index = [](const auto& a, const auto& b) { return a.index_id < b.index_id; };
  std::stable_sort(base.equality_index_stats.begin(), base.equality_index_stats.end(), by_index);
  std::stable_sort(base.range_index_stats.begin(), base.range_index_stats.end(), by_index);
  base.build_kind = PlannerStatsBuildKind::SecondaryIndexRefresh;
  base.built_at_ms = 0;
  // Incomplete property statistics mark the record truncated, which covers a rebuilt one; a
  // truncated flag already set is kept.
  base.truncated = base.truncated || !base.general_property_stats_complete;
}

// Returns false, with nothing published, when the encoder yields no payload. Read and corruption
// errors from the steps before it are not caught here.
bool publish_planner_stats_sidecar(const std::filesystem::path& segment_dir,
                                   std::span<const SecondaryIndexDeclaration> declarations,
                                   PlannerStatsRefreshRequest request) {
  const PublicationBase base = load_checked_publication_base(segment_dir);
  const SegmentComponentManifest& m = base.manifest;
  std::shared_ptr<const SegmentPlannerStatsV1> reused;
  if (std::optional<std::string> payload = reusable_stats_payload(segment_dir, m)) {
    PlannerStatsLoad load = read_planner_stats_sidecar(
        ByteSpan(reinterpret_cast<const uint8_t*>(payload->data()), payload->size()), m.segment_id,
        m.node_count, m.edge_count);
    if (load.kind == PlannerStatsLoad::Kind::Loaded) reused = std::move(load.stats);
  }
  // Copies the reused record because it is const and shared, and the merge changes it.
  // request.segment is read only for a rebuild, but reuse is not known beforehand, so callers have
  // to set it.
  SegmentPlannerStatsV1 stats =
      reused ? *reused : rebuild_planner_stats_from_segment(*request.segment);
  merge_refreshed_index_stats(stats, declarations, request);
  const std::optional<ByteBuffer> bytes = encode_planner_stats_payload(std::move(stats));
  if (!bytes) return false;

  OptionalComponent component;
  component.key = ComponentKey::of(ComponentKind::PlannerStats);
  component.relative_path = "planner_stats.dat";
  component.build_fingerprint = planner_stats_component_identity(declarations);
  component.dependencies = declared_index_dependencies(base.identity.data_id, declarations);
  publish_optional_component(segment_dir, base, std::move(component),
                             [&](ComponentFileWriter& out) { write_hashed_bytes(out, ByteSpan(*bytes)); });
  return true;
}

}  // namespace quarvelle
