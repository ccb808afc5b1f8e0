// Vector search: dense, sparse or hybrid, optionally within the nodes a traversal reaches. Every
// argument is converted and checked before the engine handle is taken; the search runs on one
// read view with the interpreter lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/vector_search.h"

#include "database.h"
#include "graph_args.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::OptionalF32;
using arg_kind::OptionalI64;
using arg_kind::OptionalObject;
using arg_kind::OptionalStr;
using arg_kind::OptionalU32;
using arg_kind::OptionalU64;
using arg_kind::Str;
using arg_kind::U64;


// Python floats are doubles, so narrowing rounds: 0.1 becomes about 0.100000001. Both query
// converters go through here, which gives dense values and sparse weights the same precision.
float f32_of(PyObject* value) { return static_cast<float>(extract_f64(value)); }

// None and an empty sequence stay different: None gives no query at all, while [] gives a query
// that is present and has length zero. The length is not compared with the database's dimension
// here.
struct DenseQuery {
  using type = std::optional<DenseVector>;
  static constexpr const char* default_text = "None";
  static type convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] {
      DenseVector out;
      // Order matters, since an element's position is its dimension. One element that fails to
      // convert abandons the whole query.
      for (const PyRef& item : sequence_argument_items(value)) out.push_back(f32_of(item.get()));
      return out;
    });
  }
};

// Pairs are kept in the order given, and a dimension that occurs twice is appended twice; sorting,
// merging or refusing them is not done at this stage.
struct SparseQuery {
  using type = std::optional<SparseVector>;
  static constexpr const char* default_text = "None";
  static type convert(const char* name, PyObject* value) {
    if (value == nullptr || value == Py_None) return std::nullopt;
    return extract_argument(name, [&] {
      SparseVector out;
      for (const PyRef& item : sequence_argument_items(value)) {
        // Just tuples and their subclasses pass, so the list [7, 0.5] is refused although it has
        // two elements. The test must come first because the PyTuple calls below require a tuple.
        if (!PyTuple_Check(item.get())) throw_downcast_error(item.get(), kTupleKind);
        const Py_ssize_t size = PyTuple_Size(item.get());
        // Guards the two reads below: after this check the indexes 0 and 1 both exist. A tuple
        // such as (7, 0.5, 1) is reported with its length, 3.
        if (size != 2) {
          throw_value_error(
              fmt::format("expected tuple of length {}, but got tuple of length {}", 2, size));
        }
        // PyTuple_GetItem returns borrowed references, which stay valid because item keeps the
        // tuple alive for this pass of the loop. (7, 0.5) becomes dimension 7 with weight 0.5.
        out.emplace_back(extract_u32(PyTuple_GetItem(item.get(), 0)),
                         f32_of(PyTuple_GetItem(item.get(), 1)));
      }
      return out;
    });
  }
};

// The comparison is exact, so "Dense" or " dense" is refused. throw_value_error does not return,
// which is why no value follows it; parse_fusion_mode is built the same way.
VectorSearchMode parse_mode(const std::string& text) {
  if (text == "dense") return VectorSearchMode::Dense;
  if (text == "sparse") return VectorSearchMode::Sparse;
  if (text == "hybrid") return VectorSearchMode::Hybrid;
  throw_value_error(
      fmt::format("Invalid mode '{}'. Must be 'dense', 'sparse', or 'hybrid'.", text));
}

FusionMode parse_fusion_mode(const std::string& text) {
  if (text == "weighted_rank") return FusionMode::WeightedRank;
  if (text == "reciprocal_rank") return FusionMode::ReciprocalRank;
  if (text == "weighted_score") return FusionMode::WeightedScore;
  throw_value_error(fmt::format(
      "Invalid fusion_mode '{}'. Must be 'weighted_rank', 'reciprocal_rank', or 'weighted_score'.",
      text));
}

// The order must match vector_search_method's parameters. Take care with neighbours of equal type,
// such as dense_weight and sparse_weight or ef_search and scope_start_node_id: swapping two of
// them in one list would still compile and silently exchange their values.
constexpr auto kVectorSearch =
    method(ClassId::Quarvelle, "vector_search", arg<Str>("mode"), arg<U64>("k"),
           kw<DenseQuery>("dense_query"), kw<SparseQuery>("sparse_query"),
           kw<OptionalObject>("label_filter"), kw<OptionalU64>("ef_search"),
           kw<OptionalU64>("scope_start_node_id"), kw<OptionalU32>("scope_max_depth"),
           kw<OptionalStr>("scope_direction"), kw<EdgeLabelNames>("scope_edge_label_filter"),
           kw<OptionalI64>("scope_at_epoch"), kw<OptionalF32>("dense_weight"),
           kw<OptionalF32>("sparse_weight"), kw<OptionalStr>("fusion_mode"))
        .with_doc(R"doc(The k nodes whose stored vectors best match a query, best first.

Args:
  mode: "dense", "sparse" or "hybrid" (both searches, their ranked lists fused).
  k: int, the most hits returned.
  dense_query: sequence of float or None (default); the database's dense dimension long.
  sparse_query: sequence of (int dimension, float weight) tuples or None (default).
  label_filter: dict or None (default), {"labels": [...], "mode": "any" | "all"}; only nodes
    whose labels match become hits.
  ef_search: int or None (default): the candidates each segment's graph search keeps (at least
    k and 8; 128 when None).
  scope_start_node_id: int or None (default). When given, only nodes a traversal from this node
    reaches (the node itself included) become hits; scope_max_depth is then required.
  scope_max_depth: int, the deepest traversal level.
  scope_direction: "outgoing" (default), "incoming" or "both".
  scope_edge_label_filter: sequence of str or None (default): the edge labels the traversal
    follows; unregistered names are dropped, and when none is registered no edge is followed.
  scope_at_epoch: int milliseconds since the epoch, or None (default) for now: the traversal
    follows edges valid then.
  dense_weight, sparse_weight: float or None (default 1.0): each list's weight in the fusion.
  fusion_mode: "weighted_rank" (default: weight / (60 + rank) per list), "reciprocal_rank" (the
    same with both weights 1.0) or "weighted_score" (min-max normalised scores times weights).
Returns:
  list of VectorHit, best first: score descending, ties by node id. Dense scores are the cosine
  similarity, the negated squared distance or the dot product, as the database's metric says;
  sparse scores the dot product over shared dimensions (only positive ones are hits); hybrid
  scores the fused ones. A hybrid search with only one query answers as that mode alone, and
  fuses the best 2 * k of each list, so its order can change with k. The dense configuration is
  the one the database was created with, also when it is reopened without one; a database never
  given one holds no dense vectors (writing one is refused), so its dense search returns [].
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: mode, fusion_mode or scope_direction is not one of its words, label_filter is
    malformed, or scope_max_depth is missing for a scope.
  QuarvelleError: the database is closed, the mode's query is missing or invalid (wrong
    dimension, non-finite or negative values), ef_search is 0, a label name is invalid, or a
    read failed.)doc");

// Checks run in the order mode, label_filter, fusion_mode, scope, so with several bad arguments
// the first of these is the one reported. Whether the query that the mode needs is present is left
// to run_vector_search.
PyObject* vector_search_method(PyObject* self, const std::string& mode_text, uint64_t k,
                               std::optional<DenseVector> dense_query,
                               std::optional<SparseVector> sparse_query, PyObject* label_filter,
                               std::optional<uint64_t> ef_search,
                               std::optional<uint64_t> scope_start, std::optional<uint32_t> scope_depth,
                               std::optional<std::string> scope_direction,
                               std::optional<std::vector<std::string>> scope_edge_labels,
                               std::optional<int64_t> scope_at_epoch,
                               std::optional<float> dense_weight, std::optional<float> sparse_weight,
                               std::optional<std::string> fusion_text) {
  VectorSearchRequest request;
  request.mode = parse_mode(mode_text);
  request.k = k;
  // Holds the label filter and the scope's edge labels beside the request; run_vector_search
  // receives both objects, so a label argument added later belongs here.
  VectorSearchNames names;
  names.label_filter = optional_node_label_filter(label_filter, "vector_search label_filter");
  // Parsed whatever the mode is, so a misspelt word raises even for a dense search. When left out,
  // the request keeps its own default.
  if (fusion_text) request.fusion = parse_fusion_mode(*fusion_text);
  // Tests presence, not value, so node id 0 is a usable start. The other scope arguments are read
  // inside this block alone and have no effect without a start node.
  if (scope_start) {
    // A depth of 0 counts as given and passes: the scope is then the start node by itself.
    if (!scope_depth) throw_value_error("scope_max_depth is required when scope_start_node_id is provided");
    // emplace() creates the scope inside the request and returns a reference to it, so the
    // assignments below fill the request directly.
    VectorSearchScope& scope = request.scope.emplace();
    scope.start_node_id = *scope_start;
    scope.max_depth = *scope_depth;
    // The default is supplied here because OptionalStr leaves a missing direction empty, whereas
    // traverse gets its direction through DirectionText.
    scope.direction = parse_direction(scope_direction.value_or("outgoing"));
    scope.at_epoch = scope_at_epoch;
    names.scope_edge_labels = std::move(scope_edge_labels);
  }
  request.dense_query = std::move(dense_query);
  request.sparse_query = std::move(sparse_query);
  request.ef_search = ef_search;
  // Weights are passed on as optionals, which keeps an explicit 0.0 distinct from a weight that
  // was left out.
  request.dense_weight = dense_weight;
  request.sparse_weight = sparse_weight;
  // The lambda works on C++ values alone, as it must without the interpreter lock; the Python list
  // is built after it has returned.
  std::vector<VectorHit> hits = with_read_view(self, [&](const ReadView& view) {
    return run_vector_search(view, request, names);
  });
  // The list keeps the order of hits, so the ranking survives. Widening a score to double is exact
  // but shows the float's rounding: a score stored as 0.1 appears as about 0.100000001.
  return elements_to_list(hits, [](VectorHit&& hit) {
           return new_object(VectorHitData{hit.node_id, static_cast<double>(hit.score)});
         }).release();
}

}  // namespace

void add_vector_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kVectorSearch, &vector_search_method>());
}

}  // namespace quarvelle::py
