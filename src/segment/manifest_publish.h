// The step between writing a new segment's components and publishing the segment: the checks
// its component set must pass, the canonical order of its records, and the writing of its
// component manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "segment/component_manifest.h"

namespace quarvelle {

// What the database manifest's entry for the new segment records.
struct SegmentManifestSummary {
  Digest32 segment_data_id{};
  uint64_t segment_id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint32_t segment_format_version = kSegmentFormatVersion;
};

// CorruptRecord "refusing to publish ..." or the container's ManifestError; the list is only read.
void check_component_set_for_publish(uint64_t segment_id, std::span<const ComponentRecord> records);

// The canonical order: kind tag, index id, created generation, then the handle (external files
// by path, offset and length before packed ranges by offset and length).
bool component_record_order(const ComponentRecord& a, const ComponentRecord& b);

// Starts the device writes of the sidecar files among `records` (the container syncs itself),
// waiting for none of them: a head start for their syncs before the manifest that lists them.
// Failures are left for those syncs to report.
void start_external_component_writeback(const std::filesystem::path& segment_dir,
                                        std::span<const ComponentRecord> records);

// Checks, sorts and writes the manifest of a newly built segment (generation 1). A merge records
// Compaction, a flush Flush. Unsynced leaves the listed files and the manifest unsynced.
SegmentManifestSummary build_segment_component_manifest(
    const std::filesystem::path& segment_dir, uint64_t segment_id, uint64_t node_count,
    uint64_t edge_count, std::vector<ComponentRecord> records,
    ComponentManifestBuildKind build_kind = ComponentManifestBuildKind::Compaction,
    SegmentDurability durability = SegmentDurability::Synced);

}  // namespace quarvelle
