// The semantic scrub of one segment's node side: the node record index, the metadata table and
// the records agree with each other and with the manifest's node count, every label is a known
// token, and the label, key and timestamp indexes hold exactly the entries the records imply.
// The same walk derives what every ready declared node-property index must hold and compares it
// with the index sidecars. Every problem is a finding labelled "NodeSemantic".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/index_decl.h"
#include "core/range_key.h"
#include "manifest/manifest_state.h"
#include "scrub/scrub_findings.h"
#include "segment/segment_view.h"

namespace quarvelle {

inline constexpr std::string_view kNodeSemanticLabel = "NodeSemantic";

// Per equality index id: value hash -> ascending, repeat-free node ids.
using NodeEqualityExpectations =
    absl::btree_map<uint64_t, absl::btree_map<uint64_t, std::vector<uint64_t>>>;
// Per range index id: (key, node id) pairs ascending by key bytes then node id, no repeats.
using NodeRangeExpectations =
    absl::btree_map<uint64_t, std::vector<std::pair<NumericRangeSortKey, uint64_t>>>;

ScrubFindings scrub_node_semantics(const std::filesystem::path& segment_dir,
                                   const ManifestState& manifest, const SegmentInfo& info);

// The sidecars of the selected declarations (ready node-property indexes, in declaration
// order) against the expectations; appends at most one finding per declaration.
void scrub_declared_property_indexes(const SegmentView& view,
                                     std::span<const SecondaryIndexDeclaration* const> selected,
                                     const NodeEqualityExpectations& equality,
                                     const NodeRangeExpectations& range, ScrubFindings& out);

}  // namespace quarvelle
