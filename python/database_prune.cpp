// Prune and named prune policies. The binding checks only the Python types of the arguments;
// every rule on their values is the engine's, so a refusal reads the same from every client.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "classes.h"
#include "database.h"
#include "results.h"

namespace quarvelle::py {
namespace {

// The three criteria, after the policy name where there is one; None or a left-out keyword is
// "not given". Policies store 32-bit weights, as nodes do.
constexpr auto kMaxAgeMs = kw<arg_kind::OptionalI64>("max_age_ms");
// Narrowing to 32 bits matters at the boundary. As a float, 0.1 is about 0.1000000015, slightly
// above the double 0.1, so a node stored with weight 0.1 would miss a 64-bit limit of 0.1. With
// both sides narrowed they are equal, and the node matches.
constexpr auto kMaxWeight = kw<arg_kind::OptionalF32>("max_weight");
constexpr auto kLabel = kw<arg_kind::OptionalStr>("label");

// Uses the shared criteria in the order of prune's parameters after self. Since set_prune_policy
// uses the same constants, the names and types of the criteria cannot drift apart between the two.
constexpr auto kPrune = method(ClassId::Quarvelle, "prune", kMaxAgeMs, kMaxWeight, kLabel)
        .with_doc(R"doc(Delete now, for good, the live nodes that match every given criterion, with
their incident edges, as one atomic write.

Args:
  max_age_ms: int milliseconds or None. Matches nodes whose updated_at is
    older than now minus max_age_ms; must be > 0.
  max_weight: float or None. Matches nodes whose weight is <= max_weight
    (stored as a 32-bit float); must be >= 0.
  label: str or None. Restricts the prune to nodes carrying this label.
  At least one of max_age_ms and max_weight must be given.
Returns:
  PruneResult with the numbers of nodes and edges deleted.
Raises:
  TypeError: an argument has the wrong type.
  QuarvelleError: the database is closed, or the criteria are invalid.)doc");

// Hands the criteria on unchecked and returns only the two counts. A criterion left out travels as
// an empty optional, which is different from 0.
PyObject* prune(PyObject* self, std::optional<int64_t> max_age_ms, std::optional<float> max_weight,
                std::optional<std::string> label) {
  // Acquired before the request is built, so a closed database is reported before anything is
  // submitted.
  DatabaseHandle handle = acquire_engine(self);
  CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    // label is captured by reference and moved from here, so the lambda may run only once.
    return submit_request(rt, CoreWriteRequest::Prune{max_age_ms, max_weight, std::move(label)});
  });
  // Write requests share one response type, so each method names the kind of reply it expects; the
  // text is for a reply of another kind.
  auto pruned =
      expect_reply<CoreWriteResponse::Pruned>(std::move(reply), "prune must return prune results");
  return new_object(PruneResultData{pruned.result.nodes_pruned, pruned.result.edges_pruned})
      .release();
}

constexpr auto kSetPrunePolicy = method(ClassId::Quarvelle, "set_prune_policy",
                                        arg<arg_kind::Str>("name"), kMaxAgeMs, kMaxWeight, kLabel)
        .with_doc(R"doc(Store (or replace) the named prune policy. Deletes nothing: from now on every
read hides the nodes the policy matches at the time of the read, and
compaction may drop them. Policies are kept in the manifest across reopens.

Args:
  name: str, any text.
  max_age_ms, max_weight, label: the criteria, as for prune().
Returns:
  None.
Raises:
  TypeError: an argument has the wrong type.
  QuarvelleError: the database is closed, or the criteria are invalid.)doc");

// Follows the same path as prune, but sends the criteria as a named policy, and the reply carries
// no data.
PyObject* set_prune_policy(PyObject* self, std::string name, std::optional<int64_t> max_age_ms,
                           std::optional<float> max_weight, std::optional<std::string> label) {
  DatabaseHandle handle = acquire_engine(self);
  CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    PrunePolicy policy{max_age_ms, max_weight, std::move(label)};
    return submit_request(rt, CoreWriteRequest::SetPrunePolicy{std::move(name), std::move(policy)});
  });
  // The value is dropped, yet the call has to stay: it checks that the engine answered with the
  // expected kind.
  expect_reply<CoreWriteResponse::Unit>(std::move(reply), "set_prune_policy must return unit");
  return Py_NewRef(Py_None);
}

constexpr auto kRemovePrunePolicy =
    method(ClassId::Quarvelle, "remove_prune_policy", arg<arg_kind::Str>("name"))
        .with_doc(R"doc(Remove the named prune policy.

Args:
  name: str.
Returns:
  True when a policy of that name was removed, False when there was none.
Raises:
  QuarvelleError: the database is closed, or the engine refused the request.)doc");

// An unknown name is not an error; the engine's answer tells whether anything was removed, and
// that becomes True or False.
PyObject* remove_prune_policy(PyObject* self, std::string name) {
  DatabaseHandle handle = acquire_engine(self);
  CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
    return submit_request(rt, CoreWriteRequest::RemovePrunePolicy{std::move(name)});
  });
  auto changed = expect_reply<CoreWriteResponse::Changed>(std::move(reply),
                                                          "remove_prune_policy must return bool");
  return to_py_bool(changed.changed).release();
}

constexpr auto kListPrunePolicies = method(ClassId::Quarvelle, "list_prune_policies")
        .with_doc(R"doc(The stored prune policies.

Returns:
  list of NamedPrunePolicy, ordered by name.
Raises:
  QuarvelleError: the database is closed.)doc");

// Reads the policies directly instead of submitting a write request, then turns each into a Python
// object in the order received.
PyObject* list_prune_policies(PyObject* self) {
  DatabaseHandle handle = acquire_engine(self);
  // The qualified name selects the engine's function, since this method has the same name.
  std::vector<NamedPrunePolicy> policies = with_engine(
      std::move(handle), [&](DatabaseRuntime& rt) { return quarvelle::list_prune_policies(rt); });
  // A list made with a size starts with null slots, so each one must be filled before the list
  // reaches Python code. Should a conversion throw midway, list still owns the partly filled
  // object and frees it.
  PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(policies.size())));
  for (size_t i = 0; i < policies.size(); ++i) {
    NamedPrunePolicy& p = policies[i];
    NamedPrunePolicyData data;
    data.name = std::move(p.name);
    data.max_age_ms = p.max_age_ms;
    // Widening is exact, so a limit given as 0.1 reads back as about 0.1000000015. With no limit
    // stored, the field is left unset.
    if (p.max_weight) data.max_weight = static_cast<double>(*p.max_weight);
    data.label = std::move(p.label);
    // PyList_SetItem takes over the reference, hence release(); keeping it in the PyRef as well
    // would drop it twice.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_object(std::move(data)).release());
  }
  return list.release();
}

}  // namespace

// Adds the four prune methods to the class's items, each descriptor beside its function.
void add_prune_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kPrune, &prune>());
  items.push_back(method_item<kSetPrunePolicy, &set_prune_policy>());
  items.push_back(method_item<kRemovePrunePolicy, &remove_prune_policy>());
  items.push_back(method_item<kListPrunePolicies, &list_prune_policies>());
}

}  // namespace quarvelle::py
