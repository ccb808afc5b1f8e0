/*
 * Checks segments on disk and turns the problems met into findings and totals. A segment passes
 * through a chain of gates: its directory must exist, its component manifest must be readable, and
 * that manifest must decode. A failure at one of these ends the segment with a single finding,
 * since the later checks need what the gate yields. Past the gates the checks accumulate: root
 * identity, packed components, external components, then node semantics. The database-wide scrub
 * runs this chain per segment in parallel and sums the results afterwards on the calling thread.
 */
#include "scrub/scrub.h"

#include <chrono>
#include <string>
#include <variant>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/engine_error.h"
#include "scrub/component_verify.h"
#include "scrub/node_semantics.h"
#include "segment/component_manifest.h"
#include "util/fs.h"

namespace quarvelle {

namespace {

using K = ScrubFindingKind;

// Leaves components_ok and bytes_digested at 0, so a segment that stops early adds one checked and
// one failed component to the report.
SegmentScrubResult single_finding(uint64_t segment_id, std::string kind, K type, std::string detail) {
  SegmentScrubResult result;
  result.segment_id = segment_id;
  result.findings.push_back({std::move(kind), type, std::move(detail)});
  return result;
}

}  // namespace

// The names are indexed by the enumerator's value, so their order must follow the enum's:
// SemanticMismatch is 6 and picks the seventh name.
std::string_view scrub_finding_kind_name(ScrubFindingKind kind) {
  static constexpr std::string_view kNames[kScrubFindingKindCount] = {
      "PayloadDigestMismatch",  "ComponentIdMismatch", "DependencyDigestMismatch",
      "IdentityHeaderMismatch", "ContainerIdMismatch", "SegmentIdentityMismatch",
      "SemanticMismatch",       "RangeOverflow",       "RangeOverlap",
      "FileMissing",            "IoError",
  };
  return kNames[static_cast<size_t>(kind)];
}

uint64_t failed_component_count(const ScrubFindings& findings) {
  // The views point into the findings' own strings, which outlive this local set. Findings
  // labelled "segment", "segment" and "NodeSemantic" count as 2.
  absl::flat_hash_set<std::string_view> kinds;
  for (const ComponentScrubFinding& f : findings) kinds.insert(f.component_kind);
  return kinds.size();
}

SegmentScrubResult scrub_segment(const std::filesystem::path& segment_dir,
                                 const ManifestState& manifest, const SegmentInfo& info) {
  if (!file_metadata(segment_dir)) {
    return single_finding(info.id, "segment", K::FileMissing,
                          fmt::format("segment directory does not exist: {}", segment_dir.string()));
  }
  std::string bytes;
  try {
    bytes = read_whole_file(segment_dir / kSegmentManifestFileName,
                            kSegmentManifestEnvelopeSize + kSegmentManifestPayloadCap);
  } catch (const EngineError& e) {
    return single_finding(info.id, "segment_manifest", K::FileMissing,
                          fmt::format("cannot read segment manifest: {}",
                                      e.io_detail() ? e.io_detail()->description() : e.display()));
  }
  SegmentComponentManifest decoded;
  try {
    decoded = decode_segment_component_manifest(
        ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  } catch (const EngineError& e) {
    return single_finding(info.id, "segment_manifest", K::IoError,
                          fmt::format("cannot decode segment manifest: {}", e.display()));
  }

  return scrub_decoded_segment(segment_dir, manifest, info, decoded);
}

SegmentScrubResult scrub_decoded_segment(const std::filesystem::path& segment_dir,
                                         const ManifestState& manifest, const SegmentInfo& info,
                                         const SegmentComponentManifest& decoded) {
  SegmentScrubResult result;
  result.segment_id = info.id;
  // A root mismatch is recorded without returning, so the component and semantic checks still run
  // and report their own problems.
  try {
    check_segment_manifest_root(info, decoded);
  } catch (const EngineError& e) {
    result.findings.push_back({"segment", K::SegmentIdentityMismatch, e.display()});
  }

  // Both the container and the records that lie inside it count as packed. The same test selects
  // the single packed pass and skips those records in the loop below, so no record is verified by
  // both.
  auto is_packed = [](const ComponentRecord& r) {
    return r.kind == ComponentKind::PackedSegmentContainer ||
           std::holds_alternative<PackedRange>(r.handle);
  };
  bool any_packed = false;
  for (const ComponentRecord& r : decoded.components) any_packed = any_packed || is_packed(r);
  if (any_packed) {
    ComponentVerification packed = verify_packed_components(segment_dir, decoded);
    for (ComponentScrubFinding& f : packed.findings) result.findings.push_back(std::move(f));
    // Plain assignment works because nothing has been counted yet; run after the external loop, it
    // would discard that loop's totals.
    result.components_ok = packed.clean;
    result.bytes_digested = packed.bytes_digested;
  }
  for (const ComponentRecord& r : decoded.components) {
    if (is_packed(r)) continue;
    ComponentVerification external = verify_external_component(segment_dir, decoded, r);
    for (ComponentScrubFinding& f : external.findings) result.findings.push_back(std::move(f));
    result.components_ok += external.clean;
    result.bytes_digested += external.bytes_digested;
  }
  ScrubFindings semantic = scrub_node_semantics(segment_dir, manifest, info);
  if (semantic.empty()) ++result.components_ok;
  for (ComponentScrubFinding& f : semantic) result.findings.push_back(std::move(f));
  return result;
}

ScrubReport scrub_database(const ManifestState& manifest, const SegmentDirOf& segment_dir_of) {
  const auto start = std::chrono::steady_clock::now();
  ScrubReport report;
  const auto& segments = manifest.segments;
  // Sized before the tasks start, so the slots never move while they are being written and no lock
  // is needed.
  report.segments.resize(segments.size());
  // One segment per task; each task writes only its own slot, so the order is the manifest's.
  tbb::parallel_for(size_t{0}, segments.size(), [&](size_t i) {
    // Tasks may call segment_dir_of at the same time, so it must tolerate concurrent calls.
    report.segments[i] = scrub_segment(segment_dir_of(segments[i].id), manifest, segments[i]);
  });
  for (const SegmentScrubResult& s : report.segments) {
    const uint64_t failed = failed_component_count(s.findings);
    // With 5 components ok and findings under 2 distinct labels, the segment adds 7 checked, 5 ok
    // and 2 failed.
    report.total_components_checked += s.components_ok + failed;
    report.total_components_ok += s.components_ok;
    report.total_components_failed += failed;
    report.total_bytes_digested += s.bytes_digested;
  }
  const auto end = std::chrono::steady_clock::now();
  report.duration_ms =
      end > start
          ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count())
          : 0;
  return report;
}

}  // namespace quarvelle
