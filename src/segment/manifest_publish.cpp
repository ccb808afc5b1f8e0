#include "segment/manifest_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "segment/packed_container.h"
#include "segment/sidecar_files.h"
#include "util/clock.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

[[noreturn]] void refuse(uint64_t segment_id, std::string_view reason) {
  throw EngineError::corrupt_record(fmt::format("refusing to publish {} for segment {}: {}",
                                                kSegmentManifestFileName, segment_id, reason));
}

const ComponentRecord* first_of(std::span<const ComponentRecord> records, ComponentKind kind) {
  for (const auto& r : records) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// The file of an external component other than the container, which its own writer syncs
// before renaming it into place; null for every other record.
const ExternalFile* sidecar_file_of(const ComponentRecord& r) {
  if (r.kind == ComponentKind::PackedSegmentContainer) return nullptr;
  return std::get_if<ExternalFile>(&r.handle);
}

}  // namespace

void check_component_set_for_publish(uint64_t segment_id,
                                     std::span<const ComponentRecord> records) {
  using K = ComponentKind;
  if (first_of(records, K::PackedSegmentContainer) == nullptr) {
    refuse(segment_id, "missing packed core container");
  }
  for (size_t p = 0; p <= kind_position(K::TimestampIndex); ++p) {
    const auto kind = static_cast<K>(p);
    const ComponentRecord* r = first_of(records, kind);
    if (r == nullptr) {
      refuse(segment_id, fmt::format("missing required component {}", component_kind_name(kind)));
    }
    if (!std::holds_alternative<PackedRange>(r->handle)) {
      refuse(segment_id,
             fmt::format("required component {} is not packed", component_kind_name(kind)));
    }
  }
  const bool has_blob = first_of(records, K::NodeDenseVectorBlob) != nullptr ||
                        first_of(records, K::NodeSparseVectorBlob) != nullptr;
  if (has_blob && first_of(records, K::NodeVectorMetadata) == nullptr) {
    refuse(segment_id, "vector blob component is missing NodeVectorMetadata");
  }
  for (const K kind : {K::NodeVectorMetadata, K::NodeDenseVectorBlob, K::NodeSparseVectorBlob}) {
    const ComponentRecord* r = first_of(records, kind);
    if (r != nullptr && !std::holds_alternative<PackedRange>(r->handle)) {
      refuse(segment_id, fmt::format("vector source truth component {} is not packed",
                                     component_kind_name(kind)));
    }
  }
  for (const auto& r : records) {
    if (std::holds_alternative<ExternalFile>(r.handle) && kind_allowed_in_core(r.kind)) {
      refuse(segment_id, fmt::format("component {} is not allowed as an external file",
                                     component_key_text(r.key())));
    }
  }
  validate_packed_core_container(records, PackedValidationMode::Publication);
}

bool component_record_order(const ComponentRecord& a, const ComponentRecord& b) {
  const auto head = [](const ComponentRecord& r) {
    return std::tuple(kind_tag(r.kind), r.index_id, r.created_generation);
  };
  if (head(a) != head(b)) return head(a) < head(b);
  const auto* fa = std::get_if<ExternalFile>(&a.handle);
  const auto* fb = std::get_if<ExternalFile>(&b.handle);
  if ((fa != nullptr) != (fb != nullptr)) return fa != nullptr;
  if (fa != nullptr) {
    return std::tie(fa->relative_path, fa->payload_offset, fa->payload_len) <
           std::tie(fb->relative_path, fb->payload_offset, fb->payload_len);
  }
  const auto& pa = std::get<PackedRange>(a.handle);
  const auto& pb = std::get<PackedRange>(b.handle);
  return std::tie(pa.offset, pa.len) < std::tie(pb.offset, pb.len);
}

void start_external_component_writeback(const std::filesystem::path& segment_dir,
                                        std::span<const ComponentRecord> records) {
  for (const ComponentRecord& r : records) {
    const ExternalFile* external = sidecar_file_of(r);
    if (external == nullptr) continue;
    const int fd = open_retrying((segment_dir / external->relative_path).c_str(), O_RDONLY);
    // Only a head start: whatever fails here is met again, and reported, by the file's sync.
    if (fd < 0) continue;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
}

SegmentManifestSummary build_segment_component_manifest(const std::filesystem::path& segment_dir,
                                                        uint64_t segment_id, uint64_t node_count,
                                                        uint64_t edge_count,
                                                        std::vector<ComponentRecord> records,
                                                        ComponentManifestBuildKind build_kind,
                                                        SegmentDurability durability) {
  const SegmentDataIdentity identity = segment_data_id(segment_id, node_count, edge_count, records);
  check_component_set_for_publish(segment_id, records);
  std::stable_sort(records.begin(), records.end(), component_record_order);

  SegmentComponentManifest m;
  m.components = std::move(records);
  m.segment_id = segment_id;
  m.generation = 1;
  m.built_at_ms = current_unix_ms();
  m.segment_data_id = identity.data_id;
  m.node_count = node_count;
  m.edge_count = edge_count;
  m.format_version = kSegmentManifestPayloadVersion;
  m.segment_format_version = kSegmentFormatVersion;
  m.build_kind = build_kind;
  // What the manifest lists is durable before the manifest is: the writers of a new segment's
  // external components leave their syncs to this point. A listed file that is gone is the
  // open's to report. A later rewrite of the manifest (an index's component added or dropped)
  // syncs only what it wrote itself. The files' writes are all under way before the first sync
  // waits, so that it commits the allocations of all of them and the syncs after it have little
  // left to wait for. The container is not among them: its writer synced it, with the same
  // durability.
  if (durability == SegmentDurability::Synced) start_external_component_writeback(segment_dir, m.components);
  for (const ComponentRecord& r : m.components) {
    if (durability == SegmentDurability::Unsynced) break;
    const ExternalFile* external = sidecar_file_of(r);
    if (external == nullptr) continue;
    const std::filesystem::path path = segment_dir / external->relative_path;
    if (file_exists(path)) sync_file(path);
  }
  write_segment_manifest(segment_dir, m, durability);
  return {identity.data_id, segment_id, node_count, edge_count, kSegmentFormatVersion};
}

}  // namespace quarvelle
