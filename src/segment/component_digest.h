// The digests and fingerprints that tie every component to its sources and to the code that
// built it. All are SHA-256 over an ASCII domain tag and little-endian fields; a fingerprint is
// the first eight digest bytes read little-endian, 0 replaced by 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index_decl.h"
#include "core/options.h"
#include "segment/component_kind.h"
#include "segment/component_wire.h"

namespace quarvelle {

uint64_t fingerprint_of(const Digest32& digest);

// The digest a component record holds for its payload: plain SHA-256 of the payload bytes.
Digest32 component_payload_digest(ByteSpan payload);
// "0a..ff": the first and last byte of a digest, for messages only.
std::string abbreviated_digest(const Digest32& digest);
// "payload SHA-256 mismatch: expected {}, got {}", both digests abbreviated.
std::string payload_digest_mismatch_text(const Digest32& stored, const Digest32& computed);

Digest32 component_identity_digest(uint64_t segment_id, const ComponentKey& key,
                                   uint32_t logical_format_version, uint64_t payload_len,
                                   const std::optional<Digest32>& payload_digest,
                                   const Digest32& dependency_digest, uint64_t build_fingerprint);

ComponentDependencyWireV1 dependency_to_wire(const ComponentDependency& dependency);
// Checks the fields the tag needs; ManifestError on the first one missing or out of range.
ComponentDependency dependency_from_wire(const ComponentDependencyWireV1& wire);

inline constexpr size_t kCanonicalDependencySize = 96;
using CanonicalDependencyEntry = std::array<uint8_t, kCanonicalDependencySize>;
CanonicalDependencyEntry canonical_dependency_entry(const ComponentDependencyWireV1& wire);

// Independent of the order of the list: entries are digested sorted bytewise.
Digest32 dependencies_digest(std::span<const ComponentDependencyWireV1> dependencies);
Digest32 dependency_digest(std::span<const ComponentDependency> dependencies);

// Group 0 to 8 over at least one member digest.
Digest32 source_group_digest(uint8_t group, std::span<const Digest32> members);

uint64_t semantic_fingerprint(std::string_view writer_name, std::span<const uint64_t> settings = {});

// The DeclaredIndex dependency of a declaration; its state takes no part.
ComponentDependency secondary_index_declaration_digest(const SecondaryIndexDeclaration& decl);

// SourceGroup 8, then one DeclaredIndex per Ready declaration in ascending index id order.
std::vector<ComponentDependency> declared_index_dependencies(
    const Digest32& segment_data_identity, std::span<const SecondaryIndexDeclaration> declared);

uint64_t planner_stats_component_identity(std::span<const SecondaryIndexDeclaration> declared);

uint64_t dense_vector_config_fingerprint(const std::optional<DenseVectorConfig>& config);
uint64_t sparse_vector_config_fingerprint();

// The stage name whose semantic fingerprint a component of the kind carries; nothing for
// PlannerStats, whose fingerprint depends on the declared indexes.
std::optional<std::string_view> component_writer_name(ComponentKind kind);

// The component id of the first record with the key, or ManifestError
// "missing source component {}".
Digest32 source_component_digest(std::span<const ComponentRecord> records, const ComponentKey& key);

inline constexpr size_t kSourceGroupCount = 8;

// The eight source-group digests and, over groups 0, 1, 6 and 7, the segment data identity.
struct SegmentDataIdentity {
  std::array<Digest32, kSourceGroupCount> groups{};
  Digest32 data_id{};

  // Groups 0 to 7 and, as group 8, the data identity.
  std::array<Digest32, kSourceGroupCount + 1> all_groups() const;
  bool operator==(const SegmentDataIdentity&) const = default;
};

SegmentDataIdentity segment_data_id(uint64_t segment_id, uint64_t node_count, uint64_t edge_count,
                                    std::span<const ComponentRecord> records);

struct ExpectedComponentIdentity {
  std::vector<ComponentDependency> dependencies;
  uint64_t build_fingerprint = 0;
};

// The dependency list and build fingerprint a component of `key` must carry under the current
// data, declarations and vector configuration. CorruptRecord when a vector blob has no metadata
// record or a property index has no matching declaration.
ExpectedComponentIdentity expected_component_identity(
    const ComponentKey& key, const std::array<Digest32, kSourceGroupCount + 1>& groups,
    std::span<const SecondaryIndexDeclaration> declared,
    const std::optional<DenseVectorConfig>& dense_config,
    std::span<const ComponentRecord> records);

}  // namespace quarvelle
