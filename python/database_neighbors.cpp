// Neighbours of one node and of a batch: all of them, in pages, and the k best. Every argument is
// converted and checked with the interpreter lock held, before the engine handle is taken, so a
// bad argument is reported even on a closed database; label names are checked on the view.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/neighbor_lists.h"
#include "graph/neighbor_pages.h"
#include "graph/top_k.h"

#include "database.h"
#include "graph_args.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::IdList;
using arg_kind::OptionalF32;
using arg_kind::OptionalI64;
using arg_kind::OptionalU64;
using arg_kind::U64;

// The scoring word, converted as a str (None refused); parse_scoring reads it once every argument
// is converted.
struct ScoringText {
  using type = std::string;
  // The text for the signature, which is why it includes the quotes. It has to name the same word
  // that convert returns for a missing argument.
  static constexpr const char* default_text = "\"weight\"";
  static std::string convert(const char* name, PyObject* value) {
    // A null pointer means the argument was not given. An explicit None is a real object and goes
    // on to Str::convert.
    if (value == nullptr) return "weight";
    return arg_kind::Str::convert(name, value);
  }
};

// Exact, case-sensitive match, kept apart from ScoringText::convert. A wrong word thus raises
// ValueError only after the types of all arguments have been accepted.
NeighborScoring parse_scoring(std::string_view text) {
  if (text == "weight") return NeighborScoring::Weight;
  if (text == "recency") return NeighborScoring::Recency;
  if (text == "decay") return NeighborScoring::Decay;
  throw_value_error(fmt::format(
      "Invalid scoring mode '{}'. Must be 'weight', 'recency', or 'decay'.", text));
}

// A new list of new NeighborEntry objects from entries that carry their label names.
PyObject* entries_to_py(const std::vector<LabelledNeighborEntry>& entries) {
  // One LabelStrings serves the whole list and ends with this call, so nothing is carried over to
  // a later read with other labels.
  LabelStrings labels;
  return neighbor_entries_to_py_list(entries, labels).release();
}

// The descriptors stand in the order of the parameters of neighbors() after self. Both lists must
// be changed together, above all where neighbours share a type.
constexpr auto kNeighbors =
    method(ClassId::Quarvelle, "neighbors", arg<U64>("node_id"), kw<DirectionText>("direction"),
           kw<EdgeLabelNames>("edge_label_filter"), kw<OptionalU64>("limit"),
           kw<OptionalI64>("at_epoch"), kw<OptionalF32>("decay_lambda"))
        .with_doc(R"doc(The edges at one node that are visible and valid at an instant, with the node at their other end.

Args:
  node_id: int, the node; an unknown node has no neighbours.
  direction: "outgoing" (default), "incoming" or "both"; with "both" a
    self-loop is listed once.
  edge_label_filter: sequence of str or None (default). Only edges with one of
    these labels; None or an empty sequence is every label, unregistered names
    are ignored, and a list of only unregistered names gives [].
  limit: int or None (default). The most entries returned; None or 0 is no
    limit. Neighbours hidden by a prune policy never count towards it.
  at_epoch: int milliseconds since the epoch, or None (default) for now. An
    edge counts when valid_from <= at_epoch < valid_to.
  decay_lambda: float or None (default), a decay rate per hour of edge age.
    Above 0 each weight becomes weight * exp(-decay_lambda * age in hours),
    in 32-bit floats, and the list is ordered by it, highest first; None, 0
    and NaN keep the stored weights in source order.
Returns:
  list of NeighborEntry.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: direction is not one of the three words.
  QuarvelleError: the database is closed, a label name is invalid, or
    decay_lambda is negative.)doc");

// The label strs `state` keeps, emptied first when they were named by another catalog than the
// view's: only strs named by the view's catalog are used.
LabelStrList& label_strs_for(const ReadView& view, QuickReadState& state) {
  // Compares which catalog it is, not what it contains. While reads see the same catalog the strs
  // made earlier are reused; on the first read with another one they are dropped, so a label id
  // cannot show a name from the earlier catalog.
  if (state.catalog != view.labels) {
    state.label_strs.clear();
    state.catalog = view.labels;
  }
  return state.label_strs;
}

// Appends to `strs` the str of the label of `e`, named by the view's catalog; fails as
// list_named_neighbors fails for an entry whose label has no name.
void name_entry_label(const ReadView& view, const NeighborEntry& e, LabelStrList& strs) {
  // Looks up a single entry by passing a span of length one, so names.front() is the name of e. If
  // the lookup throws, strs is still unchanged, because the append comes last.
  NeighborLabelNames names;
  add_neighbor_label_names(std::span<const NeighborEntry>(&e, 1), *view.labels, names);
  strs.emplace_back(e.label, label_name_str(names.front().second));
}

PyObject* neighbors(PyObject* self, uint64_t node_id, std::string_view direction,
                    std::optional<std::vector<std::string>> edge_label_filter,
                    std::optional<uint64_t> limit, std::optional<int64_t> at_epoch,
                    std::optional<float> decay_lambda) {
  // Built before the read starts, so a bad direction raises without touching the view. The label
  // filter is moved into the query and is empty of use in this function afterwards.
  const NeighborQuery query{parse_direction(direction), std::move(edge_label_filter), at_epoch,
                            decay_lambda};
  // One node's adjacency: the scan lists about what the answer holds, so the read keeps the
  // interpreter lock (see with_quick_read_view).
  return with_quick_read_view(self, [&](const std::shared_ptr<const ReadView>& view,
                                        QuickReadState& state) {
    // The kept room is taken out while in use: making the answer's objects can run Python code
    // (a collection's finalizers) that reads again and finds none to borrow.
    std::vector<NeighborEntry> entries = std::move(state.neighbor_room);
    // None and 0 both arrive as 0, which means no limit.
    list_neighbor_entries(view, node_id, query, limit.value_or(0), state.neighbor_view, entries);
    // A reference into the kept state, not a copy: the strs that name_entry_label appends during
    // this answer are there for the next read of the same catalog.
    LabelStrList& strs = label_strs_for(*view, state);
    PyRef list = neighbor_entries_to_py_list(
        entries, strs, [&](const NeighborEntry& e) { name_entry_label(*view, e, strs); });
    // Tests the capacity, not the size, because the capacity is the memory that would stay
    // allocated. A vector above the bound is freed with this call, so one very large answer does
    // not hold its memory for later small reads. After an exception nothing is put back and the
    // next read starts with an empty vector.
    if (entries.capacity() <= kKeptNeighborRoom) state.neighbor_room = std::move(entries);
    return list;
  }, [&](QuickReadState& state) {
    // This second callable receives the state but no view, so it can work only from what an
    // earlier read left in neighbor_view, together with the node id and direction.
    prefetch_kept_adjacency_rows(state.neighbor_view, node_id, query.direction);
  }).release();
}

constexpr auto kNeighborsPaged =
    method(ClassId::Quarvelle, "neighbors_paged", arg<U64>("node_id"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalU64>("limit"), kw<OptionalU64>("after"), kw<OptionalI64>("at_epoch"),
           kw<OptionalF32>("decay_lambda"))
        .with_doc(R"doc(One page of the edges neighbors() lists, in ascending edge id, resumable after an edge id.

Args:
  node_id: int, the node; an unknown node has an empty page.
  direction: "outgoing" (default), "incoming" or "both".
  edge_label_filter: sequence of str or None (default), as for neighbors().
  limit: int or None (default). The most entries of the page; None or 0 is no
    limit.
  after: int edge id or None (default). The page holds only edges with a
    greater id; pass the previous page's next_cursor.
  at_epoch: int milliseconds since the epoch, or None (default) for now.
  decay_lambda: float or None (default). Above 0 the weights are decayed as
    for neighbors(), the page is the best-weighted entries, after is ignored
    and next_cursor is None.
Returns:
  NeighborPageResult; its next_cursor is None when no page follows (a page
  cut at limit may be followed by an empty one).
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: direction is not one of the three words.
  QuarvelleError: the database is closed, a label name is invalid, or
    decay_lambda is negative.)doc");

// Returns one page and keeps nothing between calls: the position lives in the next_cursor that the
// caller passes back as after.
PyObject* neighbors_paged(PyObject* self, uint64_t node_id, std::string_view direction,
                          std::optional<std::vector<std::string>> edge_label_filter,
                          std::optional<uint64_t> limit, std::optional<uint64_t> after,
                          std::optional<int64_t> at_epoch, std::optional<float> decay_lambda) {
  // The order differs from the parameter list: limit and after come last here but before at_epoch
  // above. Both are optional 64-bit unsigned values, so exchanging them would compile and would
  // use the cursor as the page size.
  const NeighborPageRequest request{parse_direction(direction), std::move(edge_label_filter),
                                    at_epoch, decay_lambda, limit, after};
  // The page is returned by value, so the Python objects below are made after the read has
  // finished with the view.
  NeighborPage page = with_read_view(
      self, [&](const ReadView& view) { return neighbors_page(view, node_id, request); });
  LabelStrings labels;
  // next_cursor is handed on unchanged, so whether a further page may exist is decided by
  // neighbors_page and not by comparing the item count with the limit here.
  return new_object(NeighborPageResultData{neighbor_entries_data(page.items, labels),
                                           page.next_cursor})
      .release();
}

constexpr auto kTopKNeighbors =
    method(ClassId::Quarvelle, "top_k_neighbors", arg<U64>("node_id"), arg<U64>("k"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<ScoringText>("scoring"), kw<OptionalI64>("at_epoch"),
           kw<OptionalF32>("decay_lambda"))
        .with_doc(R"doc(The k best edges at one node that are visible and valid at an instant, best first.

Args:
  node_id: int, the node; an unknown node has no neighbours.
  k: int, the most entries returned; 0 gives [].
  direction: "outgoing" (default), "incoming" or "both".
  edge_label_filter: sequence of str or None (default), as for neighbors().
  scoring: "weight" (default) ranks by edge weight, "recency" by valid_from,
    "decay" by weight * exp(-decay_lambda * age in hours), which is then the
    entry's weight. Among equal scores the edge met first wins.
  at_epoch: int milliseconds since the epoch, or None (default) for now.
  decay_lambda: float or None (default), required by "decay" and ignored
    otherwise; taken as a 32-bit float, which must be finite and not negative.
Returns:
  list of NeighborEntry, highest score first.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: direction or scoring is not one of its words, or decay_lambda
    is missing or not a finite non-negative number for "decay".
  QuarvelleError: the database is closed, or a label name is invalid.)doc");

// Checks go in the order direction, scoring, decay rate, and the first failure is the one
// reported. The suffix keeps the name apart from the engine's top_k_neighbors, which is called
// below without qualification.
PyObject* top_k_neighbors_method(PyObject* self, uint64_t node_id, uint64_t k,
                                 std::string_view direction,
                                 std::optional<std::vector<std::string>> edge_label_filter,
                                 const std::string& scoring, std::optional<int64_t> at_epoch,
                                 std::optional<float> decay_lambda) {
  const Direction dir = parse_direction(direction);
  const NeighborScoring mode = parse_scoring(scoring);
  // The rate is checked for this mode alone. With "weight" or "recency" a missing, negative or NaN
  // value passes through here without an error.
  if (mode == NeighborScoring::Decay) {
    // Has to come before the range check, which dereferences the optional.
    if (!decay_lambda) throw_value_error("scoring='decay' requires decay_lambda parameter");
    // -0.0 is accepted: it is not below zero.
    if (!std::isfinite(*decay_lambda) || *decay_lambda < 0.0f) {
      // Reached for NaN, both infinities and values such as -0.5. NaN needs the isfinite test,
      // because NaN < 0 is false and the comparison alone would let it through; 0 is accepted.
      throw_value_error("decay_lambda must be a finite non-negative number");
    }
  }
  // The read is finished before entries_to_py starts, as it is the argument of that call. This
  // works because the entries already carry their label names and need no view to be converted.
  return entries_to_py(with_read_view(self, [&](const ReadView& view) {
    return top_k_neighbors(view, node_id, k, dir, edge_label_filter, mode, at_epoch, decay_lambda);
  }));
}

// The result is keyed by node, so asking for [7, 3, 7] can give at most the two keys 7 and 3.
constexpr auto kNeighborsBatch =
    method(ClassId::Quarvelle, "neighbors_batch", arg<IdList>("node_ids"),
           kw<DirectionText>("direction"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalI64>("at_epoch"), kw<OptionalF32>("decay_lambda"))
        .with_doc(R"doc(Batch neighbor query: fetch neighbors for multiple nodes in one call.
Returns dict[int, list[NeighborEntry]] mapping each queried node_id to its neighbors.

Args:
  node_ids: sequence of int node ids, in any order; repeats give one key.
  direction: "outgoing" (default), "incoming" or "both".
  edge_label_filter: sequence of str or None (default), as for neighbors().
  at_epoch: int milliseconds since the epoch, or None (default) for now.
  decay_lambda: float or None (default); above 0 the weights are decayed and
    each list ordered as for neighbors().
Returns:
  dict of int to list of NeighborEntry. A node without any listed edge is
  absent; one whose edges are all invalid at at_epoch maps to [] unless a
  prune policy hid some neighbour in the batch, which removes every empty list.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: direction is not one of the three words.
  QuarvelleError: the database is closed, a label name is invalid, or
    decay_lambda is negative.)doc");

PyObject* neighbors_batch(PyObject* self, const std::vector<uint64_t>& node_ids,
                          std::string_view direction,
                          std::optional<std::vector<std::string>> edge_label_filter,
                          std::optional<int64_t> at_epoch, std::optional<float> decay_lambda) {
  const NeighborQuery query{parse_direction(direction), std::move(edge_label_filter), at_epoch,
                            decay_lambda};
  // The answer is gathered for all nodes on a single view, so its lists describe the same state of
  // the graph even if writes go on meanwhile.
  const NamedNeighborMap named = with_read_view(
      self, [&](const ReadView& view) { return list_named_neighbors_batch(view, node_ids, query); });
  // Built once from the names of the whole batch and used for every list below. named is declared
  // earlier and so outlives it.
  LabelStrings labels(named.label_names);
  PyRef dict = check_new(PyDict_New());
  // Walks the result map and not node_ids: a node missing from the map gets no key, while one
  // present with no entries gets an empty list.
  for (const auto& [id, entries] : named.entries) {
    // The unsigned conversion keeps large ids positive: 2^64 - 1 stays that number and does not
    // become -1.
    PyRef key = check_new(PyLong_FromUnsignedLongLong(id));
    PyRef list = neighbor_entries_to_py_list(entries, labels);
    // Unlike PyList_SetItem, PyDict_SetItem takes references of its own, so key and list are
    // passed with get() and drop theirs at the end of each round. If the insertion fails, the
    // PyRef frees the dict built so far.
    check_status(PyDict_SetItem(dict.get(), key.get(), list.get()));
  }
  return dict.release();
}

}  // namespace

// The third line pairs the Python name top_k_neighbors with a C++ function of a slightly different
// name; the Python side sees only the name in the description.
void add_neighbor_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kNeighbors, &neighbors>());
  items.push_back(method_item<kNeighborsPaged, &neighbors_paged>());
  items.push_back(method_item<kTopKNeighbors, &top_k_neighbors_method>());
  items.push_back(method_item<kNeighborsBatch, &neighbors_batch>());
}

}  // namespace quarvelle::py
