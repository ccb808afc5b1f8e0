/*
 * Turns a request to declare or drop a property index into a manifest edit, then brings the
 * in-memory state in line with it. ensure_index and drop_index serve both nodes and edges; a
 * TargetTraits constant picks the side, and the apply functions only choose that constant. Both
 * resolve the label under the registry's shared lock, release it, and edit a working copy under
 * the manifest mutex. They return a publish level and leave publishing to the caller. The listings
 * only read, turning declarations into infos.
 */
#include "engine/index_admin.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/label_set.h"
#include "engine/label_token_plan.h"
#include "manifest/manifest_io.h"
#include "memtable/memtable.h"
#include "memtable/memtable_index.h"

namespace quarvelle {

namespace {

using Entity = SecondaryIndexTarget::Entity;

// The index id counter stops here, since one more increment would wrap it to 0.
constexpr uint64_t kMaxIndexId = std::numeric_limits<uint64_t>::max();

// What differs between the node and the edge requests.
struct TargetTraits {
  Entity entity;
  const char* missing_label;  // index id, label id
  const char* other_target;
};

constexpr TargetTraits kNodeTraits{
    Entity::NodeProperty, "node property index {} references missing node label label_id {}",
    "internal error: entered unreachable code: node_property_index_info called with EdgeProperty "
    "target"};
constexpr TargetTraits kEdgeTraits{
    Entity::EdgeProperty, "edge property index {} references missing edge-label label_id {}",
    "internal error: entered unreachable code: edge_property_index_info called with NodeProperty "
    "target"};

// Node and edge labels have separate id spaces, so one label_id can name different labels in each.
// The result refers into the registry: hold registry.lock while using it.
const LabelTokenSpace& space_of(const LabelTokenRegistry& registry, const TargetTraits& t) {
  return t.entity == Entity::NodeProperty ? registry.node_labels : registry.edge_labels;
}

// These four values together identify a declaration. State is not compared, so a Failed one is
// still found; the same property with another kind is a different index.
bool matches(const SecondaryIndexDeclaration& d, const TargetTraits& t, uint32_t label_id,
             const std::string& prop_key, SecondaryIndexKind kind) {
  return d.target.entity == t.entity && d.target.label_id == label_id &&
         d.target.prop_key == prop_key && d.kind == kind;
}

// The frozen memtables' byte total after their postings changed.
void recompute_frozen_bytes(Engine& engine) {
  // Summed afresh, since a posting change can alter the size of each frozen memtable; the active
  // one is not counted.
  uint64_t total = 0;
  for (const auto& slot : engine.frozen_memtables) total += memtable_approx_bytes(*slot.memtable);
  engine.immutable_memtable_bytes = total;
}

// Takes no lock itself: both callers hold registry.lock shared, which keeps `it` valid until the
// name is copied.
IndexInfo info_of(const SecondaryIndexDeclaration& d, const LabelTokenRegistry& registry,
                  const TargetTraits& t) {
  const auto& names = space_of(registry, t).ids_to_names;
  const auto it = names.find(d.target.label_id);
  if (it == names.end()) {
    throw EngineError::manifest(fmt::format(fmt::runtime(t.missing_label), d.index_id,
                                            d.target.label_id));
  }
  return IndexInfo{d.index_id, it->second, d.target.prop_key, d.kind, d.state, d.last_error};
}

std::vector<IndexInfo> infos_of(std::span<const SecondaryIndexDeclaration> declarations,
                                const LabelTokenRegistry& registry, const TargetTraits& t) {
  // One lock spans the loop, so all names in a listing come from the same registry state. The
  // caller must not already hold it.
  std::shared_lock lock(registry.lock);
  std::vector<IndexInfo> out;
  out.reserve(declarations.size());
  for (const auto& d : declarations) {
    // Checked before the lookup, because an id from the other space could resolve to an unrelated
    // name.
    if (d.target.entity != t.entity) throw std::logic_error(t.other_target);
    out.push_back(info_of(d, registry, t));
  }
  return out;
}

// Rebuild is a Failed declaration put back to Building under its old id; Unchanged is one found in
// any other state.
enum class EnsureOutcome : uint8_t { Unchanged, New, Rebuild };

// An error up to and including the manifest write is thrown before the registry, the declarations
// or the memtables change.
std::pair<IndexInfo, PublishLevel> ensure_index(Engine& engine, const TargetTraits& t,
                                                const std::string& label,
                                                const std::string& prop_key,
                                                SecondaryIndexKind kind) {
  const bool node = t.entity == Entity::NodeProperty;
  uint32_t label_id = 0;
  std::vector<LabelToken> new_node_tokens;
  std::vector<LabelToken> new_edge_tokens;
  {
    std::shared_lock lock(engine.labels->lock);
    LabelTokenPlan plan(*engine.labels);
    label_id = node ? allocate_node_label_token(plan, label) : allocate_edge_label_token(plan, label);
    // Copied out because the plan ends with this scope, while the tokens are registered only after
    // the manifest write.
    new_node_tokens = plan.new_node_labels;
    new_edge_tokens = plan.new_edge_labels;
  }

  EnsureOutcome outcome = EnsureOutcome::Unchanged;
  SecondaryIndexDeclaration entry;
  {
    std::lock_guard lock(*engine.manifest_lock);
    ManifestState copy = load_manifest_for_update(engine);
    // A new label is not in the registry yet, so the fill in write_manifest_update cannot supply
    // its token; the working copy gets it here.
    const LabelToken token{label, label_id};
    if (node) {
      record_label_tokens_in_manifest(copy, std::span<const LabelToken>(&token, 1), std::nullopt);
    } else {
      record_label_tokens_in_manifest(copy, {}, token);
    }
    auto& list = copy.secondary_indexes;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) {
      return matches(d, t, label_id, prop_key, kind);
    });
    if (it == list.end()) {
      entry.index_id = copy.next_secondary_index_id;
      entry.target = SecondaryIndexTarget{t.entity, label_id, prop_key};
      entry.kind = kind;
      entry.state = SecondaryIndexState::Building;
      list.push_back(entry);
      // With the counter at 7, the new index takes 7 and 8 is saved in the same write.
      if (copy.next_secondary_index_id != kMaxIndexId) ++copy.next_secondary_index_id;
      outcome = EnsureOutcome::New;
    } else {
      // Only a Failed entry restarts, so repeating a request for a Building index queues no second
      // build.
      if (it->state == SecondaryIndexState::Failed) {
        it->state = SecondaryIndexState::Building;
        it->last_error.reset();
        outcome = EnsureOutcome::Rebuild;
      }
      // Copied now, as `it` points into `copy`, which is moved from below.
      entry = *it;
    }
    // Runs for an unchanged declaration too, saving the label token and raised counters. The mutex
    // stays held from load to install, so another holder's update cannot be overwritten in
    // between.
    write_manifest_update(engine, std::move(copy));
  }

  // After the write, so a failed write leaves no label registered that the manifest lacks; before
  // info_of, which needs the name.
  register_new_label_tokens(*engine.labels, engine.manifest, new_node_tokens, new_edge_tokens);

  PublishLevel level = kPublishNone;
  if (outcome != EnsureOutcome::Unchanged) {
    refresh_index_declarations(*engine.declarations, engine.manifest.secondary_indexes);
    if (outcome == EnsureOutcome::New) {
      // The worker builds over segments, so records still in memtables get their postings here.
      memtable_register_property_index(*engine.active_memtable, entry);
      for (const auto& slot : engine.frozen_memtables) {
        memtable_register_property_index(*slot.memtable, entry);
      }
      recompute_frozen_bytes(engine);
    } else {
      // The postings are rebuilt from the records the memtables hold.
      memtable_update_property_indexes(*engine.active_memtable, entry.index_id);
      std::vector<std::shared_ptr<Memtable>> frozen;
      for (const auto& slot : engine.frozen_memtables) {
        memtable_update_property_indexes(*slot.memtable, entry.index_id);
        frozen.push_back(slot.memtable);
      }
      // The registration returns the frozen byte total itself, so this branch needs no
      // recompute_frozen_bytes.
      engine.immutable_memtable_bytes =
          register_property_index_all_memtables(*engine.active_memtable, frozen, entry);
    }
    ensure_index_build_worker(engine, IndexBuildJob{entry.index_id});
    level = kPublishSources;
  }

  // `entry` is a copy, so a new or restarted index is reported as Building even if the worker has
  // already moved on.
  std::shared_lock lock(engine.labels->lock);
  return {info_of(entry, *engine.labels, t), level};
}

std::pair<bool, PublishLevel> drop_index(Engine& engine, const TargetTraits& t,
                                         const std::string& label, const std::string& prop_key,
                                         SecondaryIndexKind kind) {
  uint32_t label_id = 0;
  {
    std::shared_lock lock(engine.labels->lock);
    // Checked before the lookup, so a malformed name is not answered as merely unknown.
    validate_label_token_name(label);
    const auto& names = space_of(*engine.labels, t).names_to_ids;
    const auto it = names.find(label);
    if (it == names.end()) return {false, kPublishNone};
    label_id = it->second;
  }

  std::optional<SecondaryIndexDeclaration> removed;
  {
    std::lock_guard lock(*engine.manifest_lock);
    ManifestState copy = load_manifest_for_update(engine);
    auto& list = copy.secondary_indexes;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) {
      return matches(d, t, label_id, prop_key, kind);
    });
    if (it != list.end()) {
      // Copied before the erase invalidates `it`; the memtable updates and the removal job still
      // need the declaration.
      removed = *it;
      list.erase(it);
    }
    write_manifest_update(engine, std::move(copy));
  }
  // A known label without a matching index ends here, after the manifest was written but with
  // nothing to publish.
  if (!removed) return {false, kPublishNone};

  refresh_index_declarations(*engine.declarations, engine.manifest.secondary_indexes);
  memtable_update_property_indexes(*engine.active_memtable, removed->index_id);
  for (const auto& slot : engine.frozen_memtables) {
    memtable_update_property_indexes(*slot.memtable, removed->index_id);
  }
  recompute_frozen_bytes(engine);
  // Moves from `removed`, so it must follow the last use of its index_id.
  ensure_index_build_worker(engine, IndexRemovalJob{*std::move(removed)});
  return {true, kPublishSources};
}

}  // namespace

void write_manifest_update(Engine& engine, ManifestState copy) {
  // The larger value wins, so a counter never goes backwards: a copy at 40 with the engine at 55
  // saves 55, while a copy at 60 keeps 60.
  copy.next_node_id = std::max(copy.next_node_id, engine.counters->next_node_id.load());
  copy.next_edge_id = std::max(copy.next_edge_id, engine.counters->next_edge_id.load());
  copy.next_engine_seq = std::max(copy.next_engine_seq, engine.counters->seq_high_water.load());
  fill_manifest_from_registry(copy, *engine.labels, registry_generation_bound(engine));
  write_manifest(engine.path, copy);
  engine.manifest = std::move(copy);
}

std::pair<IndexInfo, PublishLevel> apply_ensure_node_property_index(Engine& engine,
                                                                    const std::string& label,
                                                                    const std::string& prop_key,
                                                                    SecondaryIndexKind kind) {
  return ensure_index(engine, kNodeTraits, label, prop_key, kind);
}

std::pair<IndexInfo, PublishLevel> apply_ensure_edge_property_index(Engine& engine,
                                                                    const std::string& label,
                                                                    const std::string& prop_key,
                                                                    SecondaryIndexKind kind) {
  return ensure_index(engine, kEdgeTraits, label, prop_key, kind);
}

std::pair<bool, PublishLevel> apply_drop_node_property_index(Engine& engine, const std::string& label,
                                                             const std::string& prop_key,
                                                             SecondaryIndexKind kind) {
  return drop_index(engine, kNodeTraits, label, prop_key, kind);
}

std::pair<bool, PublishLevel> apply_drop_edge_property_index(Engine& engine, const std::string& label,
                                                             const std::string& prop_key,
                                                             SecondaryIndexKind kind) {
  return drop_index(engine, kEdgeTraits, label, prop_key, kind);
}

std::vector<IndexInfo> node_property_index_info(std::span<const SecondaryIndexDeclaration> declarations,
                                                const LabelTokenRegistry& registry) {
  return infos_of(declarations, registry, kNodeTraits);
}

std::vector<IndexInfo> edge_property_index_info(std::span<const SecondaryIndexDeclaration> declarations,
                                                const LabelTokenRegistry& registry) {
  return infos_of(declarations, registry, kEdgeTraits);
}

}  // namespace quarvelle
