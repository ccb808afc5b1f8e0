// The engine's in-memory forms of the declared property indexes: the list in manifest order and
// the lookup map by (target, label, key, kind), and the fingerprint that recognises an unchanged
// set of ready declarations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index_decl.h"

namespace quarvelle {

// (target code, label id) -> property key -> kind -> declaration. At most one equality and one
// range declaration per (target, label, key).
struct SecondaryIndexDeclarationMap {
  struct KindSlots {
    std::optional<SecondaryIndexDeclaration> equality;
    std::optional<SecondaryIndexDeclaration> range;
  };
  struct TargetKey {
    uint8_t target_code = 0;
    uint32_t label_id = 0;
    bool operator==(const TargetKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const TargetKey& k) {
      return H::combine(std::move(h), k.target_code, k.label_id);
    }
  };
  absl::flat_hash_map<TargetKey, absl::flat_hash_map<std::string, KindSlots>> by_target;

  const SecondaryIndexDeclaration* find(const SecondaryIndexTarget& target,
                                        SecondaryIndexKind kind) const;
};

// Throws ManifestError for a repeated range target ("duplicate range declaration loaded from
// manifest for {} property ({}, {})") or a repeated (target, kind) ("duplicate secondary index
// declaration loaded from manifest: {}").
SecondaryIndexDeclarationMap load_secondary_index_declarations(
    std::span<const SecondaryIndexDeclaration> entries);

std::vector<SecondaryIndexDeclaration> collect_secondary_index_declarations(
    std::span<const SecondaryIndexDeclaration> entries);

struct DeclaredIndexStatsFingerprint {
  uint64_t index_id = 0;
  uint8_t target = 0;
  uint8_t kind = 0;
  uint32_t target_label_id = 0;
  std::string prop_key;

  auto operator<=>(const DeclaredIndexStatsFingerprint&) const = default;
};

// The ready declarations, sorted.
std::vector<DeclaredIndexStatsFingerprint> collect_fingerprint_entries(
    std::span<const SecondaryIndexDeclaration> declarations);
uint64_t fnv1a_declaration_entries(std::span<const DeclaredIndexStatsFingerprint> entries);
// The fingerprint of a one-declaration list; a declaration that is not ready hashes as empty.
uint64_t declaration_fingerprint(const SecondaryIndexDeclaration& declaration);

}  // namespace quarvelle
