/*
 * Collects the entries of one property index, puts them in stored order and writes them as a
 * sidecar component file. Entries arrive unordered and with repeats; a finishing step must sort
 * and deduplicate them before an encoder runs, because the encoders write what they are given in
 * the order they find it. Both encoders stage their bytes on the way to the hashing writer. The
 * file's path, key and fingerprint all follow from target, kind and index id.
 */
#include "segment/property_sidecar_write.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "memtable/memtable_index.h"
#include "segment/component_digest.h"
#include "segment/property_index_layout.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

// Payload bytes are gathered into runs of this size before they go to the hashing writer, so
// that neither the file buffer nor the digest is fed a few bytes at a time.
constexpr size_t kStageSize = 8192;

// Nothing is flushed on destruction: whoever fills the stage must call flush() last, or the end of
// the payload reaches neither the file nor its digest.
class StagedPayload {
 public:
  explicit StagedPayload(ComponentFileWriter& out) : out_(out) {}

  template <typename T>
  void put(T value) {
    // A value is never split between runs: with 8188 bytes staged, a u64 would end at 8196, past
    // 8192, so those 8188 bytes go out first.
    if (used_ + sizeof(T) > stage_.size()) flush();
    put_le(stage_.data() + used_, value);
    used_ += sizeof(T);
  }
  void put_bytes(std::span<const uint8_t> bytes) {
    // The span must itself fit an empty stage, as the 24 key bytes of a range entry do.
    if (used_ + bytes.size() > stage_.size()) flush();
    std::copy(bytes.begin(), bytes.end(), stage_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += bytes.size();
  }
  void flush() {
    if (used_ == 0) return;
    write_hashed_bytes(out_, ByteSpan(stage_.data(), used_));
    used_ = 0;
  }

 private:
  ComponentFileWriter& out_;
  std::array<uint8_t, kStageSize> stage_{};
  size_t used_ = 0;
};

bool is_node(SecondaryIndexTarget::Entity target) {
  return target == SecondaryIndexTarget::Entity::NodeProperty;
}

bool is_equality(SecondaryIndexKind kind) { return kind == SecondaryIndexKind::Equality; }

}  // namespace

// A new hash gets its list here. Ids are appended unsorted and with repeats, which
// validate_equality_sidecar would refuse, so the entries need finishing before they are written.
void add_equality_entry(EqualityEntries& entries, const PropValue& value, uint64_t id) {
  entries[equality_value_hash(value)].push_back(id);
}

void add_equality_pair(EqualityPairs& pairs, const PropValue& value, uint64_t id) {
  pairs.emplace_back(equality_value_hash(value), id);
}

EqualityEntries finished_equality_entries(EqualityPairs pairs) {
  // Sorting by (hash, id) brings each group together with its ids already ascending, so one unique
  // pass removes all repeats. (5,9), (3,1), (5,2), (5,9) becomes 3 with {1} and 5 with {2, 9}.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  EqualityEntries entries;
  for (size_t first = 0; first < pairs.size();) {
    // A group starts with the pair at `first`, so no list is ever empty and the loop always
    // advances.
    size_t end = first + 1;
    while (end < pairs.size() && pairs[end].first == pairs[first].first) ++end;
    std::vector<uint64_t> ids;
    ids.reserve(end - first);
    for (size_t k = first; k < end; ++k) ids.push_back(pairs[k].second);
    // Hashes arrive ascending: each group goes in at the end, without a search.
    entries.emplace_hint(entries.end(), pairs[first].first, std::move(ids));
    first = end;
  }
  return entries;
}

// The entry is appended unsorted; finish_range_entries must run before the payload is written.
bool add_range_entry(RangeEntries& entries, const PropValue& value, uint64_t id) {
  const std::optional<NumericRangeSortKey> key = encode_numeric_range_key(value);
  if (!key) return false;
  entries.push_back({*key, id});
  return true;
}

void sort_equality_entry_ids(EqualityEntries& entries) {
  for (auto& [hash, ids] : entries) {
    if (ids.size() > 1) {
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
  }
}

void finish_equality_entries(EqualityEntries& entries) {
  absl::erase_if(entries, [](const auto& group) { return group.second.empty(); });
  sort_equality_entry_ids(entries);
}

void finish_range_entries(RangeEntries& entries) {
  std::sort(entries.begin(), entries.end());
  // Only pairs equal in both key and id collapse: (k,1), (k,1), (k,2) keeps (k,1) and (k,2).
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

void write_equality_sidecar_payload(ComponentFileWriter& out, const EqualityEntries& entries) {
  using namespace equality_sidecar;
  const uint64_t group_count = entries.size();
  StagedPayload payload(out);
  payload.put<uint64_t>(group_count);
  // Offsets count from the start of the payload. Two groups of 3 and 1 ids have a table ending at
  // 8 + 20 * 2 = 48, so their ids start at 48 and 48 + 8 * 3 = 72, and the payload ends at 80.
  uint64_t ids_at = kGroupsAt + kGroupSize * group_count;
  for (const auto& [hash, ids] : entries) {
    if (ids.size() > std::numeric_limits<uint32_t>::max()) {
      throw EngineError::invalid_operation(fmt::format(
          "secondary equality sidecar group holds {} ids, more than a group can count",
          ids.size()));
    }
    payload.put<uint64_t>(hash);
    payload.put<uint64_t>(ids_at);
    payload.put<uint32_t>(static_cast<uint32_t>(ids.size()));
    ids_at += kIdSize * ids.size();
  }
  // The ids must follow in the same map order as the table above, since each offset was computed
  // from the sizes of the groups before it.
  for (const auto& [hash, ids] : entries) {
    for (const uint64_t id : ids) payload.put<uint64_t>(id);
  }
  payload.flush();
}

// Each entry takes 24 + 8 = 32 bytes, so three entries make 8 + 96 = 104. The reader's header
// check compares this length with the count.
void write_range_sidecar_payload(ComponentFileWriter& out, std::span<const RangeEntry> entries) {
  StagedPayload payload(out);
  payload.put<uint64_t>(entries.size());
  for (const RangeEntry& e : entries) {
    payload.put_bytes(e.key.bytes);
    payload.put<uint64_t>(e.id);
  }
  payload.flush();
}

ComponentKind property_sidecar_kind(SecondaryIndexTarget::Entity target, SecondaryIndexKind kind) {
  using K = ComponentKind;
  if (is_node(target)) return is_equality(kind) ? K::NodePropertyEqualityIndex : K::NodePropertyRangeIndex;
  return is_equality(kind) ? K::EdgePropertyEqualityIndex : K::EdgePropertyRangeIndex;
}

// The stem is chosen by the same two tests as property_sidecar_kind; the two must change together.
std::string property_sidecar_relative_path(SecondaryIndexTarget::Entity target,
                                           SecondaryIndexKind kind, uint64_t index_id) {
  const std::string_view stem = is_node(target) ? (is_equality(kind) ? "node_prop_eq" : "node_prop_range")
                                                : (is_equality(kind) ? "edge_prop_eq" : "edge_prop_range");
  return fmt::format("{}/{}_{}.dat", kSecondaryIndexDirName, stem, index_id);
}

uint64_t property_sidecar_build_fingerprint(SecondaryIndexTarget::Entity target,
                                            SecondaryIndexKind kind, uint64_t index_id) {
  // The writer tag of the kind ("semantic.node_prop_eq.v2", ...), which the open checks against.
  const std::array<uint64_t, 1> settings = {index_id};
  return semantic_fingerprint(*component_writer_name(property_sidecar_kind(target, kind)), settings);
}

uint8_t property_sidecar_source_group(SecondaryIndexTarget::Entity target) {
  return is_node(target) ? 2 : 1;
}

std::vector<ComponentDependency> property_sidecar_dependencies(
    const SecondaryIndexDeclaration& declaration, const Digest32& source_group_digest) {
  std::vector<ComponentDependency> deps;
  deps.reserve(2);
  deps.push_back({ComponentDependency::SourceGroup{
      property_sidecar_source_group(declaration.target.entity), source_group_digest}});
  deps.push_back(secondary_index_declaration_digest(declaration));
  return deps;
}

// Path, key and fingerprint use `target`, while the source group dependency uses the declaration's
// own entity, so both must name the same entity. If `write_payload` throws, the component is never
// finished and no record is returned.
ComponentRecord write_property_sidecar_file(
    const std::filesystem::path& segment_dir, uint64_t segment_id,
    const SecondaryIndexDeclaration& declaration, SecondaryIndexTarget::Entity target,
    SecondaryIndexKind kind, const Digest32& source_group_digest,
    const std::function<void(ComponentFileWriter&)>& write_payload) {
  const uint64_t id = declaration.index_id;
  ComponentFileWriter file = create_external_component_file(
      segment_dir, segment_id, property_sidecar_relative_path(target, kind, id),
      ComponentKey::of(property_sidecar_kind(target, kind), id),
      property_sidecar_build_fingerprint(target, kind, id));
  write_payload(file);
  return finish_external_component(std::move(file),
                                   property_sidecar_dependencies(declaration, source_group_digest));
}

}  // namespace quarvelle
