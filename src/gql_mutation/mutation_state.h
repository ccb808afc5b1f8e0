// The statement-local records of one GQL mutation execution: the input rows, the elements the
// statement creates, the stored elements it loaded with their working copies, the targets it
// named, and the statistics. Every map and set is ordered, so the staged operations, their order
// and the first error of a statement do not depend on hashing.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "core/engine_error.h"
#include "core/prop_value.h"
#include "core/records.h"
#include "graph_row/row_value.h"
#include "txn/txn_types.h"
#include "util/large_block_alloc.h"
#include "util/prefetch.h"

namespace quarvelle {

struct MutationPathBinding {
  std::vector<uint64_t> node_ids;
  std::vector<uint64_t> edge_ids;
};

// The bindings of one row by alias name, in name order as an ordered map would walk them. A row
// binds a handful of aliases, and a statement makes one row per match: the entries sit in one
// array, the first `Inline` in the row itself, so binding a typical row allocates nothing (alias
// names are short enough to sit in their strings).
template <typename V, size_t Inline>
class AliasMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  using Storage = absl::InlinedVector<value_type, Inline>;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  AliasMap() = default;
  AliasMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) insert_or_assign(e.first, e.second);
  }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // A walk that compares lengths first: cheaper than ordering the few names a row holds.
  iterator find(std::string_view k) {
    return std::find_if(entries_.begin(), entries_.end(), [k](const value_type& e) { return e.first == k; });
  }
  const_iterator find(std::string_view k) const {
    return std::find_if(entries_.begin(), entries_.end(), [k](const value_type& e) { return e.first == k; });
  }
  bool contains(std::string_view k) const { return find(k) != end(); }
  const V& at(std::string_view k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("AliasMap::at");
    return it->second;
  }
  V& operator[](std::string_view k) { return emplace(k, V{}).first->second; }

  // Keeps an entry already there, as a map's emplace does.
  template <typename T>
  std::pair<iterator, bool> emplace(std::string_view k, T&& value) {
    auto it = lower(k);
    if (it != entries_.end() && it->first == k) return {it, false};
    return {entries_.emplace(it, std::string(k), V(std::forward<T>(value))), true};
  }
  template <typename T>
  std::pair<iterator, bool> insert_or_assign(std::string_view k, T&& value) {
    auto it = lower(k);
    if (it != entries_.end() && it->first == k) {
      it->second = std::forward<T>(value);
      return {it, false};
    }
    return {entries_.emplace(it, std::string(k), V(std::forward<T>(value))), true};
  }
  size_t erase(std::string_view k) {
    auto it = find(k);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }

 private:
  // Rows add their aliases in name order mostly, so the end is looked at first.
  iterator lower(std::string_view k) {
    if (entries_.empty() || entries_.back().first < k) return entries_.end();
    return std::lower_bound(entries_.begin(), entries_.end(), k,
                            [](const value_type& e, std::string_view v) { return e.first < v; });
  }
  const_iterator lower(std::string_view k) const {
    if (entries_.empty() || entries_.back().first < k) return entries_.end();
    return std::lower_bound(entries_.begin(), entries_.end(), k,
                            [](const value_type& e, std::string_view v) { return e.first < v; });
  }

  Storage entries_;
};

using AliasIdMap = AliasMap<std::optional<uint64_t>, 2>;  // none: null in this row
using RowIndexList = absl::InlinedVector<uint64_t, 2>;
// A row's operation values by expression id (empty: not evaluated); a statement has a few.
using RowValueSlots = absl::InlinedVector<std::optional<GraphRowValue>, 2>;

// One input row of a mutation, as the read prefix bound it; the executor fills the tracking
// fields below the bindings.
struct MutationRow {
  RowValueSlots values;
  AliasIdMap node_bindings;
  AliasIdMap edge_bindings;
  AliasMap<std::optional<MutationPathBinding>, 1> path_bindings;
  AliasMap<GraphRowValue, 1> scalar_bindings;
  AliasMap<uint64_t, 1> created_node_aliases;  // alias -> created node index
  AliasMap<uint64_t, 1> created_edge_aliases;
  // Indexes into the statement's created records, ascending and distinct (see add_row_index):
  // a row adds a few, mostly in increasing order, so a list serves where a tree allocated, and
  // the first two sit in the row.
  RowIndexList created_nodes;
  RowIndexList created_edges;
  RowIndexList touched_created_nodes;
  RowIndexList touched_created_edges;
  bool effective = false;
};

// Adds `index` to an ascending list of distinct indexes of a MutationRow.
inline void add_row_index(RowIndexList& list, uint64_t index) {
  if (list.empty() || list.back() < index) {
    list.push_back(index);
    return;
  }
  const auto it = std::lower_bound(list.begin(), list.end(), index);
  if (it == list.end() || *it != index) list.insert(it, index);
}

struct CreatedNode {
  std::vector<std::string> labels;
  std::string key;
  std::string local;  // the transaction alias its upsert is staged under
  PropertyMap props;
  float weight = 1.0f;
};

struct CreatedEdge {
  int64_t valid_from = 0;
  int64_t valid_to = std::numeric_limits<int64_t>::max();
  std::string label;
  std::optional<std::string> alias;
  std::optional<std::string> local;  // only aliased (or merged) edges have one
  TxnNodeRef from;
  TxnNodeRef to;
  PropertyMap props;
  float weight = 1.0f;
};

// A stored node as the transaction snapshot holds it, beside the working copy SET and REMOVE edit.
struct LoadedNode {
  uint64_t id = 0;
  NodeRecord snapshot;
  // The snapshot's label names in ascending label id, never edited: the nodes of one load that
  // have the same label set share one list.
  std::shared_ptr<const std::vector<std::string>> snapshot_labels;
  std::vector<std::string> labels;
  PropertyMap props;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
  float weight = 0.0f;
};

// A loaded node's snapshot label names; none for a node made without a load.
inline const std::vector<std::string>& snapshot_label_names(const LoadedNode& n) {
  static const std::vector<std::string> kNone;
  return n.snapshot_labels ? *n.snapshot_labels : kNone;
}

struct LoadedEdge {
  std::string label;
  EdgeRecord snapshot;
  PropertyMap props;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  float weight = 0.0f;
};

// The loaded elements of a statement by id, in one sorted array: they are loaded in id order
// in one batch (and a MERGE adds its batch by one linear merge), then looked up row by row and
// walked in order. Records are large, and a tree of them moves and allocates on every load;
// an entry is never held across an insertion.
//
// A statement loads thousands of records and frees them when it ends; the array comes from the
// large blocks from a quarter block on, so that the next statement reuses its pages rather than
// faulting in fresh ones.
template <typename T>
class LoadedMap {
 public:
  using value_type = std::pair<uint64_t, T>;
  using Entries = std::vector<value_type, LargeBlockAllocator<value_type, kLargeBlockBytes / 4>>;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;

  void reserve(size_t n) { entries_.reserve(n); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  iterator find(uint64_t id) {
    auto it = lower(id);
    return it != entries_.end() && it->first == id ? it : entries_.end();
  }
  const_iterator find(uint64_t id) const {
    auto it = lower(id);
    return it != entries_.end() && it->first == id ? it : entries_.end();
  }
  // find, looking first at entry `hint` and the one after it (where the last find ended up, which
  // it then updates): ids asked in ascending order cost no search. Any hint is safe.
  iterator find_near(size_t& hint, uint64_t id) {
    for (size_t i = hint; i < entries_.size() && i <= hint + 1; ++i) {
      if (entries_[i].first == id) {
        hint = i;
        return entries_.begin() + static_cast<std::ptrdiff_t>(i);
      }
    }
    auto it = find(id);
    if (it != entries_.end()) hint = static_cast<size_t>(it - entries_.begin());
    return it;
  }
  bool contains(uint64_t id) const { return find(id) != end(); }
  const T& at(uint64_t id) const {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("LoadedMap::at");
    return it->second;
  }
  T& operator[](uint64_t id) { return emplace(id, T{}).first->second; }

  // Keeps an entry already there, as a map's emplace does.
  std::pair<iterator, bool> emplace(uint64_t id, T value) {
    if (entries_.empty() || entries_.back().first < id) {
      entries_.emplace_back(id, std::move(value));
      return {std::prev(entries_.end()), true};
    }
    auto it = lower(id);
    if (it != entries_.end() && it->first == id) return {it, false};
    return {entries_.emplace(it, id, std::move(value)), true};
  }
  iterator emplace_hint(const_iterator, uint64_t id, T value) { return emplace(id, std::move(value)).first; }
  // A default entry for an id above every id here, built where it stays (a batch load fills
  // its records in place instead of moving each one in).
  T& append_new(uint64_t id) {
    assert(entries_.empty() || entries_.back().first < id);
    return entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple()).second;
  }

  // Adds the entries of `more` whose ids are not here yet, in one pass over both.
  void merge_new(LoadedMap&& more) {
    if (more.empty()) return;
    if (entries_.empty() || entries_.back().first < more.entries_.front().first) {
      entries_.reserve(entries_.size() + more.size());
      for (value_type& e : more.entries_) entries_.push_back(std::move(e));
      return;
    }
    Entries out;
    out.reserve(entries_.size() + more.size());
    auto a = entries_.begin();
    auto b = more.entries_.begin();
    while (a != entries_.end() || b != more.entries_.end()) {
      if (b == more.entries_.end() || (a != entries_.end() && a->first <= b->first)) {
        if (b != more.entries_.end() && a->first == b->first) ++b;
        out.push_back(std::move(*a++));
      } else {
        out.push_back(std::move(*b++));
      }
    }
    entries_ = std::move(out);
  }

 private:
  iterator lower(uint64_t id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const value_type& e, uint64_t v) { return e.first < v; });
  }
  const_iterator lower(uint64_t id) const {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const value_type& e, uint64_t v) { return e.first < v; });
  }

  Entries entries_;
};

using LoadedNodeMap = LoadedMap<LoadedNode>;

// Loaded entries are large, and the passes over a statement's rows read them at positions that
// mostly follow one another (rows come in id order): each pass asks for the entry it reads this
// many positions ahead.
inline constexpr size_t kLoadedNodesAhead = 8;

// Asks for the lines of loaded node `at` that such a pass reads: its id and working map and, with
// `values`, the map's entries, which are found through the entry (ask for those once it has come).
inline void prefetch_loaded_node(const LoadedNodeMap& nodes, size_t at, bool values) {
  if (at >= nodes.size()) return;
  const auto& [id, n] = nodes.begin()[static_cast<std::ptrdiff_t>(at)];
  prefetch_line(&id);
  prefetch_line(&n.props);
  if (values && !n.props.empty()) prefetch_line(n.props.entries().data());
}
using LoadedEdgeMap = LoadedMap<LoadedEdge>;

enum class MutationTargetKind : uint8_t { CreatedNode, CreatedEdge, ExistingNode, ExistingEdge, NullTarget };

struct MutationTarget {
  MutationTargetKind kind = MutationTargetKind::NullTarget;
  uint64_t value = 0;
  auto operator<=>(const MutationTarget&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const MutationTarget& t) {
    return H::combine(std::move(h), t.kind, t.value);
  }
};

// Ids in first-touch order, with the set that keeps them unique (looked up once per row, so a
// hash set: the order lives in `order`).
struct TouchedIds {
  std::vector<uint64_t> order;
  absl::flat_hash_set<uint64_t> seen;
  void touch(uint64_t id) {
    if (seen.insert(id).second) order.push_back(id);
  }
};

// A (from, to, label) triple of a created edge. References order by form (id, key, local),
// then by content.
struct CreateEdgeTriple {
  TxnNodeRef from;
  TxnNodeRef to;
  std::string label;
  bool operator<(const CreateEdgeTriple& o) const;
};

using EndpointTriple = std::tuple<uint64_t, uint64_t, std::string>;

// The fourteen counters of a mutation statement, in their order.
struct GqlMutationStats {
  uint64_t mutation_rows = 0;
  uint64_t mutation_ops = 0;
  uint64_t nodes_created = 0;
  uint64_t nodes_updated = 0;
  uint64_t nodes_deleted = 0;
  uint64_t edges_created = 0;
  uint64_t edges_updated = 0;
  uint64_t edges_deleted = 0;
  uint64_t labels_added = 0;
  uint64_t labels_removed = 0;
  uint64_t properties_set = 0;
  uint64_t properties_removed = 0;
  uint64_t skipped_null_targets = 0;
  uint64_t duplicate_targets = 0;
  bool operator==(const GqlMutationStats&) const = default;
};

// The field names in their order, for the statistics dictionary and messages.
inline constexpr std::string_view kGqlMutationStatNames[] = {
    "mutation_rows",  "mutation_ops",   "nodes_created",  "nodes_updated",      "nodes_deleted",
    "edges_created",  "edges_updated",  "edges_deleted",  "labels_added",       "labels_removed",
    "properties_set", "properties_removed", "skipped_null_targets", "duplicate_targets"};
// The counters in the order of kGqlMutationStatNames.
std::vector<uint64_t> gql_mutation_stat_values(const GqlMutationStats& stats);

// What a mutation statement reports: the rows its read prefix matched, the fourteen counters,
// the records it read (the read prefix's and the execution's), its duration when measured and its
// warnings. Fields in the order of the statistics dictionary's keys.
struct GqlMutationStatementStats {
  uint64_t rows_matched = 0;
  GqlMutationStats counters;
  uint64_t db_hits = 0;
  std::optional<uint64_t> elapsed_us;
  std::vector<std::string> warnings;
};

// The eighteen keys of the statistics dictionary, in order.
inline constexpr std::string_view kGqlMutationStatsKeys[] = {
    "rows_matched",   "mutation_rows",      "mutation_ops",         "nodes_created",     "nodes_updated",
    "nodes_deleted",  "edges_created",      "edges_updated",        "edges_deleted",     "labels_added",
    "labels_removed", "properties_set",     "properties_removed",   "skipped_null_targets", "duplicate_targets",
    "db_hits",        "elapsed_us",         "warnings"};

// The running operation count against `max_mutation_ops`.
struct MutationOpCounter {
  uint64_t count = 0;
  uint64_t cap = 0;
  // Adds n (saturating); above the cap: "GQL mutation max_mutation_ops exceeded: ...".
  void add(uint64_t n = 1);
};

// "GQL mutation {} exceeded: attempted {}, cap {}".
EngineError mutation_cap_exceeded_error(std::string_view cap_name, uint64_t attempted, uint64_t cap);

}  // namespace quarvelle
