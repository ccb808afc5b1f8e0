// Commit planning of a write transaction, on the coordinator thread with the engine held: every
// staged operation is resolved against what the commit planned so far, then the engine's current
// state, then the view the transaction began on; everything a write depends on is tested for
// writes newer than the transaction; ids, label tokens and one timestamp are handed out, and
// the whole commit becomes one ordered list of log operations. Nothing in the engine changes
// before the last check passed. Every table that is walked is walked in id or staging order,
// so the same commit plans the same bytes and reports the same conflict on every run.
#include <algorithm>
#include <cassert>
#include <deque>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "access/source_list.h"
#include "access/write_markers.h"
#include "core/bounds.h"
#include "core/label_set.h"
#include "core/overloaded.h"
#include "core/prop_codec.h"
#include "core/vector_check.h"
#include "engine/apply_write.h"
#include "engine/commit_lookup.h"
#include "engine/cpu_pool.h"
#include "engine/label_token_plan.h"
#include "engine/write_plan.h"
#include "engine/write_plan_common.h"
#include "engine/write_plan_sources.h"
#include "read/adjacency_scan.h"
#include "read/key_lookups.h"
#include "read/point_reads.h"
#include "read/source_list.h"
#include "txn/write_txn.h"

namespace quarvelle {

namespace {

// (label id, key). The tables keyed by it are also probed with a view of the key, so that a
// lookup copies no text; only an insertion does.
using NodeKeyId = std::pair<uint32_t, std::string>;
using NodeKeyIdView = std::pair<uint32_t, std::string_view>;
struct NodeKeyIdHash {
  using is_transparent = void;
  size_t operator()(const NodeKeyIdView& k) const {
    return absl::HashOf(k.first, absl_text(k.second));
  }
  size_t operator()(const NodeKeyId& k) const { return absl::HashOf(k.first, absl_text(k.second)); }
};
struct NodeKeyIdEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return a.first == b.first && std::string_view(a.second) == std::string_view(b.second);
  }
};
template <typename V>
using NodeKeyMap = TxnTableMap<NodeKeyId, V, NodeKeyIdHash, NodeKeyIdEq>;
using NodeKeySet = TxnTableSet<NodeKeyId, NodeKeyIdHash, NodeKeyIdEq>;
using LabelIds = absl::flat_hash_map<std::string, std::optional<uint32_t>>;

// What a node replacement needs of the record it replaces: the begin view's labels, key and
// creation time, not its properties or vectors.
struct ReplacedNode {
  NodeLabelSet labels;
  std::string key;
  int64_t created_at = 0;
};

struct CommitCache {
  // The begin records of replaced nodes by id. The records sit in a deque, which keeps each
  // where it is (a check can hold one while others are added) without an allocation per node.
  TxnTableMap<uint64_t, const std::optional<ReplacedNode>*> snapshot_nodes_by_id;
  std::deque<std::optional<ReplacedNode>> replaced_nodes;
  absl::flat_hash_map<uint64_t, std::optional<EdgeRecord>> snapshot_edges_by_id;  // replaced edges
  // The key tables hold pointers: a key read as absent points at one shared empty record and a
  // found record is kept once in `key_records`, whose entries stay where they are. A large
  // commit looks up every key it creates, and nearly all of them are absent.
  NodeKeyMap<const std::optional<NodeRecord>*> snapshot_nodes_by_key;
  NodeKeyMap<const std::optional<NodeRecord>*> current_nodes_by_key;
  std::deque<std::optional<NodeRecord>> key_records;
  absl::flat_hash_map<EdgeTriple, std::optional<EdgeRecord>> snapshot_edges_by_triple;
  absl::flat_hash_map<EdgeTriple, std::optional<EdgeRecord>> current_edges_by_triple;
  TxnTableMap<uint64_t, WriteMarker> node_markers;
  TxnTableMap<uint64_t, WriteMarker> edge_markers;
  EdgeMemo current_edges_by_id;
};

class CommitPlanner {
 public:
  CommitPlanner(Engine& engine, StagedTxn& request, const PlanClock& clock)
      : engine_(engine),
        req_(request),
        clock_(clock),
        current_(engine),
        begin_list_(source_list_of(*request.begin_view)),
        next_node_id_(engine.next_node_id),
        next_edge_id_(engine.next_edge_id),
        quiet_(engine.last_seq <= request.begin_seq) {}

  PlannedWrite plan() {
    now_ = clock_();
    PlannedWrite out;
    keeps_begin_records_ = replacements_keep_begin_records();
    if (!keeps_begin_records_) expand_record_batches();
    plan_labels(out);
    load_replaced_heads();
    prefetch_node_keys();
    size_t replacement_ops = 0;
    for (const TxnReplacement& r : req_.replacements) {
      const auto* b = std::get_if<TxnReplaceNodeRecords>(&r);
      replacement_ops += b != nullptr ? b->records.size() : 1;
    }
    size_t staged_ops = 0;
    for (const StagedTxnOp& s : req_.staged) {
      const auto* run = std::get_if<TxnPairEdgeRun>(&s.op);
      staged_ops += run != nullptr ? run->edges.size() : 1;
    }
    // A plan that starts with a batch of kept records takes the batch's array as its own
    // (plan_kept_records): it needs none before.
    if (!(keeps_begin_records_ && out.ops.empty() && staged_ops == 0 &&
          std::holds_alternative<TxnReplaceNodeRecords>(req_.replacements.front()))) {
      ops_.reserve(out.ops.size() + staged_ops + replacement_ops);
    }
    reserve_planned();
    for (WalOp& op : out.ops) ops_.push_back(std::move(op));
    // Each staged operation is planned once, so its records take over its values.
    for (StagedTxnOp& s : req_.staged) plan_staged(s);
    plan_replacements();
    check_read_set();

    commit_node_counter(engine_, next_node_id_);
    commit_edge_counter(engine_, next_edge_id_);
    TxnCommitResult result;
    result.node_ids = std::move(node_ids_);
    result.edge_ids = std::move(edge_ids_);
    split_locals(node_locals_, result.node_aliases, result.node_slots);
    split_locals(edge_locals_, result.edge_aliases, result.edge_slots);
    out.ops = std::move(ops_);
    // The batches' walk checked the labels of every record it placed: that check is the plan's
    // when those records are all of its ops (in the order walked, as placed).
    if (batches_prechecked_ && batch_label_kinds_ && out.ops.size() == batch_label_records_) {
      out.checked = batch_label_kinds_;
    }
    out.reply = CoreWriteResponse::TxnCommitted{std::move(result)};
    out.check_flush_trigger = true;
    return out;
  }

 private:
  // The locals' ids as the result lists them: aliases by bytes, slots by number (a table is
  // never read in its own order).
  static void split_locals(const TxnLocalTable<uint64_t>& locals,
                           std::vector<std::pair<std::string, uint64_t>>& aliases,
                           std::vector<std::pair<uint32_t, uint64_t>>& slots) {
    // The table answers its slots in number order.
    locals.for_each_slot([&](uint32_t slot, uint64_t id) { slots.emplace_back(slot, id); });
    locals.for_each_alias([&](const std::string& alias, uint64_t id) { aliases.emplace_back(alias, id); });
    // Each local is in the table once, so the keys alone decide the order.
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(aliases.begin(), aliases.end(), by_key);
  }

  // The tables every upsert writes, sized once by the staged list instead of regrown on the way.
  void reserve_planned() {
    size_t nodes = 0;
    size_t node_keys = 0;
    size_t edges = 0;
    bool edge_reads = engine_.edge_uniqueness || !req_.replacements.empty();
    for (const StagedTxnOp& s : req_.staged) {
      if (const auto* n = std::get_if<TxnUpsertNode>(&s.op)) {
        ++nodes;
        node_keys += n->labels.size();
      } else if (std::holds_alternative<TxnUpsertEdge>(s.op)) {
        ++edges;
      } else if (const auto* run = std::get_if<TxnPairEdgeRun>(&s.op)) {
        edges += run->edges.size();
      } else {
        edge_reads = true;  // a delete or an invalidation
      }
    }
    edges_read_back_ = edge_reads;
    // Node replacements that keep their begin records are placed without the planned tables
    // (plan_kept_records): only their ids are listed.
    size_t kept_nodes = 0;
    for (const TxnReplacement& r : req_.replacements) {
      if (const auto* n = std::get_if<TxnReplaceNode>(&r)) {
        if (keeps_begin_records_) {
          ++kept_nodes;
          continue;
        }
        ++nodes;
        node_keys += n->labels.size();
      } else if (const auto* b = std::get_if<TxnReplaceNodeRecords>(&r)) {
        // Only a plan that keeps the begin records sees a batch (see expand_record_batches).
        kept_nodes += b->records.size();
      } else {
        ++edges;
      }
    }
    // Prechecked batches hand over their ids as they were listed.
    if (!batches_prechecked_) node_ids_.reserve(nodes + kept_nodes);
    // Slots are handed out to node and edge upserts from one counter.
    node_locals_.reserve_slots(nodes + edges);
    edge_locals_.reserve_slots(nodes + edges);
    planned_nodes_.reserve(nodes);
    planned_node_keys_.reserve(node_keys);
    edge_ids_.reserve(edges);
    if (!edges_read_back_) return;
    planned_edges_.reserve(edges);
    planned_triples_by_id_.reserve(edges);
    planned_edge_triples_.reserve(edges);
  }

  // --- labels ---

  // Names in the order first seen. The set is probed by view: only a name seen for the first
  // time is copied. Staged writes mostly repeat one name in a row, so the last name is compared
  // before the set is probed. A commit names few labels, so the list itself is searched until
  // it outgrows kListed, and only then is the set built (a small commit allocates no table).
  struct FirstSeenNames {
    static constexpr size_t kListed = 8;
    std::vector<std::string> list;
    absl::flat_hash_set<std::string> seen;
    std::string last;

    void add(std::string_view name) {
      if (!list.empty() && name == last) return;
      if (list.size() <= kListed) {
        if (std::find(list.begin(), list.end(), name) == list.end()) {
          list.emplace_back(name);
          if (list.size() > kListed) seen.insert(list.begin(), list.end());
        }
      } else if (!seen.contains(absl::string_view(name.data(), name.size()))) {
        seen.emplace(std::string(name));
        list.emplace_back(name);
      }
      last.assign(name);
    }
  };

  void plan_labels(PlannedWrite& out) {
    FirstSeenNames node_names;
    FirstSeenNames edge_names;
    for (const StagedTxnOp& s : req_.staged) {
      if (const auto* n = std::get_if<TxnUpsertNode>(&s.op)) {
        check_key_length(n->key);
        for (const std::string_view name : check_node_label_names(n->labels)) {
          node_names.add(name);
        }
      } else if (const auto* e = std::get_if<TxnUpsertEdge>(&s.op)) {
        edge_names.add(e->label);
      } else if (const auto* run = std::get_if<TxnPairEdgeRun>(&s.op)) {
        // In the order the run's edges first named them.
        for (const std::string& name : run->edge_labels) edge_names.add(name);
      }
    }
    // Replacements mostly repeat one label list: a list equal to the one before passes its
    // checks and names nothing new.
    const std::vector<std::string>* last_names = nullptr;
    for (const TxnReplacement& r : req_.replacements) {
      if (const auto* n = std::get_if<TxnReplaceNode>(&r)) {
        check_key_length(n->key);
        if (last_names != nullptr && *last_names == n->labels) continue;
        for (const std::string_view name : check_node_label_names(n->labels)) {
          node_names.add(name);
        }
        last_names = &n->labels;
      } else if (const auto* b = std::get_if<TxnReplaceNodeRecords>(&r); b != nullptr && !batches_prechecked_) {
        // Their labels are registered tokens already: nothing to allocate or look up.
        for (const NodeRecord& record : b->records) check_key_length(record.key);
      }
    }

    std::shared_lock lock(engine_.labels->lock);
    LabelTokenPlan tokens(*engine_.labels);
    first_new_node_label_ = tokens.next_node_label_id;
    for (const std::string& name : node_names.list) {
      node_label_ids_[name] = allocate_node_label_token(tokens, name);
    }
    for (const std::string& name : edge_names.list) {
      edge_label_ids_[name] = allocate_edge_label_token(tokens, name);
    }

    // Names that are only referred to are looked up, never created.
    FirstSeenNames ref_nodes;
    FirstSeenNames ref_edges;
    auto node_ref = [&](const TxnNodeRef& r) {
      if (r.kind == TxnNodeRef::Kind::Key) ref_nodes.add(r.label);
    };
    auto edge_ref = [&](const TxnEdgeRef& r) {
      if (r.kind != TxnEdgeRef::Kind::Triple) return;
      ref_edges.add(r.label);
      node_ref(r.from);
      node_ref(r.to);
    };
    for (const StagedTxnOp& s : req_.staged) {
      std::visit(Overloaded{
                     [&](const TxnUpsertNode&) {},
                     [&](const TxnUpsertEdge& e) {
                       node_ref(e.from);
                       node_ref(e.to);
                     },
                     [&](const TxnDeleteNode& d) { node_ref(d.target); },
                     [&](const TxnDeleteEdge& d) { edge_ref(d.target); },
                     [&](const TxnInvalidateEdge& d) { edge_ref(d.target); },
                     // Its ends name labels of nodes the transaction creates, which are planned.
                     [&](const TxnPairEdgeRun&) {},
                 },
                 s.op);
    }
    for (const TxnReplacement& r : req_.replacements) {
      if (const auto* e = std::get_if<TxnReplaceEdge>(&r)) ref_edges.add(e->label);
    }
    for (const std::string& name : ref_nodes.list) {
      if (node_label_ids_.contains(name)) continue;
      validate_label_token_name(name);
      const auto& names = engine_.labels->node_labels.names_to_ids;
      const auto it = names.find(name);
      node_label_ids_[name] = it == names.end() ? std::nullopt : std::optional(it->second);
    }
    for (const std::string& name : ref_edges.list) {
      if (edge_label_ids_.contains(name)) continue;
      validate_label_token_name(name);
      const auto& names = engine_.labels->edge_labels.names_to_ids;
      const auto it = names.find(name);
      edge_label_ids_[name] = it == names.end() ? std::nullopt : std::optional(it->second);
    }
    append_token_ops(out.ops, tokens);
    out.labels_changed = !out.ops.empty();
  }

  static void check_key_length(const std::string& key) {
    if (key.size() > kMaxNodeKeyBytes) {
      throw EngineError::invalid_operation(fmt::format(
          "node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes, key.size()));
    }
  }

  // Staged writes mostly name the same few labels one after another, so the last name found
  // is compared before the table is probed. The tables are complete once the labels are
  // planned, and their keys stay where they are from then on.
  struct LastLabel {
    const std::string* name = nullptr;
    std::optional<uint32_t> id;
  };
  static std::optional<uint32_t> label_id(const LabelIds& ids, LastLabel& last,
                                          std::string_view name) {
    if (last.name != nullptr && *last.name == name) return last.id;
    const auto it = ids.find(absl::string_view(name.data(), name.size()));
    if (it == ids.end()) return std::nullopt;
    last = {&it->first, it->second};
    return it->second;
  }
  std::optional<uint32_t> node_label_id(std::string_view name) {
    return label_id(node_label_ids_, last_node_label_, name);
  }
  std::optional<uint32_t> edge_label_id(std::string_view name) {
    return label_id(edge_label_ids_, last_edge_label_, name);
  }

  // --- lookups, each answered at most once per layer ---

  // A key under a label this commit creates: no stored node holds it, in either layer, so it
  // needs no read (a first load of a label reads nothing per node).
  bool created_here(const NodeKeyIdView& key) const { return key.first >= first_new_node_label_; }

  // Every node key the upserts, key references and replacements name, read in one batch per
  // layer.
  void prefetch_node_keys() {
    // Views of the request's own strings, which outlive the planning.
    std::vector<NodeKeyIdView> keys;
    // The current-state cache is the set of keys seen: it owns its keys, so that a repeated key
    // (every edge names nodes an upsert named before) is compared inside the table instead of
    // through a view of a staged operation far behind. Its entries are filled below.
    NodeKeyMap<const std::optional<NodeRecord>*>& seen = cache_.current_nodes_by_key;
    // Replacements that keep their begin records name no key to read.
    const size_t named = req_.staged.size() + (keeps_begin_records_ ? 0 : req_.replacements.size());
    seen.reserve(named);
    keys.reserve(named);
    auto add = [&](const std::string& label, const std::string& key) {
      if (const auto id = node_label_id(label)) {
        const NodeKeyIdView k(*id, key);
        if (created_here(k) || seen.contains(k)) return;
        seen.emplace(NodeKeyId(k.first, key), nullptr);
        keys.push_back(k);
      }
    };
    auto add_ref = [&](const TxnNodeRef& r) {
      if (r.kind == TxnNodeRef::Kind::Key) add(r.label, r.key);
    };
    for (const StagedTxnOp& s : req_.staged) {
      std::visit(Overloaded{
                     [&](const TxnUpsertNode& n) {
                       for (const std::string& l : n.labels) add(l, n.key);
                     },
                     [&](const TxnUpsertEdge& e) {
                       // An end the staging found among the transaction's new nodes is planned
                       // by their upsert before the edge: nothing to read ahead (and a read it
                       // still makes is answered on the way).
                       if (!(s.ends.staged & kTxnFromEndStaged)) add_ref(e.from);
                       if (!(s.ends.staged & kTxnToEndStaged)) add_ref(e.to);
                     },
                     [&](const TxnDeleteNode& d) { add_ref(d.target); },
                     // Both ends are the transaction's new nodes (see TxnUpsertEdge above).
                     [&](const TxnPairEdgeRun&) {},
                     [&](const auto& d) {
                       if (d.target.kind == TxnEdgeRef::Kind::Triple) {
                         add_ref(d.target.from);
                         add_ref(d.target.to);
                       }
                     },
                 },
                 s.op);
    }
    // A replacement claims every (label, key) of its new labels; those its node held at the
    // begin need no lookup (see held_at_begin), which is every pair of a replacement that keeps
    // its begin record's labels and key.
    for (const TxnReplacement& r : req_.replacements) {
      if (keeps_begin_records_) break;
      if (const auto* n = std::get_if<TxnReplaceNode>(&r)) {
        const std::optional<ReplacedNode>& head = snapshot_node_by_id(n->id);
        for (const std::string& l : n->labels) {
          const auto id = node_label_id(l);
          if (!id || !held_at_begin(head ? &*head : nullptr, NodeKeyIdView(*id, n->key))) add(l, n->key);
        }
      }
    }
    if (keys.empty()) return;
    std::vector<NodeKeyLookup> lookups;
    lookups.reserve(keys.size());
    for (const NodeKeyIdView& k : keys) lookups.push_back({k.first, k.second});
    auto current = resolve_node_keys(current_.neighbor_sources(), lookups);
    for (size_t i = 0; i < keys.size(); ++i) {
      seen.find(keys[i])->second = keep_key_record(std::move(current[i]));
    }
    // Nothing written since the begin: the begin view holds what the current state holds.
    if (quiet_) return;
    auto begin = resolve_node_keys(begin_list_, lookups);
    cache_.snapshot_nodes_by_key.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      cache_.snapshot_nodes_by_key.emplace(NodeKeyId(keys[i].first, std::string(keys[i].second)),
                                           keep_key_record(std::move(begin[i])));
    }
  }

  const std::optional<NodeRecord>* keep_key_record(std::optional<NodeRecord> record) {
    static const std::optional<NodeRecord> kAbsent;
    if (!record) return &kAbsent;
    return &cache_.key_records.emplace_back(std::move(record));
  }

  static std::optional<NodeRecord> one_key(const SourceList& list, const NodeKeyIdView& key) {
    const NodeKeyLookup lookup{key.first, key.second};
    auto found = resolve_node_keys(list, std::span(&lookup, 1));
    if (found.empty()) return std::nullopt;
    return std::move(found.back());
  }

  const std::optional<NodeRecord>& current_node_by_key(const NodeKeyIdView& key) {
    static const std::optional<NodeRecord> kAbsent;
    if (created_here(key)) return kAbsent;
    auto it = cache_.current_nodes_by_key.find(key);
    if (it == cache_.current_nodes_by_key.end()) {
      it = cache_.current_nodes_by_key
               .emplace(NodeKeyId(key.first, std::string(key.second)),
                        keep_key_record(one_key(current_.neighbor_sources(), key)))
               .first;
    }
    return *it->second;
  }
  const std::optional<NodeRecord>& snapshot_node_by_key(const NodeKeyIdView& key) {
    if (quiet_ || created_here(key)) return current_node_by_key(key);
    auto it = cache_.snapshot_nodes_by_key.find(key);
    if (it == cache_.snapshot_nodes_by_key.end()) {
      it = cache_.snapshot_nodes_by_key
               .emplace(NodeKeyId(key.first, std::string(key.second)),
                        keep_key_record(one_key(begin_list_, key)))
               .first;
    }
    return *it->second;
  }
  const std::optional<EdgeRecord>& current_edge_by_triple(const EdgeTriple& t) {
    auto it = cache_.current_edges_by_triple.find(t);
    if (it == cache_.current_edges_by_triple.end()) {
      const SourceList& list = current_.neighbor_sources();
      it = cache_.current_edges_by_triple
               .emplace(t, find_edge_by_triple(list, t.from, t.to, t.label_id))
               .first;
    }
    return it->second;
  }
  const std::optional<EdgeRecord>& snapshot_edge_by_triple(const EdgeTriple& t) {
    auto it = cache_.snapshot_edges_by_triple.find(t);
    if (it == cache_.snapshot_edges_by_triple.end()) {
      it = cache_.snapshot_edges_by_triple
               .emplace(t, find_edge_by_triple(begin_list_, t.from, t.to, t.label_id))
               .first;
    }
    return it->second;
  }

  // --- conflict tests: a write newer than the transaction's begin is a conflict ---

  bool newer(const WriteMarker& m) const {
    return m.kind != WriteMarkerKind::Absent && m.seq > req_.begin_seq;
  }

  void check_node_unchanged(uint64_t id) {
    if (quiet_) return;
    auto it = cache_.node_markers.find(id);
    if (it == cache_.node_markers.end()) {
      const WriteMarker marker = latest_node_marker(current_.neighbor_sources(), id);
      it = cache_.node_markers.emplace(id, marker).first;
    }
    if (newer(it->second)) {
      throw EngineError::txn_conflict(fmt::format("node {} changed after transaction begin", id));
    }
  }

  void check_edge_unchanged(uint64_t id) {
    if (quiet_) return;
    auto it = cache_.edge_markers.find(id);
    if (it == cache_.edge_markers.end()) {
      const WriteMarker marker = latest_edge_marker(current_.neighbor_sources(), id);
      it = cache_.edge_markers.emplace(id, marker).first;
    }
    if (newer(it->second)) {
      throw EngineError::txn_conflict(fmt::format("edge {} changed after transaction begin", id));
    }
  }

  void check_node_key_unchanged(const NodeKeyIdView& key) {
    if (quiet_) return;
    // Copies: the cache may grow below, which moves its entries.
    const std::optional<NodeRecord> current = current_node_by_key(key);
    if (current && current->seq <= req_.begin_seq) return;
    const std::optional<NodeRecord> begin = snapshot_node_by_key(key);
    if (!begin) {
      if (!current) return;
      throw EngineError::txn_conflict(fmt::format(
          "node key ({}, {}) appeared after transaction begin", key.first, key.second));
    }
    check_node_unchanged(begin->id);
    if (current && current->id == begin->id) return;
    throw EngineError::txn_conflict(
        fmt::format("node key ({}, {}) changed after transaction begin", key.first, key.second));
  }

  void check_edge_triple_unchanged(const EdgeTriple& t) {
    if (quiet_) return;
    const std::optional<EdgeRecord> current = current_edge_by_triple(t);
    if (current && current->seq <= req_.begin_seq) return;
    const std::optional<EdgeRecord> begin = snapshot_edge_by_triple(t);
    if (!begin) {
      if (!current) return;
      throw EngineError::txn_conflict(fmt::format(
          "edge triple ({}, {}, {}) appeared after transaction begin", t.from, t.to, t.label_id));
    }
    check_edge_unchanged(begin->id);
    if (current && current->id == begin->id) return;
    throw EngineError::txn_conflict(fmt::format(
        "edge triple ({}, {}, {}) changed after transaction begin", t.from, t.to, t.label_id));
  }

  // --- reference resolution: this commit's plan, then the current state, then the begin view ---

  std::optional<uint64_t> resolve_node_ref(const TxnNodeRef& ref) {
    switch (ref.kind) {
      case TxnNodeRef::Kind::Id: return ref.id;
      case TxnNodeRef::Kind::Local: {
        const uint64_t* it = node_locals_.find(ref.local);
        if (it == nullptr) {
          throw EngineError::invalid_operation(fmt::format("unknown transaction node local ref {}",
                                                           txn_local_ref_text(ref.local)));
        }
        return *it;
      }
      case TxnNodeRef::Kind::Key: {
        const auto label = node_label_id(ref.label);
        if (!label) return std::nullopt;
        const NodeKeyIdView key(*label, ref.key);
        if (const auto it = planned_node_keys_.find(key); it != planned_node_keys_.end()) {
          return it->second.first;
        }
        if (is_released(key)) return std::nullopt;
        if (const auto& current = current_node_by_key(key)) return current->id;
        if (const auto& begin = snapshot_node_by_key(key)) return begin->id;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<uint64_t> resolve_edge_ref(const TxnEdgeRef& ref) {
    switch (ref.kind) {
      case TxnEdgeRef::Kind::Id: return ref.id;
      case TxnEdgeRef::Kind::Local: {
        const uint64_t* it = edge_locals_.find(ref.local);
        if (it == nullptr) {
          throw EngineError::invalid_operation(fmt::format("unknown transaction edge local ref {}",
                                                           txn_local_ref_text(ref.local)));
        }
        return *it;
      }
      case TxnEdgeRef::Kind::Triple: {
        const auto label = edge_label_id(ref.label);
        if (!label) return std::nullopt;
        const auto from = resolve_node_ref(ref.from);
        if (!from) return std::nullopt;
        const auto to = resolve_node_ref(ref.to);
        if (!to) return std::nullopt;
        const EdgeTriple t{*from, *to, *label};
        if (const auto it = planned_edge_triples_.find(t); it != planned_edge_triples_.end()) {
          return it->second.first;
        }
        if (const auto& current = current_edge_by_triple(t)) return current->id;
        if (const auto& begin = snapshot_edge_by_triple(t)) return begin->id;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Nearly every commit releases no key: the empty set is not probed.
  bool is_released(const NodeKeyIdView& key) const {
    return !released_node_keys_.empty() && released_node_keys_.contains(key);
  }

  uint64_t check_node_ref_target(const TxnNodeRef& ref) {
    const auto id = resolve_node_ref(ref);
    if (!id) {
      throw EngineError::invalid_operation(fmt::format(
          "transaction node ref {} does not resolve to an existing or staged node",
          txn_node_ref_text(ref)));
    }
    if (!deleted_nodes_.empty() && deleted_nodes_.contains(*id)) {
      throw EngineError::invalid_operation(fmt::format(
          "transaction node ref {} resolves to a node deleted earlier in the transaction",
          txn_node_ref_text(ref)));
    }
    return *id;
  }

  // Staged writes mostly carry the same label list one after another, so the last list and its
  // set are kept: an equal list resolves to the same set.
  NodeLabelSet resolve_node_labels(const std::vector<std::string>& names) {
    if (last_label_list_ && last_label_list_->first == names) return last_label_list_->second;
    NodeLabelSet labels = resolve_new_node_labels(names);
    last_label_list_.emplace(names, labels);
    return labels;
  }
  NodeLabelSet resolve_new_node_labels(const std::vector<std::string>& names) {
    const LabelNameList checked = check_node_label_names(names);
    std::vector<uint32_t> ids;
    ids.reserve(checked.size());
    for (const std::string_view name : checked) {
      const auto id = node_label_id(name);
      if (!id) {
        throw EngineError::invalid_operation(
            fmt::format("transaction node label '{}' was not resolved for commit", name));
      }
      ids.push_back(*id);
    }
    return check_node_label_ids(ids);
  }

  void count_op() {
    const uint64_t attempted =
        count_ == std::numeric_limits<uint64_t>::max() ? count_ : count_ + 1;
    if (req_.ops_cap && req_.ops_cap->limit < attempted) throw cap_error(attempted);
    count_ = attempted;
  }
  EngineError cap_error(uint64_t attempted) const {
    return EngineError::invalid_operation(fmt::format("{} {} exceeded: attempted {}, cap {}",
                                                      req_.ops_cap->subject, req_.ops_cap->cap_name,
                                                      attempted, req_.ops_cap->limit));
  }

  // --- staged operations, in staging order ---

  void plan_staged(StagedTxnOp& s) {
    std::visit(Overloaded{
                   [&](TxnUpsertNode& o) { plan_upsert_node(o, s.node_local); },
                   [&](TxnUpsertEdge& o) { plan_upsert_edge(o, s.edge_local, s.ends); },
                   [&](const TxnDeleteNode& o) { plan_delete_node(o); },
                   [&](const TxnDeleteEdge& o) { plan_delete_edge(o); },
                   [&](const TxnInvalidateEdge& o) { plan_invalidate_edge(o); },
                   [&](TxnPairEdgeRun& o) { plan_pair_edges(o); },
               },
               s.op);
  }

  void plan_upsert_node(TxnUpsertNode& op, const std::optional<TxnLocalRef>& local) {
    const NodeLabelSet labels = resolve_node_labels(op.labels);
    std::optional<uint64_t> owner;
    int64_t created_at = now_;
    std::optional<NodeRecord> old;
    for (const uint32_t label : labels.ids()) {
      const NodeKeyIdView key(label, op.key);
      std::optional<uint64_t> id;
      int64_t id_created = 0;
      std::optional<NodeRecord> id_old;
      if (const auto it = planned_node_keys_.find(key); it != planned_node_keys_.end()) {
        id = it->second.first;
        id_created = it->second.second;
        if (const auto p = planned_nodes_.find(*id); p != planned_nodes_.end()) {
          id_old = planned_node(p->second);
        }
      } else if (is_released(key)) {
        continue;
      } else {
        check_node_key_unchanged(key);
        std::optional<NodeRecord> record = current_node_by_key(key);
        // Quiet, the begin view's answer is the current one just read.
        if (!record && !quiet_) record = snapshot_node_by_key(key);
        if (!record) continue;
        id = record->id;
        id_created = record->created_at;
        id_old = std::move(record);
      }
      if (!owner) {
        owner = id;
        created_at = id_created;
        old = std::move(id_old);
      } else if (*id != *owner) {
        throw_node_key_conflict(op.key, *owner, *id);
      }
    }
    uint64_t id = 0;
    if (owner) {
      id = *owner;
    } else {
      IdCounter counter(next_node_id_, true);
      id = counter.take();
      next_node_id_ = counter.next();
      created_at = now_;
    }
    if (old) {
      for (const uint32_t label : old->labels.ids()) {
        if (labels.contains(label)) continue;
        NodeKeyId key(label, op.key);
        planned_node_keys_.erase(key);
        released_node_keys_.insert(std::move(key));
        keys_moved_ = true;
      }
    }
    for (const uint32_t label : labels.ids()) {
      const NodeKeyIdView key(label, op.key);
      if (!released_node_keys_.empty()) released_node_keys_.erase(key);
      if (const auto it = planned_node_keys_.find(key); it != planned_node_keys_.end()) {
        it->second = {id, created_at};
      } else {
        planned_node_keys_.emplace(NodeKeyId(label, op.key), std::pair(id, created_at));
      }
    }
    if (!deleted_nodes_.empty()) deleted_nodes_.erase(id);
    if (local) node_locals_[*local] = id;
    check_prop_map_nesting(op.props);
    CheckedVectors vectors =
        check_vector_writes(engine_.manifest.dense_vector, op.dense_vector, op.sparse_vector);

    NodeRecord record;
    record.id = id;
    record.labels = labels;
    record.key = op.key;
    record.created_at = created_at;
    record.updated_at = now_;
    record.weight = op.weight;
    record.props = std::move(op.props);
    record.dense_vector = std::move(vectors.dense);
    record.sparse_vector = std::move(vectors.sparse);
    planned_nodes_[id] = ops_.size();  // the record is appended next
    count_op();
    ops_.push_back(std::move(record));
    node_ids_.push_back(id);
  }

  // The planned records are kept once, in the log operations; the maps hold their positions.
  const NodeRecord& planned_node(size_t at) const {
    assert(at < ops_.size() && std::holds_alternative<NodeRecord>(ops_[at]));
    return std::get<NodeRecord>(ops_[at]);
  }
  const EdgeRecord& planned_edge(size_t at) const {
    assert(at < ops_.size() && std::holds_alternative<EdgeRecord>(ops_[at]));
    return std::get<EdgeRecord>(ops_[at]);
  }

  // Called right before `record` is appended to the log operations.
  void plan_edge_record(const EdgeRecord& record, const EdgeTriple& t) {
    planned_triples_by_id_[record.id] = t;
    planned_edges_[record.id] = ops_.size();
    if (edges_by_node_built_) index_planned_edge(record);
  }

  void index_planned_edge(const EdgeRecord& record) {
    planned_edges_by_node_[record.from].push_back(record.id);
    if (record.to != record.from) planned_edges_by_node_[record.to].push_back(record.id);
  }

  // Only a node delete asks which planned edges touch a node, so the index is built at the first
  // one and kept from then on. An edge keeps its endpoints through every record planned for it,
  // and the lists are read sorted by id, so building it late finds the same edges.
  const std::vector<uint64_t>* planned_edges_of(uint64_t node) {
    if (!edges_by_node_built_) {
      edges_by_node_built_ = true;
      for (const auto& [id, at] : planned_edges_) index_planned_edge(planned_edge(at));
    }
    const auto it = planned_edges_by_node_.find(node);
    return it == planned_edges_by_node_.end() ? nullptr : &it->second;
  }

  void forget_planned_edge(uint64_t id) {
    if (const auto t = planned_triples_by_id_.find(id); t != planned_triples_by_id_.end()) {
      const auto p = planned_edge_triples_.find(t->second);
      if (p != planned_edge_triples_.end() && p->second.first == id) planned_edge_triples_.erase(p);
      planned_triples_by_id_.erase(t);
    }
    planned_edges_.erase(id);
  }

  // The node a staged edge's end names: the id planned for the slot staging found the end's key
  // bound to, where that is the node the key resolves to now, else the reference resolved.
  //
  // Staging binds a key to the slot of the upsert that created its node in the transaction, and
  // only to locals of that node. Planned in staging order, that upsert took a new id for the key
  // (or the commit was refused as a conflict), and each later upsert of the key resolves to the
  // key's owner: the key keeps that id until a node delete or a key release moves it, so before
  // the first of those the slot's id is the key's.
  uint64_t staged_end_target(const TxnNodeRef& ref, uint32_t slot) {
    if (slot != kTxnNoEndSlot && !keys_moved_ && ref.kind == TxnNodeRef::Kind::Key) {
      if (const uint64_t* id = node_locals_.find(TxnLocalRef::of_slot(slot))) return *id;
    }
    return check_node_ref_target(ref);
  }

  void plan_upsert_edge(TxnUpsertEdge& op, const std::optional<TxnLocalRef>& local,
                        const TxnStagedEnds& ends) {
    const auto label = edge_label_id(op.label);
    if (!label) throw unresolved_edge_label(op.label);
    const uint64_t from = staged_end_target(op.from, ends.from_slot);
    const uint64_t to = staged_end_target(op.to, ends.to_slot);
    plan_edge_between(from, to, *label, op.props, op.weight, op.valid_from, op.valid_to,
                      local ? &*local : nullptr);
  }

  static EngineError unresolved_edge_label(std::string_view name) {
    return EngineError::invalid_operation(
        fmt::format("transaction edge label '{}' was not resolved for commit", name));
  }

  // Pair edges are planned as the edge upserts they stand for: an end held as a slot is the id
  // planned for it, which staged_end_target would take for it (such a run only follows plain
  // upserts, which move no key, and the end's upsert came before it), and an end held as an id
  // is checked as check_node_ref_target checks a reference by id.
  void plan_pair_edges(TxnPairEdgeRun& run) {
    // Each name's id, looked up when an edge first uses it.
    std::vector<std::optional<uint32_t>> labels(run.edge_labels.size());
    const auto label_of = [&](uint32_t at) {
      std::optional<uint32_t>& held = labels.at(at);
      if (!held) {
        held = edge_label_id(run.edge_labels[at]);
        if (!held) throw unresolved_edge_label(run.edge_labels[at]);
      }
      return *held;
    };
    const auto end = [&](uint64_t end, bool staged) {
      if (!staged) {
        if (!deleted_nodes_.empty() && deleted_nodes_.contains(end)) {
          return check_node_ref_target(TxnNodeRef::of_id(end));  // its refusal
        }
        return end;
      }
      assert(!keys_moved_);
      const uint64_t* id = end > kTxnNoEndSlot ? nullptr : node_locals_.find(TxnLocalRef::of_slot(static_cast<uint32_t>(end)));
      if (id == nullptr) {
        throw std::logic_error("transaction pair edge names a slot no node upsert took");
      }
      return *id;
    };
    for (TxnPairEdge& e : run.edges) {
      const TxnLocalRef local = TxnLocalRef::of_slot(e.slot);
      const uint32_t label = label_of(e.label);
      const uint64_t from = end(e.from, (e.staged & kTxnFromEndStaged) != 0);
      const uint64_t to = end(e.to, (e.staged & kTxnToEndStaged) != 0);
      plan_edge_between(from, to, label, e.props, e.weight,
                        e.valid_from, e.valid_to, &local);
    }
  }

  void plan_edge_between(uint64_t from, uint64_t to, uint32_t label_id, PropertyMap& props,
                         float weight, const std::optional<int64_t>& valid_from,
                         const std::optional<int64_t>& valid_to, const TxnLocalRef* local) {
    const std::optional<uint32_t> label = label_id;
    check_node_unchanged(from);
    check_node_unchanged(to);
    check_prop_map_nesting(props);
    check_edge_valid_to(valid_to);

    const EdgeTriple t{from, to, *label};
    std::optional<std::pair<uint64_t, int64_t>> existing;
    if (engine_.edge_uniqueness) {
      if (const auto it = planned_edge_triples_.find(t); it != planned_edge_triples_.end()) {
        existing = it->second;
      } else {
        check_edge_triple_unchanged(t);
        if (const auto& current = current_edge_by_triple(t)) {
          existing = std::pair(current->id, current->created_at);
        }
      }
    } else {
      check_edge_triple_unchanged(t);
    }
    if (!existing) {
      IdCounter counter(next_edge_id_, false);
      existing = std::pair(counter.take(), now_);
      next_edge_id_ = counter.next();
    }
    const auto [id, created_at] = *existing;
    if (edges_read_back_) {
      planned_edge_triples_[t] = {id, created_at};
      deleted_edges_.erase(id);  // only a delete fills it
    }
    if (local) edge_locals_[*local] = id;

    EdgeRecord record;
    record.id = id;
    record.from = from;
    record.to = to;
    record.label_id = *label;
    record.props = std::move(props);
    record.created_at = created_at;
    record.updated_at = now_;
    record.weight = weight;
    record.valid_from = valid_from ? *valid_from : created_at;
    record.valid_to = valid_to ? *valid_to : kOpenValidTo;
    if (edges_read_back_) plan_edge_record(record, t);
    count_op();
    ops_.push_back(std::move(record));
    edge_ids_.push_back(id);
  }

  void plan_delete_edge(const TxnDeleteEdge& op) {
    const auto id = resolve_edge_ref(op.target);
    if (!id) return;
    check_edge_unchanged(*id);
    if (!deleted_edges_.insert(*id).second) return;
    count_op();
    forget_planned_edge(*id);
    ops_.push_back(DeleteEdgeOp{*id, now_});
  }

  void plan_invalidate_edge(const TxnInvalidateEdge& op) {
    const auto id = resolve_edge_ref(op.target);
    if (!id || deleted_edges_.contains(*id)) return;
    check_edge_valid_to(op.valid_to);
    EdgeRecord record;
    // Whether the edge's triple names another edge, which keeps it.
    bool triple_taken = false;
    const bool planned = planned_edges_.contains(*id);
    if (planned) {
      record = planned_edge(planned_edges_.at(*id));
    } else {
      check_edge_unchanged(*id);
      auto current = cached_current_edge(engine_, cache_.current_edges_by_id, *id);
      if (!current) return;
      record = std::move(*current);
      record.seq = 0;
      const auto& on_triple =
          current_edge_by_triple(EdgeTriple{record.from, record.to, record.label_id});
      triple_taken = on_triple && on_triple->id != *id;
    }
    record.valid_to = op.valid_to;
    record.updated_at = now_;
    const EdgeTriple triple{record.from, record.to, record.label_id};
    const auto held = planned_edge_triples_.find(triple);
    triple_taken = triple_taken || (held != planned_edge_triples_.end() && held->second.first != *id);
    if (!triple_taken) planned_edge_triples_[triple] = {*id, record.created_at};
    if (planned) {
      planned_triples_by_id_[*id] = triple;
      planned_edges_[*id] = ops_.size();  // the record is appended next
    } else {
      plan_edge_record(record, triple);
    }
    count_op();
    ops_.push_back(std::move(record));
  }

  void plan_delete_node(const TxnDeleteNode& op) {
    keys_moved_ = true;
    const auto id = resolve_node_ref(op.target);
    if (!id) return;
    check_node_unchanged(*id);
    // Deleted earlier in this commit and not brought back: there is nothing more to delete.
    if (deleted_nodes_.contains(*id)) return;
    count_op();
    const uint64_t attempted = count_;
    // With a cap, the cascade may find at most the room the cap leaves plus the edges already
    // deleted (found again but not counted again); one more means the cap cannot be met.
    uint64_t limit = kNoEdgeLimit;
    if (req_.ops_cap) {
      limit = saturating_add(saturating_add(req_.ops_cap->limit - attempted, deleted_edges_.size()), 1);
    }
    const uint64_t node = *id;
    const auto over_cap = [&](size_t found) {
      if (req_.ops_cap && limit != kNoEdgeLimit && found >= limit) {
        const uint64_t cap = req_.ops_cap->limit;
        throw cap_error(cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1);
      }
    };
    // The begin view's edges, when the staging read them on the same view: every one of them,
    // so a read stopped at `limit` reaches the limit exactly when they do.
    const std::vector<uint64_t>* staged_begin_edges = nullptr;
    if (op.begin_edges && op.target.kind == TxnNodeRef::Kind::Id &&
        op.begin_edges->visible_seq == req_.begin_seq) {
      staged_begin_edges = &op.begin_edges->ids;
    }
    // The begin view's edges are read only for their conflict tests: with nothing written since
    // the begin they are the current ones and cannot conflict.
    if (!quiet_) {
      std::vector<uint64_t> read;
      if (staged_begin_edges == nullptr) {
        read = collect_incident_edges(begin_list_, std::span(&node, 1), Direction::Both, std::nullopt, limit);
      }
      const std::vector<uint64_t>& begin_edges = staged_begin_edges != nullptr ? *staged_begin_edges : read;
      over_cap(begin_edges.size());
      for (const uint64_t e : begin_edges) check_edge_unchanged(e);
    }
    std::vector<uint64_t> read_current;
    if (!quiet_ || staged_begin_edges == nullptr) {
      read_current = collect_incident_edges(current_.neighbor_sources(), std::span(&node, 1), Direction::Both,
                                            std::nullopt, limit);
    }
    const std::vector<uint64_t>& current_edges =
        quiet_ && staged_begin_edges != nullptr ? *staged_begin_edges : read_current;
    over_cap(current_edges.size());
    for (const uint64_t e : current_edges) {
      check_edge_unchanged(e);
      if (!deleted_edges_.insert(e).second) continue;
      count_op();
      forget_planned_edge(e);
      ops_.push_back(DeleteEdgeOp{e, now_});
    }
    // Edges this commit planned that touch the node, in id order.
    if (const std::vector<uint64_t>* touching = planned_edges_of(node)) {
      std::vector<uint64_t> planned = *touching;
      std::sort(planned.begin(), planned.end());
      planned.erase(std::unique(planned.begin(), planned.end()), planned.end());
      for (const uint64_t e : planned) {
        const auto p = planned_edges_.find(e);
        if (p == planned_edges_.end()) continue;
        const EdgeRecord& planned_record = planned_edge(p->second);
        if (planned_record.from != node && planned_record.to != node) continue;
        if (!deleted_edges_.insert(e).second) continue;
        count_op();
        forget_planned_edge(e);
        ops_.push_back(DeleteEdgeOp{e, now_});
      }
    }
    deleted_nodes_.insert(node);
    ops_.push_back(DeleteNodeOp{node, now_});
  }

  // --- record replacements (GQL mutations), after the staged operations ---

  // The begin records of every replaced node and edge, read in one batch each rather than one
  // point read per replacement.
  void load_replaced_heads() {
    std::vector<uint64_t> nodes;
    std::vector<uint64_t> edges;
    cache_.snapshot_nodes_by_id.reserve(cache_.snapshot_nodes_by_id.size() + req_.replacements.size());
    for (const TxnReplacement& r : req_.replacements) {
      if (const auto* n = std::get_if<TxnReplaceNode>(&r)) {
        // Planned from the replacement itself (see plan_kept_records).
        if (keeps_begin_records_) continue;
        if (n->begin_labels) {
          const auto [it, fresh] = cache_.snapshot_nodes_by_id.try_emplace(n->id, nullptr);
          if (fresh) it->second = &cache_.replaced_nodes.emplace_back(ReplacedNode{*n->begin_labels, n->key, n->created_at});
        } else {
          nodes.push_back(n->id);
        }
      } else if (const auto* e = std::get_if<TxnReplaceEdge>(&r)) {
        edges.push_back(e->id);
      }
    }
    for (std::vector<uint64_t>* ids : {&nodes, &edges}) {
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    }
    if (!nodes.empty()) {
      std::vector<std::optional<NodeRecord>> found = source_list_get_node_records(begin_list_, nodes);
      for (size_t i = 0; i < nodes.size(); ++i) {
        std::optional<ReplacedNode> head;
        if (std::optional<NodeRecord>& record = found[i]) {
          head = ReplacedNode{std::move(record->labels), std::move(record->key), record->created_at};
        }
        const auto [it, fresh] = cache_.snapshot_nodes_by_id.try_emplace(nodes[i], nullptr);
        if (fresh) it->second = &cache_.replaced_nodes.emplace_back(std::move(head));
      }
    }
    if (!edges.empty()) {
      std::vector<std::optional<EdgeRecord>> found = source_list_get_many(begin_list_, edges);
      cache_.snapshot_edges_by_id.reserve(edges.size());
      for (size_t i = 0; i < edges.size(); ++i) cache_.snapshot_edges_by_id.emplace(edges[i], std::move(found[i]));
    }
  }

  // Whether the replaced node held (label, key) in the begin view. A replacement is refused
  // unless its node is unchanged since the begin and keeps its key, and a key names one node
  // at a time, so such a pair still names the node in the current state: its claim needs no
  // read of the stored key, only the checks against this commit's own plan.
  static bool held_at_begin(const ReplacedNode* head, const NodeKeyIdView& key) {
    return head != nullptr && head->key == key.second && head->labels.contains(key.first);
  }

  // Records stay where they are (the cache's deque), so a check can hold one while others are
  // added.
  const std::optional<ReplacedNode>& snapshot_node_by_id(uint64_t id) {
    auto it = cache_.snapshot_nodes_by_id.find(id);
    if (it == cache_.snapshot_nodes_by_id.end()) {
      std::optional<ReplacedNode> head;
      if (std::optional<NodeRecord> record = get_node_record_at(begin_list_, id)) {
        head = ReplacedNode{record->labels, std::move(record->key), record->created_at};
      }
      it = cache_.snapshot_nodes_by_id.emplace(id, &cache_.replaced_nodes.emplace_back(std::move(head))).first;
    }
    return *it->second;
  }

  // A node replacement as its check found it: the node it replaces and its new label set.
  struct CheckedNodeReplacement {
    const ReplacedNode* begin = nullptr;
    NodeLabelSet labels;
  };

  // Every refusal of a node replacement. Nothing these tests read changes while replacements
  // are applied (replacements delete nothing; the conflict tests answer from their cache), so
  // each replacement is checked once, before the first is applied.
  CheckedNodeReplacement check_node_replacement(const TxnReplaceNode& r) {
    if (deleted_nodes_.contains(r.id)) {
      throw EngineError::invalid_operation(
          fmt::format("transaction node {} was deleted earlier in the transaction", r.id));
    }
    const std::optional<ReplacedNode>& begin = snapshot_node_by_id(r.id);
    if (!begin) {
      throw EngineError::invalid_operation(
          fmt::format("transaction node {} does not exist in the transaction snapshot", r.id));
    }
    check_node_unchanged(r.id);
    if (r.key != begin->key) {
      throw EngineError::invalid_operation(
          fmt::format("transaction node {} replacement cannot change key", r.id));
    }
    if (r.created_at != begin->created_at) {
      throw EngineError::invalid_operation(
          fmt::format("transaction node {} replacement cannot change created_at", r.id));
    }
    return {&*begin, resolve_node_labels(r.labels)};
  }

  // The labels a node has before its replacement applies: those this commit planned for it
  // last, else the begin view's.
  const NodeLabelSet& previous_labels(uint64_t id, const NodeLabelSet& begin) const {
    const auto it = planned_nodes_.find(id);
    return it != planned_nodes_.end() ? planned_node(it->second).labels : begin;
  }

  void release_old_keys(const TxnReplaceNode& r, const NodeLabelSet& old, const NodeLabelSet& now) {
    for (const uint32_t label : old.ids()) {
      if (now.contains(label)) continue;
      NodeKeyId key(label, r.key);
      const auto it = planned_node_keys_.find(key);
      if (it != planned_node_keys_.end() && it->second.first == r.id) planned_node_keys_.erase(it);
      released_node_keys_.insert(std::move(key));
    }
  }

  // A claim of (label, key) by node `id` against this commit's plan and the stored state.
  // `head` is the claiming node's begin record, as its check found it.
  void check_key_claim(const NodeKeyIdView& key, uint64_t id, const ReplacedNode* head) {
    if (const auto it = planned_node_keys_.find(key); it != planned_node_keys_.end()) {
      if (it->second.first != id) throw_node_key_conflict(key.second, it->second.first, id);
      return;
    }
    if (released_node_keys_.contains(key) || held_at_begin(head, key)) return;
    check_node_key_unchanged(key);
    const std::optional<NodeRecord>& current = current_node_by_key(key);
    if (current && current->id != id) throw_node_key_conflict(key.second, current->id, id);
  }

  // The order in which replacements apply: one that gives a node a (label, key) comes after
  // every replacement that takes that pair from another node; among the ready ones the lowest
  // position goes first. A ready queue gives the order of rescanning from position 0 after
  // each pick without its quadratic cost. `checked` holds the check of each node replacement
  // by position.
  std::vector<size_t> order_replacements(const std::vector<CheckedNodeReplacement>& checked) {
    const size_t n = req_.replacements.size();
    // Only a node replacement that drops a label releases a key: without one, the list order
    // stands.
    absl::flat_hash_map<NodeKeyIdView, std::vector<size_t>> releasers;
    for (size_t i = 0; i < n; ++i) {
      const auto* r = std::get_if<TxnReplaceNode>(&req_.replacements[i]);
      if (r == nullptr) continue;
      const NodeLabelSet& now = checked[i].labels;
      for (const uint32_t label : previous_labels(r->id, checked[i].begin->labels).ids()) {
        if (!now.contains(label)) releasers[NodeKeyIdView(label, r->key)].push_back(i);
      }
    }
    std::vector<size_t> order(n);
    if (releasers.empty()) {
      for (size_t i = 0; i < n; ++i) order[i] = i;
      return order;
    }
    std::vector<std::vector<size_t>> successors(n);
    std::vector<size_t> waiting(n, 0);
    absl::flat_hash_set<size_t> preds;
    for (size_t j = 0; j < n; ++j) {
      const auto* r = std::get_if<TxnReplaceNode>(&req_.replacements[j]);
      if (r == nullptr) continue;
      const NodeLabelSet& old = previous_labels(r->id, checked[j].begin->labels);
      preds.clear();
      for (const uint32_t label : checked[j].labels.ids()) {
        if (old.contains(label)) continue;
        const auto it = releasers.find(NodeKeyIdView(label, r->key));
        if (it == releasers.end()) continue;
        for (const size_t i : it->second) {
          if (i != j && preds.insert(i).second) successors[i].push_back(j);
        }
      }
      waiting[j] = preds.size();
    }
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
    for (size_t i = 0; i < n; ++i) {
      if (waiting[i] == 0) ready.push(i);
    }
    order.clear();
    while (!ready.empty()) {
      const size_t i = ready.top();
      ready.pop();
      order.push_back(i);
      for (const size_t j : successors[i]) {
        if (--waiting[j] == 0) ready.push(j);
      }
    }
    if (order.size() != n) {
      throw EngineError::invalid_operation(
          "cyclic node label/key replacements cannot be planned safely in one transaction");
    }
    return order;
  }

  void plan_replacements() {
    if (req_.replacements.empty()) return;
    if (keeps_begin_records_) {
      plan_kept_records();
      return;
    }
    const size_t n = req_.replacements.size();
    // Check of the node replacements in list order, with the keys they claim.
    std::vector<CheckedNodeReplacement> checked(n);
    // Visited in key order: a stable report. Each claim keeps its node's begin record, so that
    // the check need not look it up again.
    absl::btree_map<NodeKeyIdView, std::pair<uint64_t, const ReplacedNode*>> claims;
    const auto claim = [&](const TxnReplaceNode& r, const CheckedNodeReplacement& c) {
      for (const uint32_t label : c.labels.ids()) {
        const auto [it, fresh] = claims.try_emplace(NodeKeyIdView(label, r.key), r.id, c.begin);
        if (!fresh && it->second.first != r.id) throw_node_key_conflict(r.key, it->second.first, r.id);
      }
    };
    // Whether every node replacement so far keeps the labels its node had at the begin, with
    // nothing planned before the replacements that claims, releases or writes a node (a GQL SET
    // of properties alone). Such a replacement claims only pairs its own node held at the begin;
    // no two nodes held one pair there, and no planned write holds or frees any, so none of its
    // claims can be refused, and it releases nothing: it needs neither the claim table nor the
    // planned key tables (which nothing reads after the replacements). Its claims are entered
    // into the table only once some replacement does not keep its labels.
    bool keeps_labels = planned_node_keys_.empty() && released_node_keys_.empty() && planned_nodes_.empty();
    for (size_t i = 0; i < n; ++i) {
      const auto* r = std::get_if<TxnReplaceNode>(&req_.replacements[i]);
      if (r == nullptr) continue;
      checked[i] = check_node_replacement(*r);
      if (keeps_labels) {
        if (checked[i].labels == checked[i].begin->labels) continue;
        keeps_labels = false;
        for (size_t j = 0; j < i; ++j) {
          if (const auto* earlier = std::get_if<TxnReplaceNode>(&req_.replacements[j])) claim(*earlier, checked[j]);
        }
      }
      release_old_keys(*r, previous_labels(r->id, checked[i].begin->labels), checked[i].labels);
      claim(*r, checked[i]);
    }
    if (keeps_labels) {
      for (size_t i = 0; i < n; ++i) {
        std::visit(Overloaded{
                       [&](TxnReplaceNode& r) { apply_node_record(r, checked[i]); },
                       [&](const TxnReplaceEdge& r) { apply_edge_replacement(r); },
                       [](const TxnReplaceNodeRecords&) {},  // expanded before planning
                   },
                   req_.replacements[i]);
      }
      return;
    }
    for (const auto& [key, c] : claims) check_key_claim(key, c.first, c.second);

    // Each replacement is applied once, so its record takes over its values.
    for (const size_t i : order_replacements(checked)) {
      std::visit(Overloaded{
                     [&](TxnReplaceNode& r) { apply_node_replacement(r, checked[i]); },
                     [&](const TxnReplaceEdge& r) { apply_edge_replacement(r); },
                     [](const TxnReplaceNodeRecords&) {},  // expanded before planning
                 },
                 req_.replacements[i]);
    }
  }

  // Whether every node replacement keeps the record its node has in the begin view (labels,
  // key, created_at) and names a node no other replacement names, with no staged operation that
  // writes or deletes a node. Then none of them claims, releases or can be refused a key, each
  // finds its begin record in itself, and nothing after the replacements reads what they plan:
  // the general path would check each for a write since the begin, then place each record, in
  // list order, and that is all plan_kept_records does. Decided before the labels are planned,
  // against the registry they are planned from: a name it does not hold is a new label.
  // The same walk settles the batches' records for plan_kept_records (see batches_prechecked_).
  bool replacements_keep_begin_records() {
    if (req_.replacements.empty()) return false;
    for (const StagedTxnOp& s : req_.staged) {
      if (std::holds_alternative<TxnUpsertNode>(s.op) || std::holds_alternative<TxnDeleteNode>(s.op)) {
        return false;
      }
    }
    size_t listed = 0;
    for (const TxnReplacement& r : req_.replacements) {
      const auto* b = std::get_if<TxnReplaceNodeRecords>(&r);
      listed += b != nullptr ? b->records.size() : 1;
    }
    std::vector<uint64_t> ids;
    ids.reserve(listed);
    bool batches_only = true;
    bool prechecked = true;
    std::shared_lock lock(engine_.labels->lock);
    const auto& names_to_ids = engine_.labels->node_labels.names_to_ids;
    NodeRecordLabelCheck label_check(*engine_.labels);
    // Replacements mostly repeat one label list.
    const std::vector<std::string>* last_names = nullptr;
    const NodeLabelSet* last_set = nullptr;
    std::vector<uint32_t> named;
    for (TxnReplacement& r : req_.replacements) {
      if (const auto* n = std::get_if<TxnReplaceNode>(&r)) {
        if (!n->begin_labels) return false;
        if (last_names == nullptr || *last_names != n->labels || *last_set != *n->begin_labels) {
          named.clear();
          for (const std::string& name : n->labels) {
            const auto it = names_to_ids.find(name);
            if (it == names_to_ids.end()) return false;
            named.push_back(it->second);
          }
          std::sort(named.begin(), named.end());
          const std::span<const uint32_t> begin = n->begin_labels->ids();
          if (!std::equal(named.begin(), named.end(), begin.begin(), begin.end())) return false;
          last_names = &n->labels;
          last_set = &*n->begin_labels;
        }
        ids.push_back(n->id);
        batches_only = false;
      } else if (auto* b = std::get_if<TxnReplaceNodeRecords>(&r)) {
        const size_t at = ids.size();
        ids.resize(at + b->records.size());
        prechecked = settle_batch_records(b->records, std::span(ids).subspan(at), label_check) && prechecked;
      } else {
        batches_only = false;
      }
    }
    // Rising ids name no node twice, and are the result's ids in list order as they stand.
    if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end()) {
      if (batches_only && prechecked) {
        batches_prechecked_ = true;
        prechecked_ids_ = std::move(ids);
        batch_label_kinds_ = label_check.kinds();
        batch_label_records_ = label_check.seen();
      }
      return true;
    }
    // A node replaced twice is checked against what the first replacement planned.
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
  }

  // The walk of replacements_keep_begin_records over one batch: each record's id listed in `ids`,
  // its labels seen by `labels`, and its updated_at and sequence set as finish_kept_record sets
  // them (a plan that does not keep the records drops both). Returns whether every record passes
  // passes_kept_record_checks. This is the commit's first read of records that the statement's
  // threads built, each line of them a wait on another core's cache: a long batch is walked in
  // pieces beside one another, each with a label check of its own, joined in order after.
  bool settle_batch_records(ReplacedNodeRecords& records, std::span<uint64_t> ids, NodeRecordLabelCheck& labels) {
    const size_t n = records.size();
    const size_t pieces = parallel_write_steps() ? std::clamp<size_t>(n / kSettlePieceRecords, 1, kMostSettlePieces) : 1;
    std::vector<NodeRecordLabelCheck> checks(pieces, NodeRecordLabelCheck(*engine_.labels));
    std::vector<uint8_t> passed(pieces, 1);
    const auto piece = [&](size_t p) {
      bool all = true;
      const size_t end = n * (p + 1) / pieces;
      for (size_t i = n * p / pieces; i < end; ++i) {
        NodeRecord& record = records[i];
        ids[i] = record.id;
        all = all && passes_kept_record_checks(record);
        checks[p].see(record);
        record.updated_at = now_;
        record.seq = 0;
      }
      passed[p] = all ? 1 : 0;
    };
    if (pieces == 1) {
      piece(0);
    } else {
      run_pieces_beside(pieces, piece);
    }
    for (const NodeRecordLabelCheck& check : checks) labels.append(check);
    return std::all_of(passed.begin(), passed.end(), [](uint8_t ok) { return ok != 0; });
  }
  // A piece of the walk is a few dozen microseconds of waits at this size, about what handing it
  // to the pool costs.
  static constexpr size_t kSettlePieceRecords = 2048;
  static constexpr size_t kMostSettlePieces = 8;

  // Whether none of the checks of plan_labels and finish_kept_record can refuse the record or
  // change it: a key within the limit, no vector, and properties of scalars alone (one level,
  // within any nesting limit).
  static bool passes_kept_record_checks(const NodeRecord& record) {
    static_assert(kMaxPropNestingDepth >= 1);
    if (record.key.size() > kMaxNodeKeyBytes || record.dense_vector || record.sparse_vector) return false;
    for (const PropertyMap::Entry& e : record.props.entries()) {
      const PropKind kind = e.second.kind();
      if (kind == PropKind::Bytes || kind == PropKind::Array || kind == PropKind::Map) return false;
    }
    return true;
  }

  // Outside plan_kept_records the batches are planned as the replacements they stand for,
  // staged one by one in their place.
  void expand_record_batches() {
    bool any = false;
    for (const TxnReplacement& r : req_.replacements) any = any || std::holds_alternative<TxnReplaceNodeRecords>(r);
    if (!any) return;
    std::vector<TxnReplacement> expanded;
    std::shared_lock lock(engine_.labels->lock);
    const auto& ids_to_names = engine_.labels->node_labels.ids_to_names;
    for (TxnReplacement& r : req_.replacements) {
      auto* b = std::get_if<TxnReplaceNodeRecords>(&r);
      if (b == nullptr) {
        expanded.push_back(std::move(r));
        continue;
      }
      for (NodeRecord& record : b->records) {
        TxnReplaceNode& n = std::get<TxnReplaceNode>(expanded.emplace_back(std::in_place_type<TxnReplaceNode>));
        n.id = record.id;
        for (const uint32_t label : record.labels.ids()) {
          const auto it = ids_to_names.find(label);
          // A record read from the begin view carries registered tokens only.
          if (it == ids_to_names.end()) throw std::logic_error("replaced node record with an unregistered label");
          n.labels.push_back(it->second);
        }
        n.key = std::move(record.key);
        n.props = std::move(record.props);
        n.weight = record.weight;
        n.created_at = record.created_at;
        n.dense_vector = std::move(record.dense_vector);
        n.sparse_vector = std::move(record.sparse_vector);
        n.begin_labels = record.labels;
      }
    }
    req_.replacements = std::move(expanded);
  }

  // The replacements when each keeps its begin record (see replacements_keep_begin_records):
  // every node checked for a write since the begin, then every record placed, in list order.
  void plan_kept_records() {
    if (!quiet_ && batches_prechecked_) {
      for (const uint64_t id : prechecked_ids_) check_node_unchanged(id);
    } else if (!quiet_) {
      for (const TxnReplacement& r : req_.replacements) {
        if (const auto* n = std::get_if<TxnReplaceNode>(&r)) {
          check_node_unchanged(n->id);
        } else if (const auto* b = std::get_if<TxnReplaceNodeRecords>(&r)) {
          for (const NodeRecord& record : b->records) check_node_unchanged(record.id);
        }
      }
    }
    if (batches_prechecked_) {
      place_prechecked_batches();
      return;
    }
    size_t first = 0;
    if (auto* b = std::get_if<TxnReplaceNodeRecords>(&req_.replacements.front()); b != nullptr && ops_.empty()) {
      // Nothing is planned before the batch: its records are planned where the batch holds
      // them, and the plan takes the array.
      ops_ = b->records.take_ops();
      size_t rest = 0;
      for (size_t i = 1; i < req_.replacements.size(); ++i) {
        const auto* later = std::get_if<TxnReplaceNodeRecords>(&req_.replacements[i]);
        rest += later != nullptr ? later->records.size() : 1;
      }
      ops_.reserve(ops_.size() + rest);
      for (WalOp& op : ops_) {
        NodeRecord& record = *std::get_if<NodeRecord>(&op);
        finish_kept_record(record, record.dense_vector, record.sparse_vector);
      }
      first = 1;
    }
    for (size_t i = first; i < req_.replacements.size(); ++i) {
      std::visit(Overloaded{
                     [&](TxnReplaceNode& n) {
                       NodeRecord& record = place_kept_record();
                       record.id = n.id;
                       record.labels = *n.begin_labels;
                       record.key = std::move(n.key);
                       record.props = std::move(n.props);
                       record.created_at = n.created_at;
                       record.weight = n.weight;
                       finish_kept_record(record, n.dense_vector, n.sparse_vector);
                     },
                     [&](TxnReplaceNodeRecords& b) {
                       // Each record is moved straight into its place: no empty record is built
                       // there first only to be overwritten.
                       for (NodeRecord& from : b.records) {
                         NodeRecord& record =
                             std::get<NodeRecord>(ops_.emplace_back(std::in_place_type<NodeRecord>, std::move(from)));
                         finish_kept_record(record, record.dense_vector, record.sparse_vector);
                       }
                     },
                     [&](const TxnReplaceEdge& e) { apply_edge_replacement(e); },
                 },
                 req_.replacements[i]);
    }
  }

  // A list of batches alone whose records replacements_keep_begin_records found past every check
  // of finish_kept_record but the operation cap, with their updated_at set: the records are
  // placed in list order and counted at once. Past the cap they are counted one by one, which
  // refuses the first over it as finish_kept_record would.
  void place_prechecked_batches() {
    size_t records = 0;
    for (TxnReplacement& r : req_.replacements) {
      ReplacedNodeRecords& batch = std::get<TxnReplaceNodeRecords>(r).records;
      records += batch.size();
      if (ops_.empty()) {
        ops_ = batch.take_ops();
        continue;
      }
      ops_.reserve(ops_.size() + batch.size());
      for (NodeRecord& from : batch) ops_.emplace_back(std::in_place_type<NodeRecord>, std::move(from));
    }
    if (req_.ops_cap && (count_ > req_.ops_cap->limit || req_.ops_cap->limit - count_ < records)) {
      for (size_t i = 0; i < records; ++i) count_op();  // throws at the first record past the cap
    } else {
      count_ += records;
    }
    if (node_ids_.empty()) {
      node_ids_ = std::move(prechecked_ids_);
    } else {
      node_ids_.insert(node_ids_.end(), prechecked_ids_.begin(), prechecked_ids_.end());
    }
  }

  // The record is built where the plan keeps it; a refusal below fails the whole plan.
  NodeRecord& place_kept_record() { return std::get<NodeRecord>(ops_.emplace_back(std::in_place_type<NodeRecord>)); }

  // As apply_node_record: the property nesting, the vectors, the operation cap. The vectors
  // checked may be the record's own: the check answers with copies.
  void finish_kept_record(NodeRecord& record, const std::optional<DenseVector>& dense,
                          const std::optional<SparseVector>& sparse) {
    check_prop_map_nesting(record.props);
    CheckedVectors vectors = check_vector_writes(engine_.manifest.dense_vector, dense, sparse);
    record.dense_vector = std::move(vectors.dense);
    record.sparse_vector = std::move(vectors.sparse);
    record.updated_at = now_;
    record.seq = 0;
    count_op();
    node_ids_.push_back(record.id);
  }

  void apply_node_replacement(TxnReplaceNode& r, const CheckedNodeReplacement& checked) {
    const NodeLabelSet& labels = checked.labels;
    const int64_t created_at = checked.begin->created_at;
    release_old_keys(r, previous_labels(r.id, checked.begin->labels), labels);
    for (const uint32_t label : labels.ids()) {
      const NodeKeyIdView key(label, r.key);
      check_key_claim(key, r.id, checked.begin);
      released_node_keys_.erase(key);
      if (const auto it = planned_node_keys_.find(key); it != planned_node_keys_.end()) {
        it->second = {r.id, created_at};
      } else {
        planned_node_keys_.emplace(NodeKeyId(label, r.key), std::pair(r.id, created_at));
      }
    }
    apply_node_record(r, checked);
  }

  // The replacement's record, its checks and its place in the plan, once its keys are settled.
  void apply_node_record(TxnReplaceNode& r, const CheckedNodeReplacement& checked) {
    const NodeLabelSet& labels = checked.labels;
    const int64_t created_at = checked.begin->created_at;
    check_prop_map_nesting(r.props);
    CheckedVectors vectors =
        check_vector_writes(engine_.manifest.dense_vector, r.dense_vector, r.sparse_vector);
    NodeRecord record;
    record.id = r.id;
    record.labels = labels;
    record.key = std::move(r.key);
    record.props = std::move(r.props);
    record.created_at = created_at;
    record.updated_at = now_;
    record.weight = r.weight;
    record.dense_vector = std::move(vectors.dense);
    record.sparse_vector = std::move(vectors.sparse);
    planned_nodes_[r.id] = ops_.size();  // the record is appended next
    count_op();
    ops_.push_back(std::move(record));
    node_ids_.push_back(r.id);
  }

  void apply_edge_replacement(const TxnReplaceEdge& r) {
    if (r.valid_from >= r.valid_to) {
      throw EngineError::invalid_operation(
          "transaction edge replacement requires valid_from < valid_to");
    }
    if (deleted_edges_.contains(r.id)) {
      throw EngineError::invalid_operation(
          fmt::format("transaction edge {} was deleted earlier in the transaction", r.id));
    }
    const auto found = cache_.snapshot_edges_by_id.find(r.id);
    assert(found != cache_.snapshot_edges_by_id.end());  // every replaced edge was loaded
    if (found == cache_.snapshot_edges_by_id.end() || !found->second) {
      throw EngineError::invalid_operation(
          fmt::format("transaction edge {} does not exist in the transaction snapshot", r.id));
    }
    const EdgeRecord& snapshot = *found->second;
    check_edge_unchanged(r.id);
    const auto label = edge_label_id(r.label);
    if (!label) {
      throw EngineError::invalid_operation(
          fmt::format("transaction edge label '{}' was not resolved for commit", r.label));
    }
    if (r.from != snapshot.from || r.to != snapshot.to || *label != snapshot.label_id) {
      throw EngineError::invalid_operation(fmt::format(
          "transaction edge {} replacement cannot change endpoints or label", r.id));
    }
    if (r.created_at != snapshot.created_at) {
      throw EngineError::invalid_operation(
          fmt::format("transaction edge {} replacement cannot change created_at", r.id));
    }
    check_node_unchanged(r.from);
    check_node_unchanged(r.to);
    check_prop_map_nesting(r.props);
    check_edge_valid_to(r.valid_to);
    const EdgeTriple t{r.from, r.to, *label};
    const auto held = planned_edge_triples_.find(t);
    const bool other = held != planned_edge_triples_.end() && held->second.first != r.id;
    if (other && engine_.edge_uniqueness) {
      throw EngineError::invalid_operation(
          fmt::format("edge triple ({}, {}, {}) conflicts with staged edge {}", t.from, t.to,
                      t.label_id, held->second.first));
    }
    if (!other) planned_edge_triples_[t] = {r.id, r.created_at};
    EdgeRecord record;
    record.id = r.id;
    record.from = r.from;
    record.to = r.to;
    record.label_id = *label;
    record.props = r.props;
    record.created_at = r.created_at;
    record.updated_at = now_;
    record.weight = r.weight;
    record.valid_from = r.valid_from;
    record.valid_to = r.valid_to;
    if (planned_edges_.contains(r.id)) {
      planned_triples_by_id_[r.id] = t;
      planned_edges_[r.id] = ops_.size();  // the record is appended next
    } else {
      plan_edge_record(record, t);
    }
    count_op();
    ops_.push_back(std::move(record));
    edge_ids_.push_back(r.id);
  }

  void check_read_set() {
    if (req_.read_nodes.empty() && req_.read_edges.empty()) return;
    CommitProjection projection;
    projection.begin_seq = req_.begin_seq;
    projection.node_ids.assign(req_.read_nodes.begin(), req_.read_nodes.end());
    projection.edge_ids.assign(req_.read_edges.begin(), req_.read_edges.end());
    CommitDeletions deletions;
    deletions.node_ids.insert(deleted_nodes_.begin(), deleted_nodes_.end());
    deletions.edge_ids.insert(deleted_edges_.begin(), deleted_edges_.end());
    check_commit_projection(engine_, projection, deletions);
  }

  Engine& engine_;
  StagedTxn& req_;
  const PlanClock& clock_;
  const CurrentState current_;
  const SourceList begin_list_;
  CommitCache cache_;
  LabelIds node_label_ids_;
  LabelIds edge_label_ids_;
  LastLabel last_node_label_;
  LastLabel last_edge_label_;
  // Node label ids from this one on are allocated by this commit (see created_here).
  uint32_t first_new_node_label_ = std::numeric_limits<uint32_t>::max();
  std::optional<std::pair<std::vector<std::string>, NodeLabelSet>> last_label_list_;
  int64_t now_ = 0;
  uint64_t next_node_id_;
  uint64_t next_edge_id_;
  // Nothing was written since the transaction began: no write can be newer than it, so the
  // conflict tests have nothing to find.
  const bool quiet_;
  uint64_t count_ = 0;
  PlannedOps ops_;
  std::vector<uint64_t> node_ids_;
  std::vector<uint64_t> edge_ids_;
  NodeKeyMap<std::pair<uint64_t, int64_t>> planned_node_keys_;
  NodeKeySet released_node_keys_;
  // A node delete or a key release was planned: from then on an edge's end is resolved by its
  // reference (see staged_end_target).
  bool keys_moved_ = false;
  // Positions in ops_ of the latest planned record of each node and edge.
  TxnTableMap<uint64_t, size_t> planned_nodes_;
  TxnTableMap<EdgeTriple, std::pair<uint64_t, int64_t>> planned_edge_triples_;
  TxnTableMap<uint64_t, EdgeTriple> planned_triples_by_id_;
  TxnTableMap<uint64_t, size_t> planned_edges_;
  absl::flat_hash_map<uint64_t, std::vector<uint64_t>> planned_edges_by_node_;
  // Whether anything after an edge upsert reads the planned edge tables above: an edge delete,
  // an invalidation, a node delete (its cascade), a replacement, or the triple test of edge
  // uniqueness. A commit of upserts alone only appends its edges, so it keeps none of them.
  bool edges_read_back_ = true;
  bool edges_by_node_built_ = false;
  // See replacements_keep_begin_records.
  bool keeps_begin_records_ = false;
  // Every replacement is a batch whose records pass the checks of finish_kept_record (but the
  // operation cap's) and have their updated_at, with rising ids: prechecked_ids_, in list order.
  bool batches_prechecked_ = false;
  std::vector<uint64_t> prechecked_ids_;
  // The label check of the prechecked batches' records, as apply would make it for them alone,
  // and how many records it saw.
  std::optional<PlannedOpKinds> batch_label_kinds_;
  size_t batch_label_records_ = 0;
  absl::flat_hash_set<uint64_t> deleted_nodes_;
  absl::flat_hash_set<uint64_t> deleted_edges_;
  TxnLocalTable<uint64_t> node_locals_;
  TxnLocalTable<uint64_t> edge_locals_;
};

}  // namespace

PlannedWrite plan_txn_commit(Engine& engine, CoreWriteRequest::TxnCommit& request,
                             const PlanClock& clock) {
  if (!request.staged) throw std::logic_error("transaction commit without its staged state");
  // The records planned own their values, so nothing reads the staged state after planning.
  struct LetGo {
    std::shared_ptr<StagedTxn>& staged;
    ~LetGo() {
      if (staged->freed_by_caller) staged.reset();
    }
  } let_go{request.staged};
  return CommitPlanner(engine, *request.staged, clock).plan();
}

}  // namespace quarvelle
