// What a scrub reports: one finding per problem met, grouped per segment, and the report over all
// segments with its totals. The scrub only reads and reports; these records carry everything it
// learned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvelle {

// The numbers are stable: the binding turns them into the names below.
enum class ScrubFindingKind : uint8_t {
  PayloadDigestMismatch,
  ComponentIdMismatch,
  DependencyDigestMismatch,
  IdentityHeaderMismatch,
  ContainerIdMismatch,
  SegmentIdentityMismatch,
  SemanticMismatch,
  RangeOverflow,
  RangeOverlap,
  FileMissing,
  IoError,
};

inline constexpr size_t kScrubFindingKindCount = 11;

// The variant name, as Python shows it in `finding_type`.
std::string_view scrub_finding_kind_name(ScrubFindingKind kind);

struct ComponentScrubFinding {
  // "segment", "segment_manifest", a component's kind text or a semantic label.
  std::string component_kind;
  ScrubFindingKind finding_type = ScrubFindingKind::IoError;
  std::string detail;

  bool operator==(const ComponentScrubFinding&) const = default;
};

using ScrubFindings = std::vector<ComponentScrubFinding>;

struct SegmentScrubResult {
  uint64_t segment_id = 0;
  ScrubFindings findings;
  // Checked components without a finding, plus one when the semantic check found nothing.
  uint64_t components_ok = 0;
  uint64_t bytes_digested = 0;
};

struct ScrubReport {
  std::vector<SegmentScrubResult> segments;
  uint64_t total_components_checked = 0;
  uint64_t total_components_ok = 0;
  uint64_t total_components_failed = 0;
  uint64_t total_bytes_digested = 0;
  uint64_t duration_ms = 0;
};

// The number of failed components of a segment: distinct component texts among its findings.
uint64_t failed_component_count(const ScrubFindings& findings);

}  // namespace quarvelle
