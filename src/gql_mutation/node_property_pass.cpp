// A statement that sets properties of one stored node per row, each node named by one row, in
// one pass over the stored records.
//
// The passes over loaded nodes (run_node_property_sets) copy every record into a working entry,
// evaluate the deferred columns into the rows, edit the entries row by row and then walk them
// twice more for the statistics and the replacements. When every row binds its own node, the
// rows and the records pair up one to one in id order, and each record can be judged where the
// read hands it over: its deferred values, its items and its change are worked out from the
// stored version itself, and only a changed node is copied, straight into the replacement the
// commit takes. Anything this pass does not decide the way those passes do (an error, a
// property value the column programs do not run, a cap) sends the statement back to them, which
// then give their own answer from the start: nothing is staged before the pass has ended.
//
// Many rows are judged in contiguous parts side by side on the worker pool, each through its own
// read of the view; each part puts its replacements in the statement's one array at its rows'
// places, and the first part in row order that leaves its rows to those passes decides for the
// statement, so that the outcome is the one the rows give one by one.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "access/merged_read.h"
#include "access/source_list.h"
#include "core/numeric.h"
#include "engine/cpu_pool.h"
#include "gql_mutation/mutation_exec.h"
#include "gql_mutation/mutation_values.h"
#include "manifest/label_registry.h"
#include "memtable/stored_version.h"
#include "read/source_list.h"

namespace quarvelle {

namespace {

// A SET item and where its value comes from: a deferred column, or the row.
struct PassItem {
  const MutationSetAction::Property* set = nullptr;
  std::optional<size_t> column;
  bool takes_column = false;  // the column's last item: it takes the value instead of a copy
};

// One key the items of a node edit: the value the stored record holds under it (none: absent)
// and the value it holds now, which is the stored one until an item changes it. A new value
// stays where it was built (a column's value, or the item's own) and is moved from there into
// the replacement: each place holds the value of one key at most.
struct KeyEdit {
  const std::string* key = nullptr;
  const PropValue* stored = nullptr;
  bool present = false;
  PropValue* value = nullptr;

  const PropValue* current() const {
    if (!present) return nullptr;
    return value != nullptr ? value : stored;
  }
};

// The record without its properties and vectors (as node_record_head gives it), built where the
// batch keeps it (`emplace` hands NodeRecord's initializer to the batch): each field is copied
// once, with no record made first and then moved in. The fields go in NodeRecord's declaration
// order, which the designated initializers check.
template <typename Emplace>
NodeRecord& emplace_record_head(Emplace&& emplace, const NodeRecord& r) {
  static_assert(requires {
    NodeRecord{.id = 0, .labels = {}, .key = {}, .created_at = 0, .updated_at = 0, .weight = 0.0f, .props = {},
               .dense_vector = {}, .sparse_vector = {}, .seq = 0};
  });
  return emplace(r.id, r.labels, r.key, r.created_at, r.updated_at, r.weight, PropertyMap(), std::nullopt,
                 std::nullopt, r.seq);
}

// Makes room for about `bytes` of small allocations in the calling thread's heap at once. A
// thread other than the process's first takes its memory from a heap of its own, which the C
// allocator grows by exactly what each request lacks: past the most it has ever held, one
// mprotect call per page or so, each under the process-wide lock on the address space that the
// other parts' growth and page faults take too. A part's property arrays are a few thousand
// requests of a hundred bytes or so that the memtable then keeps, so its heap grows with nearly
// every page of them. Asking for their room in a few large requests and handing it straight
// back grows the heap in a few steps; the arrays then come from room already mapped. Each
// request stays below the size the allocator would map on its own, outside the heap.
void make_allocator_room(size_t bytes) {
  constexpr size_t kRequestBytes = size_t{64} << 10;
  constexpr size_t kMaxRequests = 64;
  std::array<void*, kMaxRequests> held{};
  const size_t count = std::min(bytes / kRequestBytes, kMaxRequests);
  for (size_t k = 0; k < count; ++k) {
    held[k] = std::malloc(kRequestBytes);
    // The block escapes, so that the request and its release are not left out as unused.
    asm volatile("" : : "r"(held[k]) : "memory");
  }
  // Last first: each block then joins the free room at the heap's top.
  for (size_t k = count; k-- > 0;) std::free(held[k]);
}

// What every part of the pass reads and none changes: the statement, its rows, the view and the
// items as the statement's columns serve them.
struct PassInput {
  const GqlMutationPlan& plan;
  const MutationFlatRows& rows;
  const ReadView& snapshot;
  const std::string& alias;
  const std::vector<PassItem>& items;
  // Per deferred column: whether an item reads it (a column no item reads is only checked).
  const std::vector<uint8_t>& column_read;
  bool deferred = false;
  // Row r names ids[r], in ascending order.
  std::span<const uint64_t> ids;
};

// The statement's array of replacements when its rows are judged in parts: one slot per row,
// which the part judging the row fills when its node changed. The slots are made once, by
// whichever thread first needs them (a piece of their own, which the pool takes first, makes
// them while the parts judge their rows). A part builds each record in its slot once the slots
// are there, and until then in an array of its own, whose records it moves into their slots at
// its end: no part waits for the slots before its end, and the records never pass through one
// thread's hands.
struct JoinedRecords {
  ReplacedNodeRecords records;
  size_t rows = 0;
  std::once_flag made;
  std::atomic<bool> ready = false;

  void make_slots() {
    std::call_once(made, [&] {
      records.add_empty_slots(rows);
      ready.store(true, std::memory_order_release);
    });
  }
  // Whether the slots are made, and each may take its record.
  bool slots_ready() const { return ready.load(std::memory_order_acquire); }
};

// What the rows [begin, end) give: the replacements of the nodes they changed, in row order
// (in `joined`, when the statement has one, at their rows' places), how many there are, and the
// counts of the properties those gained, replaced and lost. `decided` is false when the pass
// leaves a row to the passes over loaded nodes, or when a row's node was not visited.
struct PassPart {
  size_t begin = 0;
  size_t end = 0;
  JoinedRecords* joined = nullptr;
  ReplacedNodeRecords records;
  size_t changed = 0;
  uint64_t properties_set = 0;
  uint64_t properties_removed = 0;
  bool decided = false;
};

// Judges rows [part.begin, part.end) against the stored records, marking changed[r] for each
// row whose node changed. Each part reads the view through its own merged visit and evaluates
// with its own column state, so that parts over disjoint rows run side by side; an error it
// meets is thrown as the rows' own pass would meet it. The part is written once at the end: the
// parts of one statement sit side by side in memory, and a count or a record array bumped there
// row by row would move its cache line between the cores that run them.
void run_pass_part(const PassInput& in, std::vector<uint8_t>& changed, PassPart& part) {
  const size_t begin = part.begin;
  const std::vector<PassItem>& items = in.items;
  const MutationFlatRows& rows = in.rows;
  const std::span<const uint64_t> ids = in.ids.subspan(begin, part.end - begin);
  std::optional<DeferredNodeColumns> deferred;
  // Each deferred column's value for the node at hand, as the property its items store (a null
  // value as a null PropValue).
  std::vector<std::optional<PropValue>> column_values;
  if (in.deferred) {
    deferred = DeferredNodeColumns::compile(in.plan, in.alias);
    if (!deferred) return;
    column_values.resize(deferred->size());
  }
  // The replacements built outside the joined slots, and the row of each.
  ReplacedNodeRecords records;
  records.reserve(ids.size());
  size_t replaced = 0;
  uint64_t properties_set = 0;
  uint64_t properties_removed = 0;
  std::vector<size_t> positions;
  positions.reserve(ids.size());
  bool give_up = false;
  size_t visited = 0;
  const LabelIdTable& label_names = in.snapshot.labels->node_ids_to_names;
  std::optional<NodeLabelSet> last_labels;
  absl::InlinedVector<KeyEdit, 2> edits;
  // The value of each item that does not take its column's own, for the node at hand.
  std::vector<PropValue> item_values(items.size());
  merged_visit_node_records(source_list_of(in.snapshot), ids, [&](size_t local, const NodeRecord& record) {
    ++visited;
    if (give_up) return;
    const size_t i = begin + local;
    // The labels are named as the load names them, for its refusal of a label id the registry
    // does not hold; the nodes of one statement mostly share one label set.
    if (!last_labels || !(*last_labels == record.labels)) {
      (void)node_labels_for_mutation(record, label_names);
      last_labels = record.labels;
    }
    const StoredProps props = stored_props(record);
    if (deferred) {
      // Every column, as the rows would have been given them. A scalar result is built into
      // its property directly; any other goes through the row value the rows would hold.
      for (size_t k = 0; k < deferred->size(); ++k) {
        column_values[k] = deferred->eval_property(k, props);
        if (column_values[k]) continue;
        std::optional<GraphRowValue> v = deferred->eval(k, props);
        if (!v) {
          give_up = true;
          return;
        }
        if (in.column_read[k] != 0) column_values[k] = build_create_property_value(*v);
      }
    }
    edits.clear();
    for (size_t n = 0; n < items.size(); ++n) {
      const PassItem& item = items[n];
      // A null value (none built from a non-null one) removes the key.
      PropValue* next = nullptr;
      if (item.column) {
        std::optional<PropValue>& value = column_values[*item.column];
        if (item.takes_column) {
          next = &*value;
        } else {
          next = &(item_values[n] = *value);
        }
      } else {
        const GraphRowValue* v = rows.value(i, item.set->expr);
        if (v == nullptr) {
          give_up = true;
          return;
        }
        next = &(item_values[n] = v->is_null() ? PropValue() : build_create_property_value(*v));
      }
      const std::string& key = item.set->key;
      auto e = std::find_if(edits.begin(), edits.end(), [&](const KeyEdit& x) { return *x.key == key; });
      if (e == edits.end()) {
        const PropValue* stored = props.find(key);
        e = edits.insert(edits.end(), KeyEdit{&key, stored, stored != nullptr, nullptr});
      }
      if (next->is_null()) {
        e->present = false;
        e->value = nullptr;
        continue;
      }
      const PropValue* now = e->current();
      if (now != nullptr && prop_values_identical(*now, *next)) continue;
      e->value = next;
      e->present = true;
    }
    // Changed when a key it edited holds another value than the stored record's.
    bool node_changed = false;
    for (const KeyEdit& e : edits) {
      const PropValue* now = e.current();
      if (now == nullptr) {
        if (e.stored != nullptr) {
          ++properties_removed;
          node_changed = true;
        }
      } else if (e.stored == nullptr || !prop_values_identical(*e.stored, *now)) {
        ++properties_set;
        node_changed = true;
      }
    }
    if (!node_changed) return;
    // The first replacement's property array is about the size of every later one.
    if (replaced == 0) {
      make_allocator_room((ids.size() - local) * ((props.size() + edits.size()) * sizeof(PropertyMap::Entry) + 16));
    }
    changed[i] = 1;
    // The replacement keeps the record's labels, key, created_at and vectors.
    NodeRecord& r = [&]() -> NodeRecord& {
      if (part.joined != nullptr && part.joined->slots_ready()) {
        return emplace_record_head(
            [&](auto&&... init) -> NodeRecord& {
              return part.joined->records.place(i, std::forward<decltype(init)>(init)...);
            },
            record);
      }
      positions.push_back(i);
      return emplace_record_head(
          [&](auto&&... init) -> NodeRecord& { return records.emplace_back(std::forward<decltype(init)>(init)...); },
          record);
    }();
    ++replaced;
    // The stored entries and the edited keys merged in key order, each entry built once at
    // the map's end.
    if (edits.size() > 1) {
      std::sort(edits.begin(), edits.end(), [](const KeyEdit& a, const KeyEdit& b) { return *a.key < *b.key; });
    }
    r.props.reserve(props.size() + edits.size());
    auto next = edits.begin();
    const auto put_edit = [&](KeyEdit& e) {
      if (e.value != nullptr) r.props.append_sorted(*e.key, std::move(*e.value));
    };
    props.for_each([&](std::string_view key, const PropValue& value) {
      for (; next != edits.end() && std::string_view(*next->key) < key; ++next) put_edit(*next);
      if (next != edits.end() && *next->key == key) {
        // An edited key the stored record holds: its value now, if it has one.
        if (next->present) {
          if (next->value != nullptr) {
            put_edit(*next);
          } else {
            r.props.append_sorted(key, PropValue(value));
          }
        }
        ++next;
        return;
      }
      r.props.append_sorted(key, PropValue(value));
    });
    for (; next != edits.end(); ++next) put_edit(*next);
    r.dense_vector = record.dense_vector;
    r.sparse_vector = record.sparse_vector;
  });
  if (give_up || visited != ids.size()) return;

  part.changed = replaced;
  if (part.joined != nullptr) {
    // The records built before the slots were made, each moved to its row's place.
    if (!positions.empty()) part.joined->make_slots();
    for (size_t k = 0; k < positions.size(); ++k) part.joined->records.place(positions[k], std::move(records[k]));
  } else if (!std::is_sorted(positions.begin(), positions.end())) {
    // The replacements in row order, which is id order.
    std::vector<size_t> order(positions.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return positions[a] < positions[b]; });
    ReplacedNodeRecords sorted;
    sorted.reserve(ids.size());
    for (const size_t k : order) sorted.emplace_back(std::move(records[k]));
    part.records = std::move(sorted);
  } else {
    part.records = std::move(records);
  }
  part.properties_set = properties_set;
  part.properties_removed = properties_removed;
  part.decided = true;
}

// From this many rows the pass splits them into parts of at least kPassPartRows rows each, which
// the worker pool judges beside the calling thread; below it the pool's hand-over costs more
// than the rows.
constexpr size_t kMinParallelPassRows = 2048;
constexpr size_t kPassPartRows = 1024;
constexpr size_t kMaxPassParts = 8;

}  // namespace

std::optional<MutationExecution> run_one_pass_node_property_sets(const GqlMutationPlan& plan,
                                                                 const MutationFlatRows& rows,
                                                                 const ReadView& snapshot,
                                                                 const MutationExecOptions& options) {
  std::vector<PassItem> items;
  const std::string* alias = nullptr;
  for (const MutationOperation& op : plan.operations) {
    const auto* set = std::get_if<MutationOperation::Set>(&op.value);
    if (set == nullptr) return std::nullopt;
    for (const MutationSetAction& item : set->items) {
      const auto* p = std::get_if<MutationSetAction::Property>(&item.value);
      if (p == nullptr || (alias != nullptr && p->alias != *alias)) return std::nullopt;
      alias = &p->alias;
      items.push_back({p, std::nullopt});
    }
  }
  if (alias == nullptr || rows.count == 0) return std::nullopt;
  const std::optional<size_t> column = rows.node_column(*alias);
  if (!column) return std::nullopt;
  // Row r names ids[r]: every row binds a node, each a node no row before it named. An id-only
  // read's ids are taken as they are.
  std::vector<uint64_t> own_ids;
  std::span<const uint64_t> ids;
  if (rows.read_ids.size() == rows.count) {
    ids = rows.read_ids;
    if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) != ids.end()) return std::nullopt;
  } else {
    own_ids.reserve(rows.count);
    for (size_t r = 0; r < rows.count; ++r) {
      const std::optional<uint64_t>& id = rows.node_id(r, *column);
      if (!id || (!own_ids.empty() && own_ids.back() >= *id)) return std::nullopt;
      own_ids.push_back(*id);
    }
    ids = own_ids;
  }

  try {
    std::vector<uint8_t> column_read;
    const bool deferred = plan.read_prefix && !plan.read_prefix->deferred.empty();
    if (deferred) {
      const std::optional<DeferredNodeColumns> columns = DeferredNodeColumns::compile(plan, *alias);
      if (!columns) return std::nullopt;
      column_read.resize(columns->size(), 0);
      for (PassItem& item : items) {
        for (size_t k = 0; k < columns->size() && !item.column; ++k) {
          if (columns->ref(k) == item.set->expr) item.column = k;
        }
      }
      for (size_t n = items.size(); n-- > 0;) {
        if (!items[n].column || column_read[*items[n].column] != 0) continue;
        column_read[*items[n].column] = 1;
        items[n].takes_column = true;
      }
    }

    const PassInput input{plan, rows, snapshot, *alias, items, column_read, deferred, ids};
    std::vector<uint8_t> changed(ids.size(), 0);
    size_t part_count = 1;
    if (ids.size() >= kMinParallelPassRows && parallel_write_steps()) {
      part_count = std::min({ids.size() / kPassPartRows, kMaxPassParts, size_t{shared_cpu_pool_size()}});
    }
    std::vector<PassPart> parts(part_count);
    for (size_t p = 0; p < part_count; ++p) {
      parts[p].begin = ids.size() * p / part_count;
      parts[p].end = ids.size() * (p + 1) / part_count;
    }
    TxnReplaceNodeRecords batch;
    if (part_count == 1) {
      run_pass_part(input, changed, parts[0]);
      if (!parts[0].decided) return std::nullopt;
      batch.records = std::move(parts[0].records);
    } else {
      JoinedRecords joined;
      joined.records.reserve(ids.size());
      joined.rows = ids.size();
      for (PassPart& part : parts) part.joined = &joined;
      // Piece 0 is the calling thread's; the pool takes the others from the front.
      constexpr size_t kSlotsPiece = 1;
      // Each part's error stays with it: the first part in row order that is not decided gives
      // the answer the whole pass in row order would have given.
      std::vector<std::exception_ptr> errors(part_count);
      run_pieces_beside(part_count + 1, [&](size_t piece) {
        if (piece == kSlotsPiece) {
          // Early, for the parts; a part that needs them first makes them (or meets this failure) itself.
          try {
            joined.make_slots();
          } catch (...) {
          }
          return;
        }
        const size_t p = piece < kSlotsPiece ? piece : piece - 1;
        try {
          run_pass_part(input, changed, parts[p]);
        } catch (...) {
          errors[p] = std::current_exception();
        }
      });
      for (size_t p = 0; p < part_count; ++p) {
        if (errors[p]) std::rethrow_exception(errors[p]);
        if (!parts[p].decided) return std::nullopt;
      }
      // The slots of unchanged rows are closed up, keeping the records in row order; with no
      // record placed there is no batch.
      size_t placed = 0;
      for (const PassPart& part : parts) placed += part.changed;
      if (placed > 0) {
        if (placed < ids.size()) joined.records.close_empty_slots();
        batch.records = std::move(joined.records);
      }
    }
    GqlMutationStats stats;
    for (const PassPart& part : parts) {
      stats.properties_set += part.properties_set;
      stats.properties_removed += part.properties_removed;
    }
    if (batch.records.size() > options.max_mutation_ops) return std::nullopt;

    stats.nodes_updated = batch.records.size();
    // A row counts when a node it binds changed: its own, or one another row named. Rows that
    // bind their own node alone count once per changed node.
    if (rows.node_aliases.size() == 1) {
      stats.mutation_rows = batch.records.size();
    } else {
      for (size_t r = 0; r < rows.count; ++r) {
        bool counts = changed[r] != 0;
        for (size_t c = 0; c < rows.node_aliases.size() && !counts; ++c) {
          const std::optional<uint64_t>& id = rows.node_id(r, c);
          if (c == *column || !id) continue;
          const auto at = std::lower_bound(ids.begin(), ids.end(), *id);
          counts = at != ids.end() && *at == *id && changed[static_cast<size_t>(at - ids.begin())] != 0;
        }
        stats.mutation_rows += counts ? 1 : 0;
      }
    }
    stats.mutation_ops = batch.records.size();
    // Each item after a node's first names it again.
    stats.duplicate_targets = ids.size() * (items.size() - 1);

    MutationExecution out;
    out.stats = stats;
    out.read_count = ids.size();
    if (!batch.records.empty()) out.replacements.emplace_back(std::move(batch));
    return out;
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

}  // namespace quarvelle
