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

// The three criteria, converted in parameter order; None or a left-out keyword is "not given".
struct PruneCriteria {
  std::optional<int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<std::string> label;
};

PruneCriteria criteria_arguments(PyObject* max_age_ms, PyObject* max_weight, PyObject* label) {
  PruneCriteria criteria;
  if (max_age_ms != nullptr && max_age_ms != Py_None) {
    criteria.max_age_ms = extract_argument("max_age_ms", [&] { return extract_i64(max_age_ms); });
  }
  if (max_weight != nullptr && max_weight != Py_None) {
    // Policies store 32-bit weights, as nodes do: narrow here with round-to-nearest.
    criteria.max_weight = extract_argument(
        "max_weight", [&] { return static_cast<float>(extract_f64(max_weight)); });
  }
  if (label != nullptr && label != Py_None) {
    criteria.label = std::string(extract_argument("label", [&] { return extract_str(label); }));
  }
  return criteria;
}

template <typename Expected>
Expected expect_reply(CoreWriteResponse reply, const char* unreachable) {
  if (auto* value = std::get_if<Expected>(&reply.value)) return std::move(*value);
  throw InternalFailure(fmt::format("internal error: entered unreachable code: {}", unreachable));
}

constexpr Param kCriteriaParams[] = {{"max_age_ms", false}, {"max_weight", false}, {"label", false}};
constexpr Param kNameParams[] = {{"name", true}};
constexpr FunctionSignature kPruneSig{"Quarvelle", "prune", {}, 0, kCriteriaParams};
constexpr FunctionSignature kSetPolicySig{"Quarvelle", "set_prune_policy", kNameParams, 0,
                                          kCriteriaParams};
constexpr FunctionSignature kRemovePolicySig{"Quarvelle", "remove_prune_policy", kNameParams};

std::string name_argument(PyObject* name) {
  return std::string(extract_argument("name", [&] { return extract_str(name); }));
}

PyObject* prune(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[3];
    bind_fastcall(kPruneSig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    PruneCriteria criteria = criteria_arguments(bound[0], bound[1], bound[2]);
    DatabaseHandle handle = acquire_engine(self);
    CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      return submit_request(rt, CoreWriteRequest::Prune{criteria.max_age_ms, criteria.max_weight,
                                                std::move(criteria.label)});
    });
    auto pruned = expect_reply<CoreWriteResponse::Pruned>(std::move(reply),
                                                          "prune must return prune results");
    return new_object(PruneResultData{pruned.result.nodes_pruned, pruned.result.edges_pruned})
        .release();
  });
}

PyObject* set_prune_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[4];
    bind_fastcall(kSetPolicySig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    std::string name = name_argument(bound[0]);
    PruneCriteria criteria = criteria_arguments(bound[1], bound[2], bound[3]);
    DatabaseHandle handle = acquire_engine(self);
    CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      PrunePolicy policy{criteria.max_age_ms, criteria.max_weight, std::move(criteria.label)};
      return submit_request(rt, CoreWriteRequest::SetPrunePolicy{std::move(name), std::move(policy)});
    });
    expect_reply<CoreWriteResponse::Unit>(std::move(reply), "set_prune_policy must return unit");
    return Py_NewRef(Py_None);
  });
}

PyObject* remove_prune_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&] {
    PyObject* bound[1];
    bind_fastcall(kRemovePolicySig, args, nargs, kwnames, bound);
    check_receiver(self, ClassId::Quarvelle);
    std::string name = name_argument(bound[0]);
    DatabaseHandle handle = acquire_engine(self);
    CoreWriteResponse reply = with_engine(std::move(handle), [&](DatabaseRuntime& rt) {
      return submit_request(rt, CoreWriteRequest::RemovePrunePolicy{std::move(name)});
    });
    auto changed = expect_reply<CoreWriteResponse::Changed>(std::move(reply),
                                                            "remove_prune_policy must return bool");
    return to_py_bool(changed.changed).release();
  });
}

PyObject* list_prune_policies(PyObject* self, PyObject*) {
  return guarded([&] {
    check_receiver(self, ClassId::Quarvelle);
    DatabaseHandle handle = acquire_engine(self);
    std::vector<NamedPrunePolicy> policies = with_engine(
        std::move(handle), [&](DatabaseRuntime& rt) { return list_prune_policies(rt); });
    PyRef list = check_new(PyList_New(static_cast<Py_ssize_t>(policies.size())));
    for (size_t i = 0; i < policies.size(); ++i) {
      NamedPrunePolicy& p = policies[i];
      NamedPrunePolicyData data;
      data.name = std::move(p.name);
      data.max_age_ms = p.max_age_ms;
      if (p.max_weight) data.max_weight = static_cast<double>(*p.max_weight);
      data.label = std::move(p.label);
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), new_object(std::move(data)).release());
    }
    return list.release();
  });
}

}  // namespace

void add_prune_methods(std::vector<ClassItem>& items) {
  items.push_back(fastcall_method<&prune>(
      "prune", "($self, *, max_age_ms=None, max_weight=None, label=None)"));
  items.push_back(fastcall_method<&set_prune_policy>(
      "set_prune_policy", "($self, name, *, max_age_ms=None, max_weight=None, label=None)"));
  items.push_back(fastcall_method<&remove_prune_policy>("remove_prune_policy", "($self, name)"));
  items.push_back(MethodItem{"list_prune_policies", &list_prune_policies, METH_NOARGS, "($self)"});
}

}  // namespace quarvelle::py
