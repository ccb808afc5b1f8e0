// Declaring and dropping property indexes. The declarations live in the manifest; each request
// changes it by one read-modify-write under the manifest mutex, and only after the write updates
// the registry, the in-memory declarations, the memtables' postings and the build queue. Nothing
// is logged: a label token created here is persisted through the manifest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/index_decl.h"
#include "engine/core_write.h"
#include "engine/engine.h"
#include "manifest/label_registry.h"
#include "manifest/manifest_state.h"

namespace quarvelle {

// The last step of every manifest-changing administrative request, called with the manifest
// mutex held on the request's working copy: raises its id and sequence counters to the engine's,
// fills in the persistable label tokens, writes it and installs it as the engine's copy. On a
// write failure the engine's copy is unchanged and the error is thrown.
void write_manifest_update(Engine& engine, ManifestState copy);

// (info, publish level): level 0 when the declaration existed and was not failed, 3 otherwise.
std::pair<IndexInfo, PublishLevel> apply_ensure_node_property_index(Engine& engine,
                                                                    const std::string& label,
                                                                    const std::string& prop_key,
                                                                    SecondaryIndexKind kind);
std::pair<IndexInfo, PublishLevel> apply_ensure_edge_property_index(Engine& engine,
                                                                    const std::string& label,
                                                                    const std::string& prop_key,
                                                                    SecondaryIndexKind kind);

// (dropped, publish level). An unknown label answers (false, 0) without touching the manifest.
std::pair<bool, PublishLevel> apply_drop_node_property_index(Engine& engine, const std::string& label,
                                                             const std::string& prop_key,
                                                             SecondaryIndexKind kind);
std::pair<bool, PublishLevel> apply_drop_edge_property_index(Engine& engine, const std::string& label,
                                                             const std::string& prop_key,
                                                             SecondaryIndexKind kind);

// The listings' conversion: one info per declaration, in the given order, with the label's
// name. Throws ManifestError at the first label id without a name. Declarations of the other
// target are a caller's fault (std::logic_error).
std::vector<IndexInfo> node_property_index_info(std::span<const SecondaryIndexDeclaration> declarations,
                                                const LabelTokenRegistry& registry);
std::vector<IndexInfo> edge_property_index_info(std::span<const SecondaryIndexDeclaration> declarations,
                                                const LabelTokenRegistry& registry);

}  // namespace quarvelle
