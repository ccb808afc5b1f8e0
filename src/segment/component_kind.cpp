/*
 * Answers the fixed questions about a component kind and turns wire tags and keys into typed
 * values or message text. Names and contracts sit in two constant tables indexed by kind_position,
 * so the enum, both tables and the numeric ranges of kind_allowed_in_core have to keep one order.
 * Tags read from a file go through component_kind_from_tag, which keeps a foreign number from
 * becoming an index into those tables.
 */
#include "segment/component_kind.h"

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/text_form.h"

namespace quarvelle {

namespace {

// The array size is fixed, so a surplus name fails to compile, but a forgotten one leaves an empty
// string at the end and a swapped pair goes unnoticed: hold the list against the enum when either
// changes.
constexpr std::array<std::string_view, kComponentKindCount> kKindNames = {
    "NodeRecords",
    "EdgeRecords",
    "NodeMetadata",
    "EdgeMetadata",
    "Tombstones",
    "KeyIndex",
    "NodeLabelIndex",
    "EdgeLabelIndex",
    "EdgeTripleIndex",
    "AdjOutIndex",
    "AdjOutPostings",
    "AdjInIndex",
    "AdjInPostings",
    "TimestampIndex",
    "LegacyNodePropertyIndex",
    "NodePropertyHashMetadata",
    "NodePropertyEqualityIndex",
    "NodePropertyRangeIndex",
    "EdgeWeightIndex",
    "EdgeUpdatedAtIndex",
    "EdgeValidFromIndex",
    "EdgeValidToIndex",
    "DegreeDelta",
    "PlannerStats",
    "NodeVectorMetadata",
    "NodeDenseVectorBlob",
    "NodeSparseVectorBlob",
    "DenseHnswMetadata",
    "DenseHnswGraph",
    "SparsePostingIndex",
    "SparsePostings",
    "EdgePropertyEqualityIndex",
    "EdgePropertyRangeIndex",
    "PackedSegmentContainer",
};

constexpr ComponentContract req(ComponentTrust t) {
  return {false, ComponentRequirement::required(), t};
}
// The fallback is stored as the raw requirement byte, so it has to be 0 to 6: a 7 would read as
// having no fallback, and an 8 would read as required.
constexpr ComponentContract opt(uint8_t fallback, ComponentTrust t) {
  return {true, ComponentRequirement::optional(fallback), t};
}

using T = ComponentTrust;
// Looked up by position alone; the trailing kind names are for the reader and the compiler checks
// none of them.
constexpr std::array<ComponentContract, kComponentKindCount> kContracts = {
    req(T::PrimaryRecords),        // NodeRecords
    req(T::PrimaryRecords),        // EdgeRecords
    req(T::RecordMetadata),        // NodeMetadata
    req(T::RecordMetadata),        // EdgeMetadata
    req(T::RecordMetadata),        // Tombstones
    req(T::CoreIndex),             // KeyIndex
    req(T::CoreIndex),             // NodeLabelIndex
    req(T::CoreIndex),             // EdgeLabelIndex
    req(T::CoreIndex),             // EdgeTripleIndex
    req(T::CoreIndex),             // AdjOutIndex
    req(T::CoreIndex),             // AdjOutPostings
    req(T::CoreIndex),             // AdjInIndex
    req(T::CoreIndex),             // AdjInPostings
    req(T::CoreIndex),             // TimestampIndex
    opt(3, T::SecondaryIndex),     // LegacyNodePropertyIndex
    opt(3, T::SecondaryIndex),     // NodePropertyHashMetadata
    opt(3, T::SecondaryIndex),     // NodePropertyEqualityIndex
    opt(3, T::SecondaryIndex),     // NodePropertyRangeIndex
    opt(0, T::SecondaryIndex),     // EdgeWeightIndex
    opt(0, T::SecondaryIndex),     // EdgeUpdatedAtIndex
    opt(0, T::SecondaryIndex),     // EdgeValidFromIndex
    opt(0, T::SecondaryIndex),     // EdgeValidToIndex
    opt(2, T::DegreeCache),        // DegreeDelta
    opt(5, T::PlannerStatistics),  // PlannerStats
    req(T::AuxiliaryBlob),         // NodeVectorMetadata
    req(T::AuxiliaryBlob),         // NodeDenseVectorBlob
    req(T::AuxiliaryBlob),         // NodeSparseVectorBlob
    opt(4, T::VectorIndex),        // DenseHnswMetadata
    opt(4, T::VectorIndex),        // DenseHnswGraph
    opt(4, T::VectorIndex),        // SparsePostingIndex
    opt(4, T::VectorIndex),        // SparsePostings
    opt(3, T::SecondaryIndex),     // EdgePropertyEqualityIndex
    opt(3, T::SecondaryIndex),     // EdgePropertyRangeIndex
    req(T::AuxiliaryBlob),         // PackedSegmentContainer
};

}  // namespace

// component_kind_from_tag and ComponentKey::of both go by this answer: a kind that falls to the
// default has an index id refused on the wire and zeroed in its key.
bool kind_has_index_id(ComponentKind kind) {
  switch (kind) {
    case ComponentKind::NodePropertyEqualityIndex:
    case ComponentKind::NodePropertyRangeIndex:
    case ComponentKind::EdgePropertyEqualityIndex:
    case ComponentKind::EdgePropertyRangeIndex:
      return true;
    default:
      return false;
  }
}

// The numbers are enum positions: 0 to 13 run from NodeRecords to TimestampIndex, 18 to 21 from
// EdgeWeightIndex to EdgeValidToIndex, 24 to 26 from NodeVectorMetadata to NodeSparseVectorBlob. A
// kind inserted ahead of any of these shifts the ranges silently.
bool kind_allowed_in_core(ComponentKind kind) {
  const size_t p = kind_position(kind);
  return p <= 13 || (p >= 18 && p <= 21) || (p >= 24 && p <= 26);
}

std::string_view component_kind_name(ComponentKind kind) { return kKindNames[kind_position(kind)]; }

std::string component_key_text(const ComponentKey& key) {
  if (!kind_has_index_id(key.kind)) return std::string(component_kind_name(key.kind));
  return fmt::format("{} {{ index_id: {} }}", component_kind_name(key.kind), key.index_id);
}

// Tag 17 is position 16, NodePropertyEqualityIndex, and needs an index id; tag 6 is position 5,
// KeyIndex, and must come without one.
std::optional<ComponentKey> component_kind_from_tag(uint32_t tag,
                                                    std::optional<uint64_t> index_id) {
  // An unknown tag returns before its index id is looked at, so it is not refused for having or
  // lacking one. The cast below relies on this range check.
  if (tag == 0 || tag > kComponentKindCount) return std::nullopt;
  const auto kind = static_cast<ComponentKind>(tag - 1);
  if (kind_has_index_id(kind)) {
    if (!index_id) {
      throw EngineError::manifest(fmt::format("component kind tag {} requires index_id", tag));
    }
    return ComponentKey{kind, *index_id};
  }
  if (index_id) {
    throw EngineError::manifest(fmt::format("component kind tag {} does not accept index_id", tag));
  }
  return ComponentKey{kind, 0};
}

const ComponentContract& component_contract(ComponentKind kind) {
  return kContracts[kind_position(kind)];
}

uint64_t handle_payload_len(const ComponentHandle& handle) {
  if (const auto* f = std::get_if<ExternalFile>(&handle)) return f->payload_len;
  return std::get<PackedRange>(handle).len;
}

std::string component_availability_text(const ComponentAvailability& a) {
  using S = ComponentAvailability::State;
  std::string_view name;
  // Available and Missing return at once, so a reason set on them is not shown; the other states
  // share the tail below.
  switch (a.state) {
    case S::Available: return "Available";
    case S::Missing: return "Missing";
    case S::Incompatible: name = "Incompatible"; break;
    case S::CorruptIdentity: name = "CorruptIdentity"; break;
    case S::Unsupported: name = "Unsupported"; break;
  }
  std::string out(name);
  out += " { reason: ";
  append_quoted(out, a.reason);
  out += " }";
  return out;
}

}  // namespace quarvelle
