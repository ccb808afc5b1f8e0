#include "request_filters.h"

#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "prop_convert.h"
#include "query/filter_normalise.h"
#include "request_fields.h"

namespace quarvelle::py {
namespace {

FixedKey kAndKey("and");
FixedKey kOrKey("or");
FixedKey kNotKey("not");
FixedKey kPropertyKey("property");
FixedKey kUpdatedAtKey("updated_at");
FixedKey kWeightKey("weight");
FixedKey kValidAtKey("valid_at");
FixedKey kValidFromKey("valid_from");
FixedKey kValidToKey("valid_to");
FixedKey kGtKey("gt");
FixedKey kGteKey("gte");
FixedKey kLtKey("lt");
FixedKey kLteKey("lte");
FixedKey kEqKey("eq");
FixedKey kInKey("in");
FixedKey kExistsKey("exists");
FixedKey kMissingKey("missing");
FixedKey kWhereKey("where");
FixedKey kPredicatesKey("predicates");
FixedKey kFilterKey("filter");

enum class Selector : uint8_t {
  And, Or, Not, Property, UpdatedAt, Weight, ValidAt, ValidFrom, ValidTo
};

FixedKey& selector_key(Selector selector) {
  switch (selector) {
    case Selector::And: return kAndKey;
    case Selector::Or: return kOrKey;
    case Selector::Not: return kNotKey;
    case Selector::Property: return kPropertyKey;
    case Selector::UpdatedAt: return kUpdatedAtKey;
    case Selector::Weight: return kWeightKey;
    case Selector::ValidAt: return kValidAtKey;
    case Selector::ValidFrom: return kValidFromKey;
    case Selector::ValidTo: return kValidToKey;
  }
  throw InternalFailure("unknown filter selector");
}

constexpr Selector kNodeSelectors[] = {Selector::And, Selector::Or, Selector::Not,
                                       Selector::Property, Selector::UpdatedAt};
constexpr Selector kEdgeSelectors[] = {Selector::And,      Selector::Or,       Selector::Not,
                                       Selector::Property, Selector::UpdatedAt, Selector::Weight,
                                       Selector::ValidAt,  Selector::ValidFrom, Selector::ValidTo};

// The spellings of an older filter form, refused wherever they appear beside a selector, so that
// a request written for it fails instead of being read differently.
void reject_uppercase_filter_fields(PyObject* dict, std::string_view path) {
  static constexpr std::string_view kRefused[] = {"OR", "AND", "NOT", "Eq", "In", "Exists",
                                                  "Missing"};
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    const std::string_view name = extract_str(key);
    for (std::string_view refused : kRefused) {
      if (name == refused) {
        throw_value_error(
            fmt::format("{} uses unsupported uppercase filter field '{}'", path, name));
      }
    }
  }
}

// The bound values present in a range dict, after the rules on which keys may come together.
struct RangeKeys {
  PyRef gt, gte, lt, lte;
};

RangeKeys range_keys(PyObject* range, std::string_view path) {
  RangeKeys keys{dict_get_str_key(range, kGtKey), dict_get_str_key(range, kGteKey),
                 dict_get_str_key(range, kLtKey), dict_get_str_key(range, kLteKey)};
  if (keys.gt && keys.gte) {
    throw_value_error(fmt::format("{} range predicate cannot specify both gt and gte", path));
  }
  if (keys.lt && keys.lte) {
    throw_value_error(fmt::format("{} range predicate cannot specify both lt and lte", path));
  }
  if (!keys.gt && !keys.gte && !keys.lt && !keys.lte) {
    throw_value_error(
        fmt::format("{} range predicate requires at least one of gt, gte, lt, or lte", path));
  }
  return keys;
}

// Paths are made for every field a request holds, errors or not: joined by hand, as the
// formatter's parse of its template would cost more than the join.
std::string bound_path(std::string_view path, std::string_view key) {
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out.append(path).append(1, ' ').append(key);
  return out;
}

// "{path} {tag}[{i}]".
std::string child_path(std::string_view path, std::string_view tag, size_t i) {
  std::string out = bound_path(path, tag);
  out.append(1, '[').append(std::to_string(i)).append(1, ']');
  return out;
}

// The one selector of a filter dict of the tree with the selector set `selectors`, or none when
// the dict holds none or several of them.
std::optional<Selector> single_selector(PyObject* dict, std::span<const Selector> selectors) {
  std::optional<Selector> found;
  // A filter dict holds a key or two: its keys are matched against the selectors, in place of a
  // lookup of every selector. For exact str keys, equal text is what a lookup finds; any other
  // key is looked up as the selectors are.
  if (PyDict_Size(dict) <= 2) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool exact = true;
    while (exact && PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) {
        exact = false;
        break;
      }
      // A str keeps its hash once made (the dict holding it made it): texts whose hashes differ
      // differ, so most selectors are passed over without comparing the texts.
      const Py_hash_t hash = PyObject_Hash(key);
      if (hash == -1) throw_pending();
      for (Selector selector : selectors) {
        PyObject* name = selector_key(selector).object();
        if (key != name && (PyObject_Hash(name) != hash || PyUnicode_Compare(key, name) != 0)) continue;
        if (found) return std::nullopt;
        found = selector;
        break;
      }
    }
    if (exact) return found;
    found.reset();
  }
  for (Selector selector : selectors) {
    if (dict_get_field(dict, selector_key(selector))) {
      if (found) return std::nullopt;
      found = selector;
    }
  }
  return found;
}

template <typename Filter>
std::span<const Selector> tree_selectors() {
  if constexpr (std::is_same_v<Filter, EdgeFilter>) return kEdgeSelectors;
  return kNodeSelectors;
}

[[noreturn]] void throw_too_deep(const std::string& path) {
  throw_value_error(
      fmt::format("{} nesting exceeds the maximum depth of {}", path, kMaxFilterDepth));
}

// Refuses a filter that nests deeper than kMaxFilterDepth before the recursive parse starts, so
// that no input reaches the native stack's limit. The walk keeps its own stack and follows the
// boolean tags exactly where the parse would descend (a dict whose single selector is "and" or
// "or" over a list, or "not"); everything else is a leaf here and is checked by the parse. The
// message names the path of the first value, in request order, that lies too deep.
template <typename Filter>
void check_filter_depth(PyObject* root, std::string_view path) {
  const std::span<const Selector> selectors = tree_selectors<Filter>();
  // One step per level below the root: the list of an "and" or "or" with the index of the
  // child being visited, or a "not" (no list).
  struct Step {
    PyRef list;
    Selector tag;
    Py_ssize_t index;
  };
  // Most filters are a leaf or a shallow tree: the steps live inline, and only a deep tree
  // allocates (a reservation of the whole depth cap cost every request a large block).
  absl::InlinedVector<Step, 8> steps;
  PyRef current = PyRef::borrow(root);
  while (true) {
    if (steps.size() + 1 > kMaxFilterDepth) {
      std::string deep(path);
      for (const Step& step : steps) {
        if (step.tag == Selector::Not) {
          deep += " not";
        } else {
          fmt::format_to(std::back_inserter(deep), " {}[{}]",
                         step.tag == Selector::And ? "and" : "or", step.index);
        }
      }
      throw_too_deep(deep);
    }
    std::optional<Selector> tag;
    if (PyDict_Check(current.get())) tag = single_selector(current.get(), selectors);
    if (tag == Selector::Not) {
      current = dict_get_str_key(current.get(), kNotKey);
      steps.push_back(Step{PyRef(), Selector::Not, 0});
      continue;
    }
    if (tag == Selector::And || tag == Selector::Or) {
      PyRef list = dict_get_str_key(current.get(), selector_key(*tag));
      if (PyList_Check(list.get()) && PyList_Size(list.get()) > 0) {
        current = PyRef::borrow(PyList_GetItem(list.get(), 0));
        steps.push_back(Step{std::move(list), *tag, 0});
        continue;
      }
    }
    // A leaf: go on with the next sibling of the nearest list that has one.
    while (!steps.empty()) {
      Step& step = steps.back();
      if (step.list && step.index + 1 < PyList_Size(step.list.get())) {
        ++step.index;
        current = PyRef::borrow(PyList_GetItem(step.list.get(), step.index));
        break;
      }
      steps.pop_back();
    }
    if (steps.empty()) return;
  }
}

template <typename Filter>
Filter parse_filter(PyObject* value, const std::string& path, size_t depth);

template <typename Filter>
std::vector<Filter> parse_children(PyObject* dict, FixedKey& key, std::string_view tag,
                                   const std::string& path, size_t depth) {
  check_known_keys(dict, {tag}, path);
  PyRef list = dict_get_str_key(dict, key);
  if (!PyList_Check(list.get())) throw_downcast_error(list.get(), kListKind);
  const Py_ssize_t size = PyList_Size(list.get());
  if (size == 0) {
    throw_value_error(fmt::format("{} {} must contain at least one child", path, tag));
  }
  std::vector<Filter> children;
  children.reserve(static_cast<size_t>(size));
  // A value conversion inside a child may run Python code that changes the list: its length is
  // read again at every step.
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list.get(), i));
    if (!item) throw_pending();
    children.push_back(
        parse_filter<Filter>(item.get(), child_path(path, tag, static_cast<size_t>(i)), depth + 1));
  }
  return children;
}

// The dict value of a range selector, which must be the only key of its filter dict.
PyRef range_selector_value(PyObject* dict, FixedKey& key, std::string_view name,
                           std::string_view path) {
  check_known_keys(dict, {name}, path);
  PyRef range = dict_get_str_key(dict, key);
  if (!PyDict_Check(range.get())) throw_downcast_error(range.get(), kDictKind);
  return range;
}

template <typename Filter>
Filter parse_property_predicate(PyObject* dict, const std::string& path) {
  PyRef name = dict_get_opt_object(dict, kPropertyKey);
  if (!name) throw_value_error(fmt::format("{} property is required", path));
  std::string key(extract_str(name.get()));
  if (key.empty()) throw_value_error(fmt::format("{} property must be non-empty", path));

  const bool range = dict_get_field(dict, kGtKey) || dict_get_field(dict, kGteKey) ||
                     dict_get_field(dict, kLtKey) || dict_get_field(dict, kLteKey);
  const bool eq = dict_get_field(dict, kEqKey);
  const bool in = dict_get_field(dict, kInKey);
  const bool exists = dict_get_field(dict, kExistsKey);
  const bool missing = dict_get_field(dict, kMissingKey);
  if (int(range) + int(eq) + int(in) + int(exists) + int(missing) != 1) {
    throw_value_error(
        fmt::format("{} property filter must specify exactly one operator family", path));
  }

  if (eq) {
    check_known_keys(dict, {"property", "eq"}, path);
    return Filter::property_equals(std::move(key),
                                   py_to_prop_value(dict_get_str_key(dict, kEqKey).get()));
  }
  if (in) {
    check_known_keys(dict, {"property", "in"}, path);
    PyRef list = dict_get_str_key(dict, kInKey);
    if (!PyList_Check(list.get())) throw_downcast_error(list.get(), kListKind);
    if (PyList_Size(list.get()) == 0) {
      throw_value_error(fmt::format("{} in must contain at least one value", path));
    }
    return Filter::property_in(std::move(key), collect_py_sequence_prop_values(list.get()));
  }
  if (range) {
    check_known_keys(dict, {"property", "gt", "gte", "lt", "lte"}, path);
    PropertyRangeBounds bounds = parse_property_range(dict, path);
    return Filter::property_range(std::move(key), std::move(bounds.lower),
                                  std::move(bounds.upper));
  }
  const std::string_view family = exists ? "exists" : "missing";
  check_known_keys(dict, {"property", family}, path);
  // Only True itself: False, 1 and None would read as a test that is not there.
  if (dict_get_str_key(dict, exists ? kExistsKey : kMissingKey).get() != Py_True) {
    throw_value_error(fmt::format("{} {} must be true", path, family));
  }
  return exists ? Filter::property_exists(std::move(key))
                : Filter::property_missing(std::move(key));
}

template <typename Filter>
Filter parse_filter(PyObject* value, const std::string& path, size_t depth) {
  constexpr bool kEdge = std::is_same_v<Filter, EdgeFilter>;
  // check_filter_depth has measured the tree already; this guard holds the cap for a tree that
  // Python code run by a value conversion (an __index__ or __float__) deepened since.
  if (depth > kMaxFilterDepth) throw_too_deep(path);
  if (!PyDict_Check(value)) throw_type_error(fmt::format("{} must be a dict", path));
  if (PyDict_Size(value) == 0) throw_value_error(fmt::format("{} must not be an empty object", path));

  const std::optional<Selector> selector = single_selector(value, tree_selectors<Filter>());
  if (!selector) {
    throw_value_error(
        fmt::format("{} must contain exactly one boolean tag or leaf selector", path));
  }
  const Selector found = *selector;
  reject_uppercase_filter_fields(value, path);

  switch (found) {
    case Selector::And:
      return Filter::all_of(parse_children<Filter>(value, kAndKey, "and", path, depth));
    case Selector::Or:
      return Filter::any_of(parse_children<Filter>(value, kOrKey, "or", path, depth));
    case Selector::Not: {
      check_known_keys(value, {"not"}, path);
      PyRef child = dict_get_str_key(value, kNotKey);
      return Filter::negation(parse_filter<Filter>(child.get(), path + " not", depth + 1));
    }
    case Selector::Property: return parse_property_predicate<Filter>(value, path);
    case Selector::UpdatedAt: {
      const std::string range_path = bound_path(path, "updated_at");
      PyRef range = range_selector_value(value, kUpdatedAtKey, "updated_at", path);
      // Node time windows take the four bound keys only; the edge side ignores other keys.
      if constexpr (!kEdge) check_known_keys(range.get(), {"gt", "gte", "lt", "lte"}, range_path);
      TimeRange window = parse_time_range(range.get(), range_path);
      return Filter::updated_at_range(window.lower_ms, window.upper_ms);
    }
    default: break;
  }
  if constexpr (kEdge) {
    switch (found) {
      case Selector::Weight: {
        PyRef range = range_selector_value(value, kWeightKey, "weight", path);
        EdgeFilter::WeightRange weight = parse_weight_range(range.get(), bound_path(path, "weight"));
        return EdgeFilter::weight_range(weight.lower, weight.upper);
      }
      case Selector::ValidAt: {
        check_known_keys(value, {"valid_at"}, path);
        PyRef at = dict_get_str_key(value, kValidAtKey);
        return EdgeFilter::valid_at(extract_i64_not_bool(at.get(), path, "valid_at"));
      }
      case Selector::ValidFrom: {
        PyRef range = range_selector_value(value, kValidFromKey, "valid_from", path);
        TimeRange window = parse_time_range(range.get(), bound_path(path, "valid_from"));
        return EdgeFilter::valid_from_range(window.lower_ms, window.upper_ms);
      }
      case Selector::ValidTo: {
        PyRef range = range_selector_value(value, kValidToKey, "valid_to", path);
        TimeRange window = parse_time_range(range.get(), bound_path(path, "valid_to"));
        return EdgeFilter::valid_to_range(window.lower_ms, window.upper_ms);
      }
      default: break;
    }
  }
  throw InternalFailure("filter selector without a parser");
}

}  // namespace

void reject_legacy_filter_keys(PyObject* request, std::string_view path) {
  if (dict_get_field(request, kWhereKey)) {
    throw_value_error(fmt::format("{} where is no longer supported; use filter", path));
  }
  if (dict_get_field(request, kPredicatesKey)) {
    throw_value_error(fmt::format("{} predicates are no longer supported; use filter", path));
  }
}

std::optional<NodeFilter> read_node_filter_field(PyObject* request, std::string_view path) {
  reject_legacy_filter_keys(request, path);
  PyRef filter = dict_get_opt_object(request, kFilterKey);
  if (!filter) return std::nullopt;
  return parse_node_filter(filter.get(), bound_path(path, "filter"));
}

std::optional<EdgeFilter> read_edge_filter_field(PyObject* request, std::string_view path) {
  PyRef filter = dict_get_opt_object(request, kFilterKey);
  if (!filter) return std::nullopt;
  return parse_edge_filter(filter.get(), bound_path(path, "filter"));
}

NodeFilter parse_node_filter(PyObject* value, std::string_view path) {
  check_filter_depth<NodeFilter>(value, path);
  return parse_filter<NodeFilter>(value, std::string(path), 1);
}

EdgeFilter parse_edge_filter(PyObject* value, std::string_view path) {
  check_filter_depth<EdgeFilter>(value, path);
  return parse_filter<EdgeFilter>(value, std::string(path), 1);
}

TimeRange parse_time_range(PyObject* range, std::string_view path) {
  RangeKeys keys = range_keys(range, path);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // An exclusive end at the edge of the domain leaves nothing inside; the other end is still
  // read, so that its errors are reported.
  bool empty = false;
  TimeRange window;
  if (keys.gt) {
    const int64_t v = extract_i64_not_bool(keys.gt.get(), path, "gt");
    if (v == kMax) {
      empty = true;
    } else {
      window.lower_ms = v + 1;
    }
  } else if (keys.gte) {
    window.lower_ms = extract_i64_not_bool(keys.gte.get(), path, "gte");
  }
  if (keys.lt) {
    const int64_t v = extract_i64_not_bool(keys.lt.get(), path, "lt");
    if (v == kMin) {
      empty = true;
    } else {
      window.upper_ms = v - 1;
    }
  } else if (keys.lte) {
    window.upper_ms = extract_i64_not_bool(keys.lte.get(), path, "lte");
  }
  if (empty) return TimeRange{kMax, kMin};
  return window;
}

EdgeFilter::WeightRange parse_weight_range(PyObject* range, std::string_view path) {
  RangeKeys keys = range_keys(range, path);
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  // Weights are stored as 32-bit floats, so the neighbour float is the exact inclusive form of
  // an exclusive bound.
  EdgeFilter::WeightRange weight;
  if (keys.gt) {
    weight.lower = std::nextafter(extract_f32_not_bool(keys.gt.get(), path, "gt"),
                                  kInfinity);
  } else if (keys.gte) {
    weight.lower = extract_f32_not_bool(keys.gte.get(), path, "gte");
  }
  if (keys.lt) {
    weight.upper = std::nextafter(extract_f32_not_bool(keys.lt.get(), path, "lt"),
                                  -kInfinity);
  } else if (keys.lte) {
    weight.upper = extract_f32_not_bool(keys.lte.get(), path, "lte");
  }
  return weight;
}

PropertyRangeBounds parse_property_range(PyObject* leaf, std::string_view path) {
  RangeKeys keys = range_keys(leaf, path);
  PropertyRangeBounds bounds;
  if (keys.gt) {
    bounds.lower = PropertyBound::excluded(py_to_prop_value(keys.gt.get()));
  } else if (keys.gte) {
    bounds.lower = PropertyBound::included(py_to_prop_value(keys.gte.get()));
  }
  if (keys.lt) {
    bounds.upper = PropertyBound::excluded(py_to_prop_value(keys.lt.get()));
  } else if (keys.lte) {
    bounds.upper = PropertyBound::included(py_to_prop_value(keys.lte.get()));
  }
  return bounds;
}

int64_t extract_i64_not_bool(PyObject* value, std::string_view path, std::string_view key) {
  if (PyBool_Check(value)) reject_bool_for_int(value, bound_path(path, key));
  return extract_i64(value);
}

float extract_f32_not_bool(PyObject* value, std::string_view path, std::string_view key) {
  if (PyBool_Check(value)) reject_bool_for_int(value, bound_path(path, key));
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw_value_error(fmt::format("{} must be a number", bound_path(path, key)));
  }
  if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(FLT_MAX)) {
    throw_value_error(fmt::format("{} must be a finite f32 number", bound_path(path, key)));
  }
  return static_cast<float>(number);
}

}  // namespace quarvelle::py
