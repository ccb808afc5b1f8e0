// The integrity scrub: every segment a copy of the database manifest lists is re-read and checked
// against its component manifest, the identity headers and digests of its components, the
// layout of "segment.core", and the meaning of its node records and node indexes. It only
// reports: no file is repaired, rewritten, renamed or deleted.
#pragma once

#include <filesystem>
#include <functional>

#include "manifest/manifest_state.h"
#include "scrub/scrub_findings.h"
#include "segment/component_manifest.h"

namespace quarvelle {

// Where the database keeps the directory of a segment id; the engine owns that layout.
using SegmentDirOf = std::function<std::filesystem::path(uint64_t segment_id)>;

// One segment, checked entirely on the calling thread. Never fails: every problem is a finding.
SegmentScrubResult scrub_segment(const std::filesystem::path& segment_dir,
                                 const ManifestState& manifest, const SegmentInfo& info);

// The checks after the component manifest has been read and decoded: the root check, every
// component, and the semantic checks (which open the segment from its directory).
SegmentScrubResult scrub_decoded_segment(const std::filesystem::path& segment_dir,
                                         const ManifestState& manifest, const SegmentInfo& info,
                                         const SegmentComponentManifest& decoded);

// Every segment of the manifest copy, in parallel on the current task arena (the caller runs it
// inside the engine's worker pool); the results follow the manifest's order. Never fails.
ScrubReport scrub_database(const ManifestState& manifest, const SegmentDirOf& segment_dir_of);

}  // namespace quarvelle
