// The component checks of a scrub: every component record of a decoded segment manifest held
// against its file or its range of "segment.core": identity header, recomputed ids and digests,
// payload range and payload SHA-256. Files are read with ordinary reads in 64 KiB chunks, never
// through the segment reader's mappings; every problem becomes a finding and nothing fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "scrub/scrub_findings.h"
#include "segment/component_digest.h"
#include "segment/component_file.h"
#include "segment/component_manifest.h"

namespace quarvelle {

inline constexpr size_t kScrubChunkSize = 65536;

struct ComponentVerification {
  ScrubFindings findings;
  // Components of the checked group without a finding.
  uint64_t clean = 0;
  uint64_t bytes_digested = 0;
};

// The container record and every component packed into it, checked in one pass over the
// container's payload. The findings come grouped per component, in manifest order.
ComponentVerification verify_packed_components(const std::filesystem::path& segment_dir,
                                               const SegmentComponentManifest& manifest);

// One component stored in a file of its own.
ComponentVerification verify_external_component(const std::filesystem::path& segment_dir,
                                                const SegmentComponentManifest& manifest,
                                                const ComponentRecord& record);

// The recomputed dependency digest and component id of a record against the stored ones.
void recheck_component_digests(const ComponentRecord& record, uint64_t segment_id,
                               const std::string& label, ScrubFindings& out);

// Each field of a parsed header against the record and the manifest, in a fixed order.
void compare_identity_header(const ComponentIdentityHeader& header, const ComponentRecord& record,
                             const SegmentComponentManifest& manifest, const std::string& label,
                             ScrubFindings& out);

// A payload range that must end exactly at the end of its file.
std::optional<ComponentScrubFinding> check_payload_range(const std::string& label, uint64_t offset,
                                                         uint64_t length, uint64_t file_len);

}  // namespace quarvelle
