// Personalized PageRank. The algorithm name is checked before the engine handle is taken, so a
// bad name is reported even on a closed database; every other parameter is the engine's to
// check. The ranking runs on one read view with the interpreter lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/pagerank.h"

#include "database.h"
#include "graph_args.h"
#include "results.h"

namespace quarvelle::py {
namespace {

using arg_kind::IdList;
using arg_kind::OptionalF64;
using arg_kind::OptionalStr;
using arg_kind::OptionalU32;
using arg_kind::OptionalU64;

// A missing name means Exact. Names are compared as they stand, so "Exact" or an empty string
// matches none of the four spellings and ends in the ValueError. Both spellings of a method give
// the same enum value, so nothing after this point can tell which one the caller wrote.
PprAlgorithm parse_algorithm(const std::optional<std::string>& name) {
  // The test for a missing name has to come first: the comparisons after it, and those on the next
  // line, dereference the optional.
  if (!name || *name == "exact" || *name == "exact_power_iteration") return PprAlgorithm::Exact;
  if (*name == "approx" || *name == "approx_forward_push") return PprAlgorithm::Approx;
  throw_value_error(fmt::format("Invalid algorithm '{}'. Must be 'exact' or 'approx'.", *name));
}

// Splits the ranked (id, score) pairs into two parallel vectors and keeps their order, so index i
// means the same node in both. A ranking of (7, 0.6), (3, 0.4) becomes node_ids 7, 3 and scores
// 0.6, 0.4. An empty ranking gives two empty vectors.
PprResultData result_data(const PprOutcome& outcome) {
  PprResultData data;
  data.node_ids.reserve(outcome.ranked.size());
  data.scores.reserve(outcome.ranked.size());
  for (const auto& [id, score] : outcome.ranked) {
    data.node_ids.push_back(id);
    data.scores.push_back(score);
  }
  data.iterations = outcome.iterations;
  data.converged = outcome.converged;
  // The name comes from the outcome, not from the request, so it tells which algorithm the engine
  // says it ran.
  data.algorithm = ppr_algorithm_name(outcome.algorithm);
  // The approx figures are copied only when the outcome carries them; otherwise data.approx keeps
  // its initial state.
  if (outcome.approx) {
    data.approx = PprApproxMetaData{outcome.approx->residual_tolerance, outcome.approx->pushes,
                                    outcome.approx->max_remaining_residual};
  }
  return data;
}

// The entries stand in the same order as the parameters of personalized_pagerank_method after
// self, and each kind matches the C++ type there, such as OptionalU32 with
// std::optional<uint32_t>. Change the two together.
constexpr auto kPersonalizedPagerank =
    method(ClassId::Quarvelle, "personalized_pagerank", arg<IdList>("seed_node_ids"),
           kw<OptionalStr>("algorithm"), kw<OptionalF64>("damping_factor"),
           kw<OptionalU32>("max_iterations"), kw<OptionalF64>("epsilon"),
           kw<OptionalF64>("approx_residual_tolerance"), kw<EdgeLabelNames>("edge_label_filter"),
           kw<OptionalU64>("max_results"))
        .with_doc(R"doc(Personalized PageRank of the nodes the seeds reach: how likely a walk that follows outgoing edges in proportion to their weights, and jumps back to a seed chosen uniformly, is to be at each node.

Args:
  seed_node_ids: sequence of int node ids, in any order; repeats count once, and ids that are not
    live nodes are ignored. Prune policies do not apply to seeds.
  algorithm: "exact" (default; also "exact_power_iteration") runs power iteration over every node
    the seeds reach; "approx" (also "approx_forward_push") runs forward push, which touches only
    nodes that receive enough residual mass.
  damping_factor: float, default 0.85; the chance that the walk follows an edge rather than
    jumping back to a seed. Must lie strictly between 0.0 and 1.0.
  max_iterations: int, default 20 (unsigned 32-bit); the most power-iteration passes (exact).
  epsilon: float, default 1e-6; exact stops once a pass changes the scores by less than this in
    total (L1 norm).
  approx_residual_tolerance: float, default 1e-5; approx pushes a node while its residual divided
    by its out-weight exceeds this. Must be greater than 0.0 for approx; exact ignores it.
  edge_label_filter: sequence of str or None (default). Only edges with one of these labels are
    followed; unregistered names are dropped, and when none is registered no edge is followed.
    None or an empty sequence follows every edge.
  max_results: int or None (default) for the whole ranking; the most nodes reported (0 reports
    none).
Returns:
  PprResult: node_ids and scores (score descending, then node id ascending; only scores above 0),
  iterations (0 for approx), converged, algorithm ("exact" or "approx") and, for approx, approx
  (a PprApproxMeta), else None. The walk follows edges valid at the current wall-clock time and
  never enters nodes that are deleted or hidden by a prune policy; the edge weight is the edge's
  own weight, and a node whose out-weights sum to 0 or less hands its mass back to the seeds. No
  seed ids at all give an empty ranking without any check, as do seeds none of which is live.
Raises:
  TypeError, OverflowError: an argument has the wrong type or range.
  ValueError: algorithm is not one of the four names (checked before anything else, also on a
    closed database).
  QuarvelleError: the database is closed, damping_factor is outside (0.0, 1.0), the approx
    tolerance is not above 0.0, a label name is invalid, or a read failed.)doc");

// Turns the converted arguments into a PprRequest, runs the ranking and wraps its outcome as a
// Python object. Throughout, an absent optional means that the caller gave no value.
PyObject* personalized_pagerank_method(PyObject* self, std::vector<uint64_t> seeds,
                                       std::optional<std::string> algorithm,
                                       std::optional<double> damping_factor,
                                       std::optional<uint32_t> max_iterations,
                                       std::optional<double> epsilon,
                                       std::optional<double> tolerance,
                                       std::optional<std::vector<std::string>> edge_labels,
                                       std::optional<uint64_t> max_results) {
  PprRequest request;
  request.algorithm = parse_algorithm(algorithm);
  // These four tests ask whether a value was given, not whether it is nonzero. An explicit
  // damping_factor of 0.0 is therefore copied and reaches the engine's range check, while a
  // missing one leaves the value PprRequest starts with.
  if (damping_factor) request.damping_factor = *damping_factor;
  if (max_iterations) request.max_iterations = *max_iterations;
  if (epsilon) request.epsilon = *epsilon;
  if (tolerance) request.approx_residual_tolerance = *tolerance;
  // The label filter and max_results are handed on as optionals, because the engine has to tell
  // None from a value: max_results of 0 reports no nodes, None the whole ranking.
  request.edge_label_filter = std::move(edge_labels);
  request.max_results = max_results;
  // The lambda handles only C++ values, as it must while the interpreter lock is released. It
  // borrows seeds and request by reference, which holds because both outlive the call.
  const PprOutcome outcome = with_read_view(self, [&](const ReadView& view) {
    return personalized_pagerank(view, seeds, request);
  });
  // Python objects are made only here, after the read view is done. release() passes the reference
  // on to the caller instead of letting the temporary drop it.
  return new_object(result_data(outcome)).release();
}

}  // namespace

// Ties the descriptor to its function and appends the pair to the class's items. Both names are
// local to the unnamed namespace, so this is how the method gets out.
void add_pagerank_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kPersonalizedPagerank, &personalized_pagerank_method>());
}

}  // namespace quarvelle::py
