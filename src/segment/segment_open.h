// Opening a segment: its component manifest is read and every record held against the contract
// of its kind and the current data, declarations and vector configuration; "segment.core" is
// validated and mapped; then the components are opened and checked in a fixed order and the
// SegmentView is assembled. A required component that fails any check fails the open; an
// optional one is only marked unavailable.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/index_decl.h"
#include "core/options.h"
#include "manifest/manifest_state.h"
#include "segment/segment_view.h"

namespace quarvelle {

struct SegmentOpenServices {
  // Decides whether planner statistics are accepted; without one any payload is Loaded.
  PlannerStatsCheck planner_stats_check;
};

std::shared_ptr<SegmentView> open_segment_from_manifest(
    const std::filesystem::path& segment_dir, const SegmentInfo& info,
    const std::optional<DenseVectorConfig>& dense_config,
    std::span<const SecondaryIndexDeclaration> declared, const SegmentOpenServices& services = {});

}  // namespace quarvelle
