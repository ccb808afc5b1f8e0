// Batches and graph patches: every entry is planned as if the earlier entries of the request were
// already applied, while the stored state is read once per request and kind. Request-local
// overlays carry what earlier entries did: keys claimed and released, label sets given, triples
// planned, and for patches the latest op of each edge and the edges touching each node.
#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/label_set.h"
#include "core/prop_codec.h"
#include "core/vector_check.h"
#include "engine/cpu_pool.h"
#include "engine/write_plan_common.h"
#include "engine/write_plan_sources.h"
#include "graph/neighbors.h"

namespace quarvelle {

namespace {

// (label id, key); the keys point into the request's entries, which outlive the plan.
using KeyPair = std::pair<uint32_t, std::string_view>;

// The distinct label lists that entries have met so far, each kept by the first entry that has
// it. A batch gives its nodes a few lists over and over, and a list met before needs neither its
// names checked nor its ids found again. Past kFew lists, the others are not kept.
class LabelListMemo {
 public:
  static constexpr uint8_t kNotKept = 0xFF;

  // The list's position among those kept, a new one taking the next; kNotKept once full.
  uint8_t position_of(const std::vector<std::string>& labels) {
    for (size_t k = 0; k < kept_.size(); ++k) {
      if (*kept_[k] == labels) return static_cast<uint8_t>(k);
    }
    if (kept_.size() == kFew) return kNotKept;
    kept_.push_back(&labels);  // the entries outlive the memo
    return static_cast<uint8_t>(kept_.size() - 1);
  }

  size_t size() const { return kept_.size(); }

 private:
  static constexpr size_t kFew = 16;
  std::vector<const std::vector<std::string>*> kept_;
};

// Below twice this many entries a batch's entries are checked in one pass on the planning thread.
constexpr size_t kMinCheckPieceEntries = 2048;
constexpr size_t kMostCheckPieces = 8;

// How many pieces the entries of a batch are checked in. Reading every entry misses the cache,
// so a long batch is checked in pieces beside one another.
size_t check_pieces(size_t entries) {
  return entries >= 2 * kMinCheckPieceEntries && parallel_write_steps()
             ? std::min(kMostCheckPieces, entries / kMinCheckPieceEntries)
             : 1;
}

// check(p) for each of `pieces` pieces, beside one another when there are several. Each piece
// stops at its first bad entry, so the first piece that failed holds the request's first bad
// entry, whose error (rethrown here) the single pass would give.
template <typename Check>
void check_in_pieces(size_t pieces, const Check& check) {
  if (pieces == 1) {
    check(0);
    return;
  }
  std::vector<std::exception_ptr> failures(pieces);
  run_pieces_beside(pieces, [&](size_t p) {
    try {
      check(p);
    } catch (...) {
      failures[p] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// Node entries checked, and each one's label list as a position among the distinct lists of the
// piece it was checked in (LabelListMemo).
struct CheckedNodeEntries {
  std::vector<CheckedVectors> vectors;
  size_t pieces = 1;
  std::vector<uint8_t> list_at;

  size_t begin(size_t p) const { return list_at.size() * p / pieces; }
};

// Every entry completely before the next: names, key, nesting, vectors; a list met before passes
// its names' check again, which is left out; in pieces as check_in_pieces runs them.
CheckedNodeEntries check_node_entries(const Engine& engine, std::span<const NodeInput> entries) {
  CheckedNodeEntries out;
  out.pieces = check_pieces(entries.size());
  out.vectors.resize(entries.size());
  out.list_at.resize(entries.size());
  const auto check = [&](size_t p) {
    LabelListMemo lists;
    for (size_t i = out.begin(p); i < out.begin(p + 1); ++i) {
      const NodeInput& e = entries[i];
      const size_t known = lists.size();
      const uint8_t list = lists.position_of(e.labels);
      if (list == LabelListMemo::kNotKept || list == known) check_node_label_names(e.labels);
      out.list_at[i] = list;
      check_node_key(e.key);
      check_prop_map_nesting(e.props);
      out.vectors[i] = check_vector_writes(engine.manifest.dense_vector, e.dense_vector, e.sparse_vector);
    }
  };
  check_in_pieces(out.pieces, check);
  return out;
}

// Distinct label names in the order they first appear, each with its position in that order.
// Requests name few distinct labels: the first few are compared by length and bytes before any
// name is hashed.
class LabelNames {
 public:
  // The name's position, a new name taking the next one.
  uint32_t position_of(std::string_view name) {
    const size_t few = std::min(names_.size(), kFew);
    for (size_t k = 0; k < few; ++k) {
      if (names_[k] == name) return static_cast<uint32_t>(k);
    }
    if (names_.size() < kFew) {
      names_.push_back(name);
      return static_cast<uint32_t>(names_.size() - 1);
    }
    const auto [it, fresh] = more_.try_emplace(name, static_cast<uint32_t>(names_.size()));
    if (fresh) names_.push_back(name);
    return it->second;
  }

  std::span<const std::string_view> names() const { return names_; }

 private:
  static constexpr size_t kFew = 8;
  std::vector<std::string_view> names_;
  absl::flat_hash_map<std::string_view, uint32_t> more_;
};

// A request's label names and their ids, so that each distinct name reaches the token plan
// once, where it first appears.
class LabelIdCache {
 public:
  template <typename Allocate>
  uint32_t id_of(std::string_view name, Allocate&& allocate) {
    const uint32_t position = names_.position_of(name);
    if (position == ids_.size()) ids_.push_back(allocate(name));
    return ids_[position];
  }

 private:
  LabelNames names_;
  std::vector<uint32_t> ids_;
};

// In entry order, as one pass that finds every entry's ids would: an entry whose list its piece
// met before takes the set found then, the names of which are allocated already.
std::vector<NodeLabelSet> node_entry_label_sets(LabelTokenPlan& plan, std::span<const NodeInput> entries,
                                                const CheckedNodeEntries& checked) {
  LabelIdCache cache;
  auto allocate = [&](std::string_view name) { return allocate_node_label_token(plan, name); };
  std::vector<NodeLabelSet> sets;
  sets.reserve(entries.size());
  std::vector<uint32_t> ids;
  std::vector<NodeLabelSet> piece_sets;
  for (size_t p = 0; p < checked.pieces; ++p) {
    piece_sets.clear();
    for (size_t i = checked.begin(p); i < checked.begin(p + 1); ++i) {
      const uint8_t list = checked.list_at[i];
      if (list != LabelListMemo::kNotKept && list < piece_sets.size()) {
        sets.push_back(piece_sets[list]);
        continue;
      }
      ids.clear();
      for (const std::string& name : entries[i].labels) ids.push_back(cache.id_of(name, allocate));
      sets.push_back(check_node_label_ids(ids));
      if (list != LabelListMemo::kNotKept) piece_sets.push_back(sets.back());
    }
  }
  return sets;
}

// Edge entries checked, and each one's label as a position among the distinct names of the
// piece it was checked in. Reading every entry misses the cache, so a long batch is checked in
// pieces beside one another; its labels reach the token plan afterwards, in the order the names
// first appear, as one pass over the entries would have them.
class CheckedEdgeEntries {
 public:
  explicit CheckedEdgeEntries(std::span<const EdgeInput> entries)
      : entries_(entries),
        pieces_(check_pieces(entries.size())),
        names_(pieces_),
        label_at_(entries.size()) {
    check_in_pieces(pieces_, [this](size_t p) { check(p); });
  }

  // Each entry's label id. The pieces' names are taken in piece order, each piece's in the
  // order they first appear in it: every name reaches `allocate` where it first appears in the
  // request, and a failed allocation fails it as the single pass would.
  template <typename Allocate>
  std::vector<uint32_t> label_ids(Allocate&& allocate) const {
    LabelIdCache cache;
    std::vector<std::vector<uint32_t>> piece_ids(pieces_);
    for (size_t p = 0; p < pieces_; ++p) {
      for (const std::string_view name : names_[p].names()) piece_ids[p].push_back(cache.id_of(name, allocate));
    }
    std::vector<uint32_t> ids(entries_.size());
    for (size_t p = 0; p < pieces_; ++p) {
      for (size_t i = begin(p); i < begin(p + 1); ++i) ids[i] = piece_ids[p][label_at_[i]];
    }
    return ids;
  }

 private:
  // Below twice this many entries a batch is checked in one pass on the planning thread.

  size_t begin(size_t p) const { return entries_.size() * p / pieces_; }

  void check(size_t p) {
    for (size_t i = begin(p); i < begin(p + 1); ++i) {
      check_edge_input(entries_[i]);
      label_at_[i] = names_[p].position_of(entries_[i].label);
    }
  }

  std::span<const EdgeInput> entries_;
  size_t pieces_;
  std::vector<LabelNames> names_;
  std::vector<uint32_t> label_at_;
};

std::vector<uint32_t> edge_entry_label_ids(LabelTokenPlan& plan, const CheckedEdgeEntries& entries) {
  return entries.label_ids([&](std::string_view name) { return allocate_edge_label_token(plan, name); });
}

// The entries' ops go straight to the end of the request's op list.
struct NodeEntryPlan {
  std::vector<uint64_t> ids;
  uint64_t next_node_id = 0;
};

// The per-entry arrays of a node batch's plan, kept by the planning thread from one batch to the
// next: a batch of ten thousand entries would otherwise write its answers into fresh pages,
// faulting each in. Past kKeptEntries their memory goes back after the batch.
struct NodeBatchScratch {
  static constexpr size_t kKeptEntries = size_t{1} << 17;

  std::vector<uint8_t> shared_key;
  std::vector<NodeKeyRef> keys;
  std::vector<size_t> first_pair;
  std::vector<std::optional<NodeKeyHead>> resolved;

  void trim() {
    if (resolved.capacity() > kKeptEntries || keys.capacity() > kKeptEntries) {
      *this = NodeBatchScratch();
    }
  }
};

NodeBatchScratch& node_batch_scratch() {
  thread_local NodeBatchScratch scratch;
  return scratch;
}

// The entries' property maps move into the ops.
NodeEntryPlan plan_node_entries(const Engine& engine, const CurrentState& state,
                                std::span<NodeInput> entries, std::span<const NodeLabelSet> sets,
                                std::span<CheckedVectors> vectors, int64_t now,
                                PlannedOps& ops) {
  NodeEntryPlan out;
  ops.reserve(ops.size() + entries.size());
  out.ids.reserve(entries.size());
  NodeBatchScratch& scratch = node_batch_scratch();
  struct Trim {
    NodeBatchScratch& s;
    ~Trim() { s.trim(); }
  } trim{scratch};

  // Entries interact only through their key: a node has one key, so an entry can reach a node
  // (stored, or planned by an earlier entry) or change what a pair names only for entries with
  // the same key. An entry whose key no other entry names is planned against the stored state
  // alone; only entries sharing a key need the overlays below.
  std::vector<uint8_t>& shared_key = scratch.shared_key;
  shared_key.assign(entries.size(), 0);
  {
    absl::flat_hash_map<std::string_view, size_t> first_with_key;
    first_with_key.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto [it, fresh] = first_with_key.try_emplace(entries[i].key, i);
      if (!fresh) shared_key[it->second] = shared_key[i] = 1;
    }
  }

  // Stored state, read once for all distinct pairs. A lone entry's pairs are distinct and
  // start at first_pair[i]; the pairs of entries that share a key are asked once each.
  std::vector<NodeKeyRef>& keys = scratch.keys;
  keys.clear();
  std::vector<size_t>& first_pair = scratch.first_pair;
  first_pair.assign(entries.size(), 0);
  absl::flat_hash_set<KeyPair> asked;
  for (size_t i = 0; i < entries.size(); ++i) {
    first_pair[i] = keys.size();
    for (const uint32_t label : sets[i].ids()) {
      if (!shared_key[i] || asked.insert(KeyPair{label, entries[i].key}).second) {
        keys.push_back({label, entries[i].key});
      }
    }
  }
  std::vector<std::optional<NodeKeyHead>>& resolved = scratch.resolved;
  state.resolve_node_keys(keys, resolved);
  absl::flat_hash_map<KeyPair, const NodeKeyHead*> stored_by_key;
  absl::flat_hash_map<uint64_t, const NodeKeyHead*> stored_by_id;
  if (!asked.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!shared_key[i]) continue;
      const size_t end = i + 1 < entries.size() ? first_pair[i + 1] : keys.size();
      for (size_t k = first_pair[i]; k < end; ++k) {
        if (!resolved[k]) continue;
        stored_by_key.emplace(KeyPair{keys[k].label_id, keys[k].key}, &*resolved[k]);
        stored_by_id.emplace(resolved[k]->id, &*resolved[k]);
      }
    }
  }

  absl::flat_hash_map<KeyPair, std::pair<uint64_t, int64_t>> claimed;  // (id, created_at)
  absl::flat_hash_set<KeyPair> released;
  absl::flat_hash_map<uint64_t, NodeLabelSet> label_sets;
  IdCounter counter(engine.next_node_id, true);

  auto plan_op = [&](NodeInput& entry, const NodeLabelSet& set, CheckedVectors& vectors,
                     uint64_t id, int64_t created_at, bool key_in_overlays) {
    // A shared key is copied: the overlays' keys point into the entry's own.
    std::string key = key_in_overlays ? entry.key : std::move(entry.key);
    ops.emplace_back(upserted_node_record(id, set, std::move(key), created_at, now, entry, vectors));
    out.ids.push_back(id);
  };

  for (size_t i = 0; i < entries.size(); ++i) {
    NodeInput& entry = entries[i];
    const std::string_view key = entry.key;
    const NodeLabelSet& set = sets[i];
    if (!shared_key[i]) {
      // The node the stored pairs name, all of them the same one, or a new node.
      std::optional<std::pair<uint64_t, int64_t>> found;
      const size_t pairs = set.ids().size();
      for (size_t k = first_pair[i]; k < first_pair[i] + pairs; ++k) {
        const std::optional<NodeKeyHead>& stored = resolved[k];
        if (!stored) continue;
        if (!found) {
          found.emplace(stored->id, stored->created_at);
        } else if (stored->id != found->first) {
          throw_node_key_conflict(key, found->first, stored->id);
        }
      }
      if (!found) found.emplace(counter.take(), now);
      plan_op(entry, set, vectors[i], found->first, found->second, false);
      continue;
    }
    std::optional<std::pair<uint64_t, int64_t>> found;
    for (const uint32_t label : set.ids()) {
      const KeyPair pair{label, key};
      std::optional<std::pair<uint64_t, int64_t>> gives;
      if (const auto c = claimed.find(pair); c != claimed.end()) {
        gives = c->second;
      } else if (!released.contains(pair)) {
        if (const auto s = stored_by_key.find(pair); s != stored_by_key.end()) {
          gives.emplace(s->second->id, s->second->created_at);
        }
      }
      if (!gives) continue;
      if (!found) {
        found = gives;
      } else if (gives->first != found->first) {
        throw_node_key_conflict(key, found->first, gives->first);
      }
    }
    if (!found) found.emplace(counter.take(), now);
    const auto [id, created_at] = *found;

    const NodeLabelSet* previous = nullptr;
    if (const auto it = label_sets.find(id); it != label_sets.end()) {
      previous = &it->second;
    } else if (const auto s = stored_by_id.find(id); s != stored_by_id.end()) {
      previous = &s->second->labels;
    }
    if (previous != nullptr) {
      for (const uint32_t label : previous->ids()) {
        if (set.contains(label)) continue;
        claimed.erase(KeyPair{label, key});
        released.insert(KeyPair{label, key});
      }
    }
    for (const uint32_t label : set.ids()) {
      released.erase(KeyPair{label, key});
      claimed.insert_or_assign(KeyPair{label, key}, std::make_pair(id, created_at));
    }
    label_sets.insert_or_assign(id, set);
    plan_op(entry, set, vectors[i], id, created_at, true);
  }
  out.next_node_id = counter.next();
  return out;
}

// As for nodes, the ops go to the end of the request's op list.
struct EdgeEntryPlan {
  std::vector<uint64_t> ids;
  uint64_t next_edge_id = 0;
};

// The entries' property maps move into the ops.
EdgeEntryPlan plan_edge_entries(const Engine& engine, const CurrentState& state,
                                std::span<EdgeInput> entries,
                                std::span<const uint32_t> label_ids, int64_t now,
                                PlannedOps& ops) {
  EdgeEntryPlan out;
  ops.reserve(ops.size() + entries.size());
  out.ids.reserve(entries.size());
  const bool unique = engine.edge_uniqueness;

  absl::flat_hash_map<EdgeTriple, std::pair<uint64_t, int64_t>> stored;
  if (unique && !entries.empty()) {
    std::vector<EdgeTriple> triples;
    absl::flat_hash_set<EdgeTriple> distinct;
    distinct.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const EdgeTriple t{entries[i].from_id, entries[i].to_id, label_ids[i]};
      if (distinct.insert(t).second) triples.push_back(t);
    }
    const auto found = state.find_edges_by_triples(triples);
    for (size_t i = 0; i < triples.size(); ++i) {
      if (found[i]) stored.emplace(triples[i], std::make_pair(found[i]->id, found[i]->created_at));
    }
  }

  absl::flat_hash_map<EdgeTriple, std::pair<uint64_t, int64_t>> planned;
  if (unique) planned.reserve(entries.size());
  IdCounter counter(engine.next_edge_id, false);
  for (size_t i = 0; i < entries.size(); ++i) {
    EdgeInput& entry = entries[i];
    std::optional<std::pair<uint64_t, int64_t>> target;
    if (unique) {
      const EdgeTriple t{entry.from_id, entry.to_id, label_ids[i]};
      if (const auto p = planned.find(t); p != planned.end()) {
        target = p->second;
      } else if (const auto s = stored.find(t); s != stored.end()) {
        target = s->second;
      }
      if (!target) target.emplace(counter.take(), now);
      planned.insert_or_assign(t, *target);
    } else {
      target.emplace(counter.take(), now);
    }

    // Built in place from its fields: a default record written over field by field would have
    // the op array's memory, which the batch before left in other cores' caches, written twice.
    const auto [id, created_at] = *target;
    ops.emplace_back(std::in_place_type<EdgeRecord>, id, entry.from_id, entry.to_id, label_ids[i],
                     created_at, now, entry.weight, std::move(entry.props),
                     entry.valid_from.value_or(created_at), entry.valid_to.value_or(kOpenValidTo));
    out.ids.push_back(id);
  }
  out.next_edge_id = counter.next();
  return out;
}

}  // namespace

PlannedWrite plan_batch_upsert_nodes(const PlanContext& ctx, CoreWriteRequest::BatchUpsertNodes& r) {
  Engine& engine = ctx.engine;
  CheckedNodeEntries checked = check_node_entries(engine, r.nodes);
  PlannedOps ops;
  std::vector<NodeLabelSet> sets;
  int64_t now = 0;
  {
    std::shared_lock lock(engine.labels->lock);
    LabelTokenPlan plan(*engine.labels);
    sets = node_entry_label_sets(plan, r.nodes, checked);
    now = ctx.read_now();
    append_token_ops(ops, plan);
  }
  const bool labels_changed = !ops.empty();
  const CurrentState state(engine);
  NodeEntryPlan nodes = plan_node_entries(engine, state, r.nodes, sets, checked.vectors, now, ops);
  commit_node_counter(engine, nodes.next_node_id);

  PlannedWrite p;
  p.ops = std::move(ops);
  p.reply = CoreWriteResponse::Ids{std::move(nodes.ids)};
  p.labels_changed = labels_changed;
  return p;
}

PlannedWrite plan_batch_upsert_edges(const PlanContext& ctx, CoreWriteRequest::BatchUpsertEdges& r) {
  Engine& engine = ctx.engine;
  const CheckedEdgeEntries checked(r.edges);
  PlannedOps ops;
  std::vector<uint32_t> label_ids;
  int64_t now = 0;
  {
    std::shared_lock lock(engine.labels->lock);
    LabelTokenPlan plan(*engine.labels);
    label_ids = edge_entry_label_ids(plan, checked);
    now = ctx.read_now();
    append_token_ops(ops, plan);
  }
  const bool labels_changed = !ops.empty();
  const CurrentState state(engine);
  EdgeEntryPlan edges = plan_edge_entries(engine, state, r.edges, label_ids, now, ops);
  commit_edge_counter(engine, edges.next_edge_id);

  PlannedWrite p;
  p.ops = std::move(ops);
  p.reply = CoreWriteResponse::Ids{std::move(edges.ids)};
  p.labels_changed = labels_changed;
  return p;
}

PlannedWrite plan_graph_patch(const PlanContext& ctx, CoreWriteRequest::GraphPatch& r) {
  Engine& engine = ctx.engine;
  GraphPatch& patch = r.patch;
  CheckedNodeEntries checked_nodes = check_node_entries(engine, patch.upsert_nodes);
  const CheckedEdgeEntries checked_edges(patch.upsert_edges);
  for (const EdgeInvalidation& inv : patch.invalidate_edges) check_edge_valid_to(inv.valid_to);

  PlannedOps ops;
  std::vector<NodeLabelSet> sets;
  std::vector<uint32_t> edge_labels;
  int64_t now = 0;
  {
    std::shared_lock lock(engine.labels->lock);
    LabelTokenPlan plan(*engine.labels);
    sets = node_entry_label_sets(plan, patch.upsert_nodes, checked_nodes);
    edge_labels = edge_entry_label_ids(plan, checked_edges);
    now = ctx.read_now();
    append_token_ops(ops, plan);
  }
  const bool labels_changed = !ops.empty();
  const CurrentState state(engine);

  NodeEntryPlan nodes =
      plan_node_entries(engine, state, patch.upsert_nodes, sets, checked_nodes.vectors, now, ops);

  const size_t first_edge_op = ops.size();
  EdgeEntryPlan edges =
      plan_edge_entries(engine, state, patch.upsert_edges, edge_labels, now, ops);
  absl::flat_hash_map<uint64_t, size_t> latest_op;  // edge id -> position in ops
  absl::flat_hash_map<uint64_t, std::vector<uint64_t>> edges_by_endpoint;
  auto touch = [&](uint64_t node, uint64_t edge) { edges_by_endpoint[node].push_back(edge); };
  for (size_t i = first_edge_op; i < ops.size(); ++i) {
    const EdgeRecord& e = std::get<EdgeRecord>(ops[i]);
    latest_op.insert_or_assign(e.id, i);
    touch(e.from, e.id);
    if (e.to != e.from) touch(e.to, e.id);
  }

  // Invalidations: ids this patch already wrote copy their latest op, the others the stored edge.
  {
    std::vector<uint64_t> to_read;
    absl::flat_hash_set<uint64_t> asked;
    for (const EdgeInvalidation& inv : patch.invalidate_edges) {
      if (!latest_op.contains(inv.edge_id) && asked.insert(inv.edge_id).second) {
        to_read.push_back(inv.edge_id);
      }
    }
    const std::vector<std::optional<EdgeRecord>> stored = state.get_edges(to_read);
    absl::flat_hash_map<uint64_t, const EdgeRecord*> stored_by_id;
    for (size_t i = 0; i < to_read.size(); ++i) {
      if (stored[i]) stored_by_id.emplace(to_read[i], &*stored[i]);
    }
    for (const EdgeInvalidation& inv : patch.invalidate_edges) {
      EdgeRecord record;
      if (const auto it = latest_op.find(inv.edge_id); it != latest_op.end()) {
        const auto* staged = std::get_if<EdgeRecord>(&ops[it->second]);
        if (staged == nullptr) {
          throw EngineError::invalid_operation("staged edge overlay pointed at a non-edge WAL op");
        }
        record = *staged;
      } else if (const auto s = stored_by_id.find(inv.edge_id); s != stored_by_id.end()) {
        record = *s->second;
        record.seq = 0;
        touch(record.from, record.id);
        if (record.to != record.from) touch(record.to, record.id);
      } else {
        continue;  // unknown edges are skipped
      }
      record.valid_to = inv.valid_to;
      record.updated_at = now;
      latest_op.insert_or_assign(record.id, ops.size());
      ops.push_back(std::move(record));
    }
  }

  absl::flat_hash_set<uint64_t> deleted_edges;
  for (const uint64_t id : patch.delete_edge_ids) {
    if (deleted_edges.insert(id).second) ops.push_back(DeleteEdgeOp{id, now});
  }
  if (!patch.delete_node_ids.empty()) {
    // The deleted-id sets of the stored sources are gathered once for all node deletes.
    const SourceList& sources = state.neighbor_sources();
    const DeletedIdSets deleted = collect_deleted_id_sets(sources);
    for (const uint64_t node : patch.delete_node_ids) {
      const auto incident = collect_neighbors(sources, node, Direction::Both, std::nullopt, 0,
                                              ctx.read_now(), std::nullopt, &deleted);
      for (const NeighborEntry& e : incident) {
        if (deleted_edges.insert(e.edge_id).second) ops.push_back(DeleteEdgeOp{e.edge_id, now});
      }
      // Edges this patch wrote are not in the stored adjacency yet.
      if (const auto it = edges_by_endpoint.find(node); it != edges_by_endpoint.end()) {
        for (const uint64_t id : it->second) {
          if (deleted_edges.insert(id).second) ops.push_back(DeleteEdgeOp{id, now});
        }
      }
      ops.push_back(DeleteNodeOp{node, now});
    }
  }

  commit_node_counter(engine, nodes.next_node_id);
  commit_edge_counter(engine, edges.next_edge_id);
  PlannedWrite p;
  p.ops = std::move(ops);
  p.reply = CoreWriteResponse::Patched{PatchResult{std::move(nodes.ids), std::move(edges.ids)}};
  p.labels_changed = labels_changed;
  return p;
}

}  // namespace quarvelle
