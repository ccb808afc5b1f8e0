// Writing the property index sidecars: the entries of one declared index in one segment, the
// rules that put them in their stored order, the two payload encoders, and the names and
// identity (path, fingerprint, dependencies) every writer of such a file gives it. Flushes,
// compactions and the index build all write sidecars through these, so one segment's sidecar
// is the same bytes whoever wrote it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/btree_map.h>

#include "core/index_decl.h"
#include "core/prop_value.h"
#include "core/range_key.h"
#include "segment/component_file.h"
#include "segment/component_kind.h"

namespace quarvelle {

// Value hash to the ids holding a value of that hash (node ids of a node index, edge ids of an
// edge index). Distinct values may share a hash and then share a list: readers verify every
// candidate against its record, so a shared list costs a verification, never a wrong answer.
// Ascending by hash; once finished every list is ascending without repeats.
using EqualityEntries = absl::btree_map<uint64_t, std::vector<uint64_t>>;

// One (sort key, id) pair of a range index.
struct RangeEntry {
  NumericRangeSortKey key;
  uint64_t id = 0;

  // Key bytes unsigned from the first, then the id: the stored order.
  auto operator<=>(const RangeEntry&) const = default;
};
using RangeEntries = std::vector<RangeEntry>;

// Adds `id` under the value's hash. Every kind of value is indexed, null and non-finite floats
// included; 4, 4u and 4.0 share a hash, [1] and [1.0] do not (only a top-level number takes its
// numeric form). Ids are grouped by hash alone: no two values are ever merged into one entry, so
// values the hash cannot tell apart still keep each of their ids.
void add_equality_entry(EqualityEntries& entries, const PropValue& value, uint64_t id);
// Adds (key, id) for an Int, a UInt or a finite Float; false (nothing added) for any other value.
bool add_range_entry(RangeEntries& entries, const PropValue& value, uint64_t id);

// (value hash, id) pairs as a builder collects them, in any order and with repeats.
using EqualityPairs = std::vector<std::pair<uint64_t, uint64_t>>;
// Adds (the value's hash, id) as add_equality_entry files it.
void add_equality_pair(EqualityPairs& pairs, const PropValue& value, uint64_t id);
// The finished entries of the pairs: what add_equality_entry for each pair and then
// finish_equality_entries give. One sort of the pairs, and each list filled at its final size,
// cost far less than a map probe and a list append per pair.
EqualityEntries finished_equality_entries(EqualityPairs pairs);

// Sorts every id list and removes repeated ids; hashes whose list is empty are dropped.
void finish_equality_entries(EqualityEntries& entries);
// The same keeping hashes whose list is empty: a sidecar assembled from other sidecars keeps
// every group they listed, so its group count still tells how many values the inputs knew.
void sort_equality_entry_ids(EqualityEntries& entries);
// Sorts by (key, id) and removes repeated pairs.
void finish_range_entries(RangeEntries& entries);

// u64 G; G groups of (u64 hash, u64 offset of the group's first id, u32 id count) in ascending
// hash order, the first offset 8 + 20G; then the ids of all groups back to back. The entries must
// be finished. InvalidOperation for a list longer than a u32 count holds; IoError from the file.
void write_equality_sidecar_payload(ComponentFileWriter& out, const EqualityEntries& entries);
// u64 N, then N entries of (24 key bytes, u64 id), in the order given (finished entries).
void write_range_sidecar_payload(ComponentFileWriter& out, std::span<const RangeEntry> entries);

// --- names and identity ---

inline constexpr std::string_view kSecondaryIndexDirName = "secondary_indexes";

// The component kind of a declaration's sidecar.
ComponentKind property_sidecar_kind(SecondaryIndexTarget::Entity target, SecondaryIndexKind kind);
// The base relative path, "secondary_indexes/node_prop_eq_7.dat" for node equality index 7.
std::string property_sidecar_relative_path(SecondaryIndexTarget::Entity target,
                                           SecondaryIndexKind kind, uint64_t index_id);
// The semantic fingerprint of the sidecar's writer tag with the index id as its one setting.
uint64_t property_sidecar_build_fingerprint(SecondaryIndexTarget::Entity target,
                                            SecondaryIndexKind kind, uint64_t index_id);
// The source group a target's sidecars depend on: 2 (node records) or 1 (edge records).
uint8_t property_sidecar_source_group(SecondaryIndexTarget::Entity target);
// The two dependencies of a sidecar: its source group with that group's digest, then the
// declaration's own dependency.
std::vector<ComponentDependency> property_sidecar_dependencies(
    const SecondaryIndexDeclaration& declaration, const Digest32& source_group_digest);

// A new segment's sidecar of the declaration (of `kind`, for `target`) under its base name:
// creates the file, lets `write_payload` write the payload and finishes it with the two
// dependencies. IoError from the file; a file left unfinished by a failure stays.
ComponentRecord write_property_sidecar_file(
    const std::filesystem::path& segment_dir, uint64_t segment_id,
    const SecondaryIndexDeclaration& declaration, SecondaryIndexTarget::Entity target,
    SecondaryIndexKind kind, const Digest32& source_group_digest,
    const std::function<void(ComponentFileWriter&)>& write_payload);

}  // namespace quarvelle
