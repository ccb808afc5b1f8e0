/*
 * Turns the flat list of declarations into a nested lookup map that admits one declaration per
 * target, property and kind, and reduces the ready ones to a 64-bit hash. Loading and lookup build
 * their keys through the same target code, so what one stores the other finds. For the hash,
 * collect_fingerprint_entries filters and sorts, fnv1a_declaration_entries folds the result byte
 * by byte in the order given, and declaration_fingerprint runs both over a single declaration.
 */
#include "access/index_declarations.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/fnv.h"

namespace quarvelle {

namespace {

uint8_t target_code(const SecondaryIndexTarget& t) { return static_cast<uint8_t>(t.entity); }

struct RangeTarget {
  uint8_t code;
  uint32_t label;
  std::string key;
  bool operator==(const RangeTarget&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const RangeTarget& r) {
    return H::combine(std::move(h), r.code, r.label, r.key);
  }
};

}  // namespace

// The pointer refers to the map's own slot, so it holds only while the map lives and is not
// changed. Null covers a missing target, a missing property and an empty slot for the kind alike.
const SecondaryIndexDeclaration* SecondaryIndexDeclarationMap::find(
    const SecondaryIndexTarget& target, SecondaryIndexKind kind) const {
  const auto t = by_target.find(TargetKey{target_code(target), target.label_id});
  if (t == by_target.end()) return nullptr;
  const auto k = t->second.find(target.prop_key);
  if (k == t->second.end()) return nullptr;
  const auto& slot = kind == SecondaryIndexKind::Equality ? k->second.equality : k->second.range;
  return slot ? &*slot : nullptr;
}

SecondaryIndexDeclarationMap load_secondary_index_declarations(
    std::span<const SecondaryIndexDeclaration> entries) {
  SecondaryIndexDeclarationMap map;
  absl::flat_hash_set<RangeTarget> range_targets;
  for (const auto& e : entries) {
    const uint8_t code = target_code(e.target);
    if (e.kind == SecondaryIndexKind::Range &&
        !range_targets.insert(RangeTarget{code, e.target.label_id, e.target.prop_key}).second) {
      throw EngineError::manifest(fmt::format(
          "duplicate range declaration loaded from manifest for {} property ({}, {})",
          code == 0 ? "node" : "edge", e.target.label_id, e.target.prop_key));
    }
    auto& slots = map.by_target[{code, e.target.label_id}][e.target.prop_key];
    auto& slot = e.kind == SecondaryIndexKind::Equality ? slots.equality : slots.range;
    // A repeated range declaration has already thrown above, so this catches a second equality
    // declaration.
    if (slot) {
      std::string text;
      append_index_target(text, e.target);
      throw EngineError::manifest(
          fmt::format("duplicate secondary index declaration loaded from manifest: {}", text));
    }
    slot = e;
  }
  return map;
}

std::vector<SecondaryIndexDeclaration> collect_secondary_index_declarations(
    std::span<const SecondaryIndexDeclaration> entries) {
  return {entries.begin(), entries.end()};
}

std::vector<DeclaredIndexStatsFingerprint> collect_fingerprint_entries(
    std::span<const SecondaryIndexDeclaration> declarations) {
  std::vector<DeclaredIndexStatsFingerprint> out;
  for (const auto& d : declarations) {
    if (d.state != SecondaryIndexState::Ready) continue;
    out.push_back({d.index_id, target_code(d.target), static_cast<uint8_t>(d.kind),
                   d.target.label_id, d.target.prop_key});
  }
  // Members compare in declaration order, index_id first, so the same ready set hashes alike
  // whatever order the manifest lists it in.
  std::stable_sort(out.begin(), out.end());
  return out;
}

uint64_t fnv1a_declaration_entries(std::span<const DeclaredIndexStatsFingerprint> entries) {
  uint64_t hash = kFnv1a64OffsetBasis;
  auto put = [&](uint8_t b) {
    hash ^= b;
    hash *= kFnv1a64Prime;
  };
  for (const auto& e : entries) {
    // Low byte first whatever the host's byte order: index_id 258 feeds 2, 1 and then six zeros.
    for (int i = 0; i < 8; ++i) put(static_cast<uint8_t>(e.index_id >> (8 * i)));
    put(e.target);
    put(static_cast<uint8_t>(e.kind + 1));
    for (int i = 0; i < 4; ++i) put(static_cast<uint8_t>(e.target_label_id >> (8 * i)));
    for (char c : e.prop_key) put(static_cast<uint8_t>(c));
  }
  return hash;
}

uint64_t declaration_fingerprint(const SecondaryIndexDeclaration& declaration) {
  const auto entries = collect_fingerprint_entries(std::span(&declaration, 1));
  return fnv1a_declaration_entries(entries);
}

}  // namespace quarvelle
