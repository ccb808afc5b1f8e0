// The vocabulary of segment components: the 34 kinds with their fixed contracts, the record that
// describes one component of a segment and where its bytes lie, and the availability an open
// segment keeps per component.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/checksum.h"
#include "core/index_decl.h"
#include "manifest/manifest_state.h"  // kSegmentFormatVersion

namespace quarvelle {

using Digest32 = Sha256Digest;

// The position is the in-memory value; files carry position + 1 as the kind tag.
enum class ComponentKind : uint8_t {
  NodeRecords,
  EdgeRecords,
  NodeMetadata,
  EdgeMetadata,
  Tombstones,
  KeyIndex,
  NodeLabelIndex,
  EdgeLabelIndex,
  EdgeTripleIndex,
  AdjOutIndex,
  AdjOutPostings,
  AdjInIndex,
  AdjInPostings,
  TimestampIndex,
  LegacyNodePropertyIndex,
  NodePropertyHashMetadata,
  NodePropertyEqualityIndex,
  NodePropertyRangeIndex,
  EdgeWeightIndex,
  EdgeUpdatedAtIndex,
  EdgeValidFromIndex,
  EdgeValidToIndex,
  DegreeDelta,
  PlannerStats,
  NodeVectorMetadata,
  NodeDenseVectorBlob,
  NodeSparseVectorBlob,
  DenseHnswMetadata,
  DenseHnswGraph,
  SparsePostingIndex,
  SparsePostings,
  EdgePropertyEqualityIndex,
  EdgePropertyRangeIndex,
  PackedSegmentContainer,
};

inline constexpr size_t kComponentKindCount = 34;
inline constexpr uint32_t kComponentLogicalFormatVersion = 1;
inline constexpr uint64_t kIdentityHeaderSize = 192;
inline constexpr std::string_view kPackedCoreFileName = "segment.core";

constexpr size_t kind_position(ComponentKind kind) { return static_cast<size_t>(kind); }
constexpr uint32_t kind_tag(ComponentKind kind) { return static_cast<uint32_t>(kind) + 1; }
// The four property-index kinds, the only ones that carry a secondary-index id.
bool kind_has_index_id(ComponentKind kind);
// Whether the kind's payload may (and must) lie inside "segment.core".
bool kind_allowed_in_core(ComponentKind kind);
std::string_view component_kind_name(ComponentKind kind);

// A kind with its index id (0 for kinds without one): two components of a segment are the same
// exactly when their keys are equal.
struct ComponentKey {
  ComponentKind kind = ComponentKind::NodeRecords;
  uint64_t index_id = 0;

  static ComponentKey of(ComponentKind kind, uint64_t index_id = 0) {
    return {kind, kind_has_index_id(kind) ? index_id : 0};
  }
  uint32_t tag() const { return kind_tag(kind); }
  // The index id as the wire carries it: present for the four index kinds only.
  std::optional<uint64_t> wire_index_id() const {
    return kind_has_index_id(kind) ? std::optional<uint64_t>(index_id) : std::nullopt;
  }
  bool operator==(const ComponentKey&) const = default;
  auto operator<=>(const ComponentKey&) const = default;

  template <typename H>
  friend H AbslHashValue(H h, const ComponentKey& k) {
    return H::combine(std::move(h), static_cast<uint8_t>(k.kind), k.index_id);
  }
};

// "KeyIndex", or "NodePropertyEqualityIndex { index_id: 3 }" for the index kinds.
std::string component_key_text(const ComponentKey& key);

// Decodes a kind tag with its optional index id. Nothing for a tag this build does not know
// (0 or above 34); a ManifestError when the index id disagrees with the kind.
std::optional<ComponentKey> component_kind_from_tag(uint32_t tag, std::optional<uint64_t> index_id);

// One byte: 0 to 6 optional with that fallback, 7 optional without fallback, 8 required.
struct ComponentRequirement {
  uint8_t value = 8;

  static constexpr ComponentRequirement required() { return {8}; }
  static constexpr ComponentRequirement optional(std::optional<uint8_t> fallback) {
    return {fallback ? *fallback : uint8_t{7}};
  }
  bool is_required() const { return value == 8; }
  std::optional<uint8_t> fallback() const {
    return value <= 6 ? std::optional<uint8_t>(value) : std::nullopt;
  }
  bool operator==(const ComponentRequirement&) const = default;
};

enum class ComponentTrust : uint8_t {
  PrimaryRecords = 0,
  RecordMetadata = 1,
  CoreIndex = 2,
  SecondaryIndex = 3,
  DegreeCache = 4,
  PlannerStatistics = 5,
  VectorIndex = 6,
  AuxiliaryBlob = 7,
};

struct ComponentContract {
  bool optional = false;
  ComponentRequirement requirement;
  ComponentTrust trust = ComponentTrust::PrimaryRecords;
};

const ComponentContract& component_contract(ComponentKind kind);

// The payload is [payload_offset, payload_offset + payload_len) of the file at relative_path.
struct ExternalFile {
  std::string relative_path;
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
  bool operator==(const ExternalFile&) const = default;
};

// The payload is [offset, offset + len) of the payload of "segment.core".
struct PackedRange {
  uint64_t offset = 0;
  uint64_t len = 0;
  Digest32 container_component_id{};
  bool operator==(const PackedRange&) const = default;
};

using ComponentHandle = std::variant<ExternalFile, PackedRange>;

uint64_t handle_payload_len(const ComponentHandle& handle);

// One input a component was derived from. The digests over these are in component_digest.h.
struct ComponentDependency {
  // Another component of the same segment.
  struct Component {
    ComponentKey kind;
    Digest32 component_id{};
    bool operator==(const Component&) const = default;
  };
  // Source group 0 to 8 (8 is the segment data identity).
  struct SourceGroup {
    uint8_t group = 0;
    Digest32 digest{};
    bool operator==(const SourceGroup&) const = default;
  };
  struct DeclaredIndex {
    uint64_t index_id = 0;
    uint64_t fingerprint = 0;
    SecondaryIndexTarget::Entity target = SecondaryIndexTarget::Entity::NodeProperty;
    SecondaryIndexKind index_kind = SecondaryIndexKind::Equality;
    bool operator==(const DeclaredIndex&) const = default;
  };
  struct DenseVectorConfigFingerprint {
    uint64_t fingerprint = 0;
    bool operator==(const DenseVectorConfigFingerprint&) const = default;
  };
  struct SparseVectorConfigFingerprint {
    uint64_t fingerprint = 0;
    bool operator==(const SparseVectorConfigFingerprint&) const = default;
  };
  struct OtherFingerprint {
    uint64_t fingerprint = 0;
    bool operator==(const OtherFingerprint&) const = default;
  };

  std::variant<Component, SourceGroup, DeclaredIndex, DenseVectorConfigFingerprint,
               SparseVectorConfigFingerprint, OtherFingerprint>
      value;

  bool operator==(const ComponentDependency&) const = default;
};

struct ComponentRecord {
  Digest32 component_id{};
  ComponentKind kind = ComponentKind::NodeRecords;
  uint64_t index_id = 0;  // 0 unless kind_has_index_id(kind)
  uint32_t logical_format_version = kComponentLogicalFormatVersion;
  uint64_t created_generation = 1;
  ComponentRequirement requirement;
  ComponentTrust trust_class = ComponentTrust::PrimaryRecords;
  ComponentHandle handle;
  uint64_t payload_len = 0;
  std::optional<Digest32> payload_digest;
  Digest32 dependency_digest{};
  std::vector<ComponentDependency> dependencies;
  uint64_t build_fingerprint = 0;

  ComponentKey key() const { return ComponentKey::of(kind, index_id); }
  bool operator==(const ComponentRecord&) const = default;
};

struct ComponentAvailability {
  enum class State : uint8_t { Available, Missing, Incompatible, CorruptIdentity, Unsupported };
  State state = State::Available;
  std::string reason;  // Incompatible, CorruptIdentity and Unsupported only

  bool operator==(const ComponentAvailability&) const = default;
};

// "Available", or `Incompatible { reason: "..." }` with the reason quoted and escaped.
std::string component_availability_text(const ComponentAvailability& availability);

}  // namespace quarvelle
