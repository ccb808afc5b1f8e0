/*
 * Turns the keyword options and the parameter dict of a GQL request into native values. Options
 * are first gathered as borrowed objects, then converted in one fixed order on top of the defaults
 * of GqlRequestOptions. They have to be built before the parameters, because the parameter
 * conversion takes its byte, item and depth limits from them. One set of running totals is shared
 * by the parameters of a call, so a limit holds for a single value and for the sum of them.
 */
#include "gql_requests.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace quarvelle::py {

namespace {

// Pairs a keyword with the member it fills, so that matching a keyword and listing the names both
// work from one table.
struct OptionSlot {
  const char* name;
  PyObject* GqlOptionArgs::*member;
};

// The row order is the order gql_option_names returns. A new option needs a row here, a member in
// GqlOptionArgs and a line in build_gql_request_options; without the row its keyword is refused as
// unexpected.
constexpr OptionSlot kOptionSlots[] = {
    {"mode", &GqlOptionArgs::mode},
    {"allow_full_scan", &GqlOptionArgs::allow_full_scan},
    {"max_rows", &GqlOptionArgs::max_rows},
    {"cursor", &GqlOptionArgs::cursor},
    {"max_cursor_bytes", &GqlOptionArgs::max_cursor_bytes},
    {"max_mutation_rows", &GqlOptionArgs::max_mutation_rows},
    {"max_mutation_ops", &GqlOptionArgs::max_mutation_ops},
    {"max_pipeline_rows", &GqlOptionArgs::max_pipeline_rows},
    {"max_groups", &GqlOptionArgs::max_groups},
    {"max_collect_items", &GqlOptionArgs::max_collect_items},
    {"max_union_branches", &GqlOptionArgs::max_union_branches},
    {"max_subquery_invocations", &GqlOptionArgs::max_subquery_invocations},
    {"max_subquery_depth", &GqlOptionArgs::max_subquery_depth},
    {"max_shortest_path_pairs", &GqlOptionArgs::max_shortest_path_pairs},
    {"max_intermediate_bindings", &GqlOptionArgs::max_intermediate_bindings},
    {"max_frontier", &GqlOptionArgs::max_frontier},
    {"max_path_hops", &GqlOptionArgs::max_path_hops},
    {"max_paths_per_start", &GqlOptionArgs::max_paths_per_start},
    {"max_order_materialization", &GqlOptionArgs::max_order_materialization},
    {"max_skip", &GqlOptionArgs::max_skip},
    {"max_query_bytes", &GqlOptionArgs::max_query_bytes},
    {"max_param_bytes", &GqlOptionArgs::max_param_bytes},
    {"max_ast_depth", &GqlOptionArgs::max_ast_depth},
    {"max_literal_items", &GqlOptionArgs::max_literal_items},
    {"include_plan", &GqlOptionArgs::include_plan},
    {"profile", &GqlOptionArgs::profile},
    {"compact_rows", &GqlOptionArgs::compact_rows},
    {"include_vectors", &GqlOptionArgs::include_vectors},
};

// A max option: None or absent keeps the default; True and False count as 1 and 0.
void take_u64(const char* name, PyObject* value, uint64_t& field) {
  // The field already holds its default, so returning early is what keeps it.
  if (value == nullptr || value == Py_None) return;
  field = extract_argument(name, [&] { return extract_u64(value); });
}

// Unlike take_u64 this does not take None for a left-out option: None goes to extract_bool like
// every other object.
void take_flag(const char* name, PyObject* value, bool& field) {
  if (value == nullptr) return;
  field = extract_argument(name, [&] { return extract_bool(value); });
}

// Charges one string, bytes value or map key to max_param_bytes, first alone and then on top of
// what earlier values used. With a limit of 10 and 6 bytes already counted, a 5-byte string passes
// the first test and fails the second, since 11 is over 10. The total grows only after both tests
// pass.
void check_bytes(std::string_view name, uint64_t length, std::string_view kind, GqlParamTotals& totals,
                 const GqlRequestOptions& options) {
  if (length > options.max_param_bytes) {
    throw_value_error(fmt::format("GQL parameter '${}' {} is {} bytes, exceeding max_param_bytes of {}", name, kind,
                                  length, options.max_param_bytes));
  }
  // The subtraction finds a sum that would wrap before it is formed; a wrapped total would come
  // out small and pass the limit.
  if (totals.bytes > std::numeric_limits<uint64_t>::max() - length ||
      totals.bytes + length > options.max_param_bytes) {
    throw_value_error(fmt::format(
        "Referenced GQL parameters contain more than max_param_bytes={} total string/bytes/map-key bytes",
        options.max_param_bytes));
  }
  totals.bytes += length;
}

// Charged with a container's size before its elements are converted, so an oversized list is
// refused before memory is reserved for it. Nested containers add to the same total: [[1, 2], [3]]
// counts 2 + 2 + 1 = 5 items.
void check_items(std::string_view name, uint64_t count, std::string_view kind, GqlParamTotals& totals,
                 const GqlRequestOptions& options) {
  if (count > options.max_literal_items) {
    throw_value_error(fmt::format("GQL parameter '${}' {} contains {} items, exceeding max_literal_items of {}", name,
                                  kind, count, options.max_literal_items));
  }
  if (totals.items > std::numeric_limits<uint64_t>::max() - count || totals.items + count > options.max_literal_items) {
    throw_value_error(fmt::format("Referenced GQL parameters contain more than max_literal_items={} total list/map items",
                                  options.max_literal_items));
  }
  totals.items += count;
}

// A depth equal to the limit passes. A top-level list has depth 1, so a limit of 1 admits [1] and
// refuses [[1]].
void check_depth(std::string_view name, uint64_t depth, const GqlRequestOptions& options) {
  if (depth > options.max_ast_depth) {
    throw_value_error(fmt::format("GQL parameter '${}' nested list/map depth exceeds max_ast_depth of {}", name,
                                  options.max_ast_depth));
  }
}

// The view points into the UTF-8 buffer that the str object keeps, so it must not outlive that
// object. Text that has no UTF-8 form, such as a lone surrogate, leaves as the pending Python
// error.
std::string_view utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw_pending();
  return {data, static_cast<size_t>(size)};
}

}  // namespace

// The vector is built on the first call and the same one is returned from then on.
const std::vector<std::string>& gql_option_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const OptionSlot& s : kOptionSlots) out.emplace_back(s.name);
    return out;
  }();
  return names;
}

// The members are borrowed from kwargs without a new reference, so the dict must stay alive and
// unchanged until the options are built.
GqlOptionArgs gql_option_args_from_kwargs(PyObject* kwargs) {
  GqlOptionArgs args;
  if (kwargs == nullptr) return args;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    const std::string_view name = utf8_of(key);
    bool known = false;
    for (const OptionSlot& s : kOptionSlots) {
      if (name == s.name) {
        args.*(s.member) = value;
        known = true;
        break;
      }
    }
    if (!known) throw_type_error(fmt::format("got an unexpected keyword argument '{}'", name));
  }
  return args;
}

GqlRequestOptions build_gql_request_options(const GqlOptionArgs& a) {
  GqlRequestOptions o;
  // The text is taken here but its word is tested only after the other options. With mode="x" and
  // max_rows="y" it is therefore the max_rows error that is raised.
  std::string mode = "auto";
  if (a.mode != nullptr) mode = std::string(extract_argument("mode", [&] { return extract_str(a.mode); }));
  take_flag("allow_full_scan", a.allow_full_scan, o.allow_full_scan);
  take_u64("max_rows", a.max_rows, o.max_rows);
  // None means no cursor. The text is copied, so the options do not depend on the Python string
  // afterwards.
  if (a.cursor != nullptr && a.cursor != Py_None) {
    o.cursor = std::string(extract_argument("cursor", [&] { return extract_str(a.cursor); }));
  }
  take_u64("max_cursor_bytes", a.max_cursor_bytes, o.max_cursor_bytes);
  take_u64("max_mutation_rows", a.max_mutation_rows, o.max_mutation_rows);
  take_u64("max_mutation_ops", a.max_mutation_ops, o.max_mutation_ops);
  take_u64("max_pipeline_rows", a.max_pipeline_rows, o.max_pipeline_rows);
  take_u64("max_groups", a.max_groups, o.max_groups);
  take_u64("max_collect_items", a.max_collect_items, o.max_collect_items);
  take_u64("max_union_branches", a.max_union_branches, o.max_union_branches);
  take_u64("max_subquery_invocations", a.max_subquery_invocations, o.max_subquery_invocations);
  take_u64("max_subquery_depth", a.max_subquery_depth, o.max_subquery_depth);
  take_u64("max_shortest_path_pairs", a.max_shortest_path_pairs, o.max_shortest_path_pairs);
  take_u64("max_intermediate_bindings", a.max_intermediate_bindings, o.max_intermediate_bindings);
  take_u64("max_frontier", a.max_frontier, o.max_frontier);
  // The field is a uint8_t, which take_u64 cannot fill. The range is tested on the wide value,
  // because the cast alone would turn 256 into 0.
  if (a.max_path_hops != nullptr && a.max_path_hops != Py_None) {
    const uint64_t hops = extract_argument("max_path_hops", [&] { return extract_u64(a.max_path_hops); });
    if (hops > std::numeric_limits<uint8_t>::max()) {
      throw_overflow_error("out of range integral type conversion attempted");
    }
    o.max_path_hops = static_cast<uint8_t>(hops);
  }
  take_u64("max_paths_per_start", a.max_paths_per_start, o.max_paths_per_start);
  take_u64("max_order_materialization", a.max_order_materialization, o.max_order_materialization);
  take_u64("max_skip", a.max_skip, o.max_skip);
  take_u64("max_query_bytes", a.max_query_bytes, o.max_query_bytes);
  take_u64("max_param_bytes", a.max_param_bytes, o.max_param_bytes);
  take_u64("max_ast_depth", a.max_ast_depth, o.max_ast_depth);
  take_u64("max_literal_items", a.max_literal_items, o.max_literal_items);
  take_flag("include_plan", a.include_plan, o.include_plan);
  take_flag("profile", a.profile, o.profile);
  take_flag("compact_rows", a.compact_rows, o.compact_rows);
  take_flag("include_vectors", a.include_vectors, o.include_vectors);

  if (mode == "auto") {
    o.mode = GqlMode::Auto;
  } else if (mode == "read_only") {
    o.mode = GqlMode::ReadOnly;
  } else {
    throw_error(quarvelle_error_type(), fmt::format("GQL mode must be 'auto' or 'read_only', got '{}'", mode));
  }
  return o;
}

// Tries one kind after another, and the order decides the result: bool is a subclass of int and
// has to come before the integers, and an object that offers __index__ or __float__ becomes a
// number before the container tests see it. The depth argument is the number of containers already
// around the value.
GqlParamValue convert_gql_param(std::string_view name, PyObject* value, uint64_t depth,
                                const GqlRequestOptions& options, GqlParamTotals& totals) {
  if (value == Py_None) return PropValue::null();
  if (PyBool_Check(value)) return PropValue::boolean(value == Py_True);
  {
    // The value -1 is both a valid result and the error mark, so the error state has to tell them
    // apart. A failed attempt's error is cleared before the next attempt runs.
    const long long v = PyLong_AsLongLong(value);
    if (!(v == -1 && PyErr_Occurred())) {
      // Only negative numbers are stored as signed: 5 becomes uinteger(5) and -5 becomes
      // integer(-5).
      return v >= 0 ? PropValue::uinteger(static_cast<uint64_t>(v)) : PropValue::integer(v);
    }
    PyErr_Clear();
  }
  {
    // Catches integers above the signed range: 2^63 fails the attempt above and fits here. 2^64
    // fails both and goes on to the float attempt, where it becomes a double.
    unsigned long long u = 0;
    bool ok = false;
    // PyLong_AsUnsignedLongLong takes nothing but int objects, so other values go through
    // __index__ first, which returns a new reference to release.
    if (PyLong_Check(value)) {
      u = PyLong_AsUnsignedLongLong(value);
      ok = !(u == static_cast<unsigned long long>(-1) && PyErr_Occurred());
    } else if (PyObject* index = PyNumber_Index(value)) {
      u = PyLong_AsUnsignedLongLong(index);
      ok = !(u == static_cast<unsigned long long>(-1) && PyErr_Occurred());
      Py_DECREF(index);
    }
    if (ok) return PropValue::uinteger(u);
    PyErr_Clear();
  }
  {
    const double f = PyFloat_AsDouble(value);
    if (!(f == -1.0 && PyErr_Occurred())) {
      // NaN and infinity end the conversion here, they do not fall through to the later kinds.
      if (!std::isfinite(f)) throw_value_error("GQL numeric params must be finite");
      return PropValue::floating(f);
    }
    PyErr_Clear();
  }
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(value, &data, &size));
    check_bytes(name, static_cast<uint64_t>(size), "bytes", totals, options);
    return PropValue::bytes(PropBytes(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size));
  }
  if (PyUnicode_Check(value)) {
    const std::string_view text = utf8_of(value);
    check_bytes(name, text.size(), "string", totals, options);
    return PropValue::string(std::string(text));
  }
  // Stays at the maximum where adding one would wrap to 0 and slip under the depth limit.
  const uint64_t next_depth = depth == std::numeric_limits<uint64_t>::max() ? depth : depth + 1;
  // Depth and size are both checked before the recursion, so a list that contains itself ends with
  // an error once max_ast_depth is passed.
  if (PyList_Check(value) || PyTuple_Check(value)) {
    check_depth(name, next_depth, options);
    const bool list = PyList_Check(value);
    const Py_ssize_t n = list ? PyList_Size(value) : PyTuple_Size(value);
    check_items(name, static_cast<uint64_t>(n), "list", totals, options);
    PropArray items;
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = list ? PyList_GetItem(value, i) : PyTuple_GetItem(value, i);
      if (item == nullptr) throw_pending();
      // Borrowed from a list the caller may change: hold it while it converts.
      PyRef held = PyRef::borrow(item);
      items.push_back(convert_gql_param(name, held.get(), next_depth, options, totals));
      // Converting an element can run Python code that shortens the list, so its size is read
      // again. A shorter list ends the loop with the items gathered so far; a tuple cannot change
      // its length.
      const Py_ssize_t now = list ? PyList_Size(value) : n;
      if (now < n) break;
    }
    return PropValue::array(std::move(items));
  }
  if (PyDict_Check(value)) {
    check_depth(name, next_depth, options);
    // Map entries count against the same total as list elements, and the bytes of each key count
    // like those of a string value.
    check_items(name, static_cast<uint64_t>(PyDict_Size(value)), "map", totals, options);
    PropertyMap map;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!PyUnicode_Check(key)) throw_type_error(fmt::format("GQL parameter '${}' map keys must be strings", name));
      PyRef held_key = PyRef::borrow(key);
      PyRef held_item = PyRef::borrow(item);
      const std::string_view k = utf8_of(held_key.get());
      check_bytes(name, k.size(), "map key", totals, options);
      map.insert_or_assign(std::string(k), convert_gql_param(name, held_item.get(), next_depth, options, totals));
    }
    return PropValue::map(std::move(map));
  }
  throw_type_error(fmt::format("Unsupported GQL param value type: {}", type_name(Py_TYPE(value))));
}

// Looks names up one by one and does not walk the dict. A referenced name that the dict lacks is
// skipped without an error, so it is simply missing from the result.
GqlParamMap convert_gql_params(PyObject* params, const std::vector<std::string>& referenced,
                               const GqlRequestOptions& options) {
  GqlParamMap out;
  if (params == nullptr || params == Py_None || referenced.empty()) return out;
  GqlParamTotals totals;
  for (const std::string& name : referenced) {
    PyRef key = to_py_str(name);
    PyObject* value = PyDict_GetItemWithError(params, key.get());
    if (value == nullptr) {
      // A null result stands for a missing key as well as for a failed lookup, and only the error
      // state separates the two.
      if (PyErr_Occurred()) throw_pending();
      continue;
    }
    PyRef held = PyRef::borrow(value);
    out.insert_or_assign(name, convert_gql_param(name, held.get(), 0, options, totals));
  }
  return out;
}

}  // namespace quarvelle::py
