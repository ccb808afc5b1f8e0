/*
 * Parses a graph-row request dict into a GraphRowQuery by recursive descent. A walk with its own
 * stack first caps the number of containers, then the keys are read in a fixed order, which
 * decides the error raised when several parts are wrong. Expressions enter through parse_expr,
 * which makes literals into leaves and hands dicts to parse_expression, where a single
 * discriminant key picks the form. Nesting depth is passed down as an argument and held to
 * kMaxFilterDepth; a thread-local value carries it into subqueries. A path string grows along the
 * way so that errors can name the place.
 */
#include "graph_row_requests.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph_args.h"
#include "pipeline_requests.h"
#include "query/filter_normalise.h"
#include "query_requests.h"
#include "request_fields.h"
#include "request_filters.h"

namespace quarvelle::py {
namespace {

using K = GraphRowExpr::Kind;

// --- keys ---

FixedKey kOptionsKey("options"), kSkipKey("skip"), kLimitKey("limit"), kCursorKey("cursor");
FixedKey kNodesKey("nodes"), kPiecesKey("pieces"), kWhereKey("where"), kReturnKey("return");
FixedKey kOrderByKey("order_by"), kAtEpochKey("at_epoch"), kParamsKey("params"), kOutputKey("output");
FixedKey kAllowFullScanKey("allow_full_scan"), kMaxIntermediateKey("max_intermediate_bindings");
FixedKey kMaxFrontierKey("max_frontier"), kMaxPathHopsKey("max_path_hops");
FixedKey kMaxPathsPerStartKey("max_paths_per_start"), kMaxPageLimitKey("max_page_limit");
FixedKey kMaxOrderKey("max_order_materialization"), kMaxCursorBytesKey("max_cursor_bytes");
FixedKey kMaxQueryBytesKey("max_query_bytes"), kIncludePlanKey("include_plan"), kProfileKey("profile");
FixedKey kExprKey("expr"), kAsKey("as"), kAliasKey("alias"), kDirectionKey("direction");
FixedKey kModeKey("mode"), kCompactRowsKey("compact_rows"), kIncludeVectorsKey("include_vectors");
FixedKey kLabelFilterKey("label_filter"), kIdsKey("ids"), kKeysKey("keys"), kLabelKey("label");
FixedKey kKeyKey("key"), kKindKey("kind"), kFromKey("from"), kFromAliasKey("from_alias");
FixedKey kToKey("to"), kToAliasKey("to_alias"), kLabelsKey("labels"), kPathAliasKey("path_alias");
FixedKey kEdgeAliasKey("edge_alias"), kMinHopsKey("min_hops"), kMaxHopsKey("max_hops");
FixedKey kProjectionKey("projection"), kElementKey("element"), kSelectedKey("selected");
FixedKey kNodeKey("node"), kEdgeKey("edge"), kPathKey("path"), kIdKey("id"), kPropsKey("props");
FixedKey kWeightKey("weight"), kCreatedAtKey("created_at"), kUpdatedAtKey("updated_at");
FixedKey kVectorsKey("vectors"), kFromIdKey("from_id"), kToIdKey("to_id"), kValidFromKey("valid_from");
FixedKey kValidToKey("valid_to"), kNodeIdsKey("node_ids"), kEdgeIdsKey("edge_ids");
FixedKey kEdgesKey("edges"), kBytesKey("bytes"), kListKey("list"), kMapKey("map");
FixedKey kParamKey("param"), kBindingKey("binding"), kPropertyKey("property");
FixedKey kNodeFieldKey("node_field"), kEdgeFieldKey("edge_field"), kPathFieldKey("path_field");
FixedKey kFnKey("fn"), kArgsKey("args"), kAggregateKey("aggregate"), kExistsKey("exists");
FixedKey kOpKey("op"), kCaseKey("case"), kIsNullKey("is_null"), kIsNotNullKey("is_not_null");
FixedKey kFieldKey("field"), kFunctionKey("function"), kDistinctKey("distinct"), kArgKey("arg");
FixedKey kLeftKey("left"), kRightKey("right"), kBranchesKey("branches"), kWhenKey("when");
FixedKey kThenKey("then"), kOperandKey("operand"), kElseKey("else");

[[noreturn]] void too_deep(std::string_view path) {
  throw_value_error(fmt::format("{} nesting exceeds the maximum depth of {}", path, kMaxFilterDepth));
}

// The list's elements by index while the index is below its current length.
template <class F>
void for_each_list_item(PyObject* list, F&& f) {
  // The length is asked for again each round because f may run Python code that changes the list.
  // The item is only borrowed from the list, so it is held while f works on it.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    f(static_cast<size_t>(i), item.get());
  }
}

// A small unsigned integer: the bool guard, the interpreter's conversion (its errors pass), then
// the 0..255 range.
uint8_t extract_u8_not_bool(PyObject* value, std::string_view path) {
  reject_bool_for_int(value, path);
  const long v = PyLong_AsLong(value);
  if (v == -1 && PyErr_Occurred()) throw_pending();
  // The range is tested on the wide value, since the cast alone would store 256 as 0.
  if (v < 0 || v > 255) throw_overflow_error("out of range integral type conversion attempted");
  return static_cast<uint8_t>(v);
}

// --- expressions ---

struct NumberResult {
  // The kind tells which of the members below holds the value. None means that the object is no
  // number, and the caller goes on to try other types.
  enum Kind { None, Int, UInt, Float } kind = None;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// Signed, then unsigned, then float conversion; every failed attempt's error is discarded.
NumberResult convert_number(PyObject* value) {
  NumberResult r;
  // Exact dicts, strings and bytes have neither __index__ nor __float__, so every attempt below
  // would fail; an exact float fails both integer attempts and converts as itself. Deciding
  // those here skips raising and discarding three formatted errors per expression object.
  if (PyDict_CheckExact(value) || PyUnicode_CheckExact(value) || PyBytes_CheckExact(value)) return r;
  if (PyFloat_CheckExact(value)) {
    r.kind = NumberResult::Float;
    r.f = PyFloat_AsDouble(value);
    return r;
  }
  const long long s = PyLong_AsLongLong(value);
  if (!(s == -1 && PyErr_Occurred())) {
    // Int is reported only for negative values: -7 gives Int and 7 gives UInt, so callers never
    // see a non-negative value under Int.
    if (s < 0) {
      r.kind = NumberResult::Int;
      r.i = s;
    } else {
      r.kind = NumberResult::UInt;
      r.u = static_cast<uint64_t>(s);
    }
    return r;
  }
  PyErr_Clear();
  // Reached by integers above the signed range and by objects that are no integers. 2^63 fits
  // here; for a str subclass the call returns null, and its error is cleared below.
  if (PyRef index = PyRef::steal(PyNumber_Index(value))) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      r.kind = NumberResult::UInt;
      r.u = u;
      return r;
    }
  }
  PyErr_Clear();
  // An int outside 64 bits still converts here, as a double: 2^64 becomes 18446744073709551616.0.
  // An int too large for a double fails this attempt too and leaves the kind at None.
  const double f = PyFloat_AsDouble(value);
  if (!(f == -1.0 && PyErr_Occurred())) {
    r.kind = NumberResult::Float;
    r.f = f;
    return r;
  }
  PyErr_Clear();
  return r;
}

// Reads the "bytes" form, a list of integers from 0 to 255: {"bytes": [72, 105]} gives the two
// bytes of "Hi". A missing key gives nullopt, which lets convert_param go on to the other dict
// forms.
std::optional<std::vector<uint8_t>> convert_graph_row_bytes_list(PyObject* dict, std::string_view path) {
  PyRef value = dict_get_str_key(dict, kBytesKey);
  if (!value) return std::nullopt;
  require_list(value.get());
  std::vector<uint8_t> out;
  for_each_list_item(value.get(), [&](size_t i, PyObject* item) {
    reject_bool_for_int(item, fmt::format("{} bytes[{}]", path, i));
    const long v = PyLong_AsLong(item);
    if (v == -1 && PyErr_Occurred()) throw_pending();
    if (v < 0 || v > 255) throw_overflow_error("out of range integral type conversion attempted");
    out.push_back(static_cast<uint8_t>(v));
  });
  return out;
}

// Declared ahead because the form parsers below call back into it. The depth is the level of the
// expression itself, so each one passes depth + 1 for its operands.
GraphRowExpr parse_expr(PyObject* value, std::string_view path, size_t depth);

// The key serves dict lookups and the name serves text comparison and messages, so both have to
// spell the same word.
struct Discriminant {
  FixedKey* key;
  std::string_view name;
};
// A new expression form needs a row here and a branch in parse_expression. A row without a branch
// would run through to the last return there and be built as is_not_null.
const Discriminant kDiscriminants[] = {
    {&kBytesKey, "bytes"},          {&kListKey, "list"},         {&kMapKey, "map"},
    {&kParamKey, "param"},          {&kBindingKey, "binding"},   {&kPropertyKey, "property"},
    {&kNodeFieldKey, "node_field"}, {&kEdgeFieldKey, "edge_field"}, {&kPathFieldKey, "path_field"},
    {&kFnKey, "fn"},                {&kAggregateKey, "aggregate"}, {&kExistsKey, "exists"},
    {&kOpKey, "op"},                {&kCaseKey, "case"},         {&kIsNullKey, "is_null"},
    {&kIsNotNullKey, "is_not_null"}};

// When every key of the object is an exact str, looking each discriminant up finds exactly the
// keys whose text is a discriminant's name, so walking the (few) keys gives the same count and,
// as the last table entry present, the same discriminant as one lookup per table entry. Any
// other key (a str subclass or a non-str with its own equality) leaves it to the lookups.
bool find_discriminant_by_keys(PyObject* expr, const Discriminant*& found, size_t& count) {
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  size_t best = 0;
  while (PyDict_Next(expr, &pos, &key, &item)) {
    // This may leave after some keys have been counted, which is why the caller resets both
    // outputs before its own lookups.
    if (!PyUnicode_CheckExact(key)) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) {
      // A key without a UTF-8 form is not an error at this point; the error is dropped and the
      // decision is left to the lookups.
      PyErr_Clear();
      return false;
    }
    const std::string_view name(data, static_cast<size_t>(size));
    for (size_t i = 0; i < std::size(kDiscriminants); ++i) {
      if (kDiscriminants[i].name != name) continue;
      ++count;
      // Keeps the later table row whatever the order of the dict: with both "op" and "fn" present
      // it is "op" that stays, and the count of 2 tells the caller to refuse the object.
      if (found == nullptr || i >= best) {
        best = i;
        found = &kDiscriminants[i];
      }
      break;
    }
  }
  return true;
}

// The match is exact and case-sensitive, and a table may give several words for one value. An
// unknown word returns nullopt, because only the caller knows the path and construct to name in
// the message.
template <class Enum, size_t N>
std::optional<Enum> lookup_word(std::string_view word, const std::pair<std::string_view, Enum> (&table)[N]) {
  for (const auto& [w, e] : table) {
    if (w == word) return e;
  }
  return std::nullopt;
}

using NF = GraphRowNodeField;
using EF = GraphRowEdgeField;
using PF = GraphRowPathField;
const std::pair<std::string_view, NF> kNodeFields[] = {{"id", NF::Id},         {"labels", NF::Labels},
                                                       {"key", NF::Key},       {"weight", NF::Weight},
                                                       {"created_at", NF::CreatedAt}, {"updated_at", NF::UpdatedAt}};
// Some fields have two spellings: "from" and "from_id" read the same field, as do "to" and
// "to_id", and "label" and "type".
const std::pair<std::string_view, EF> kEdgeFields[] = {
    {"id", EF::Id},       {"from", EF::From},         {"from_id", EF::From},       {"to", EF::To},
    {"to_id", EF::To},    {"label", EF::Label},       {"type", EF::Label},         {"weight", EF::Weight},
    {"created_at", EF::CreatedAt}, {"updated_at", EF::UpdatedAt}, {"valid_from", EF::ValidFrom},
    {"valid_to", EF::ValidTo}};
const std::pair<std::string_view, PF> kPathFields[] = {
    {"node_ids", PF::NodeIds}, {"edge_ids", PF::EdgeIds}, {"length", PF::Length}};
using B = GraphRowBinaryOp;
// Symbols and words are listed side by side, so "=", "==" and "eq" all give Eq. The "-" here is
// subtraction only; parse_operator takes a "-" that comes with "expr" before this table is used.
const std::pair<std::string_view, B> kBinaryOps[] = {
    {"or", B::Or},   {"and", B::And}, {"=", B::Eq},   {"==", B::Eq},  {"eq", B::Eq},   {"!=", B::Neq},
    {"<>", B::Neq},  {"neq", B::Neq}, {"<", B::Lt},   {"<=", B::Le},  {">", B::Gt},    {">=", B::Ge},
    {"in", B::In},   {"+", B::Add},   {"add", B::Add}, {"-", B::Sub}, {"sub", B::Sub}, {"*", B::Mul},
    {"mul", B::Mul}, {"/", B::Div},   {"div", B::Div}, {"starts_with", B::StartsWith},
    {"ends_with", B::EndsWith}, {"contains", B::Contains}};
using AF = GraphRowAggregateFunction;
const std::pair<std::string_view, AF> kAggregates[] = {{"count", AF::Count}, {"sum", AF::Sum}, {"avg", AF::Avg},
                                                       {"min", AF::Min},     {"max", AF::Max}, {"collect", AF::Collect}};

// Asks graph_row_function_name for the name of each value from 0 to Last, so the names are not
// repeated here. The enum must therefore have no gaps and end with Last, and Last must stay below
// 255, or the uint8_t counter would wrap and the loop would not end.
std::optional<GraphRowFunction> function_by_name(std::string_view name) {
  for (uint8_t i = 0; i <= static_cast<uint8_t>(GraphRowFunction::Last); ++i) {
    const auto f = static_cast<GraphRowFunction>(i);
    if (graph_row_function_name(f) == name) return f;
  }
  return std::nullopt;
}

// "property", "node_field", "edge_field", "path_field": the inner dict's keys, then its two
// required strings.
std::pair<std::string, std::string> reference_pair(PyObject* expr, FixedKey& outer, FixedKey& second,
                                                   std::string_view second_name, std::string_view path) {
  // For example {"property": {"alias": "n", "key": "age"}} gives the pair "n" and "age". Which
  // words are valid for the second string is left to the caller.
  PyRef inner = dict_get_str_key(expr, outer);
  require_dict(inner.get());
  check_known_keys(inner.get(), {"alias", second_name}, path);
  std::string alias = dict_get_required_str(inner.get(), kAliasKey);
  std::string other = dict_get_required_str(inner.get(), second);
  return {std::move(alias), std::move(other)};
}

// The arguments are parsed before the name is looked up, so a bad argument is reported ahead of an
// unknown function.
GraphRowExpr parse_function(PyObject* expr, std::string_view path, size_t depth) {
  PyRef fn = dict_get_str_key(expr, kFnKey);
  const std::string name = require_str(fn.get());
  PyRef args = dict_get_str_key(expr, kArgsKey);
  if (!args) throw_value_error(fmt::format("{} function requires args", path));
  check_known_keys(expr, {"fn", "args"}, path);
  require_list(args.get());
  std::vector<GraphRowExpr> parsed;
  for_each_list_item(args.get(), [&](size_t i, PyObject* item) {
    parsed.push_back(parse_expr(item, fmt::format("{} args[{}]", path, i), depth + 1));
  });
  if (auto f = function_by_name(name)) return GraphRowExpr::function(*f, std::move(parsed));
  // These two names become path fields and not function calls: {"fn": "node_ids", "args":
  // [{"binding": "p"}]} gives the same expression as {"path_field": {"alias": "p", "field":
  // "node_ids"}}.
  if (name == "node_ids" || name == "edge_ids") {
    if (parsed.size() != 1) throw_value_error(fmt::format("{} {}() requires exactly one binding argument", path, name));
    // The text of the argument is taken as the path's alias below, and only a binding expression
    // holds an alias there.
    if (parsed[0].kind != K::Binding) {
      throw_value_error(fmt::format("{} {}() currently requires a binding argument", path, name));
    }
    return GraphRowExpr::path_field(std::move(parsed[0].text), name == "node_ids" ? PF::NodeIds : PF::EdgeIds);
  }
  throw_value_error(fmt::format("{} function is unsupported: '{}'", path, name));
}

GraphRowExpr parse_operator(PyObject* expr, std::string_view path, size_t depth) {
  PyRef op_value = dict_get_str_key(expr, kOpKey);
  const std::string op = require_str(op_value.get());
  std::optional<GraphRowUnaryOp> unary;
  // "-" is shared by negation and subtraction, and the presence of "expr" decides: {"op": "-",
  // "expr": x} negates x, while {"op": "-", "left": a, "right": b} subtracts.
  if (op == "-" && dict_get_field(expr, kExprKey)) {
    unary = GraphRowUnaryOp::Neg;
  } else if (op == "not") {
    unary = GraphRowUnaryOp::Not;
  } else if (op == "neg") {
    unary = GraphRowUnaryOp::Neg;
  }
  if (unary) {
    // The allowed keys depend on the shape chosen above, so "left" beside a unary operator is
    // refused, just as "expr" beside a binary one is further down.
    check_known_keys(expr, {"op", "expr"}, path);
    PyRef operand = dict_get_str_key(expr, kExprKey);
    if (!operand) {
      throw_value_error(fmt::format("{} {} requires expr", path, *unary == GraphRowUnaryOp::Not ? "not" : "neg"));
    }
    return GraphRowExpr::unary(*unary, parse_expr(operand.get(), sub(path, "expr"), depth + 1));
  }
  check_known_keys(expr, {"op", "left", "right"}, path);
  PyRef left = dict_get_str_key(expr, kLeftKey);
  if (!left) throw_value_error(fmt::format("{} binary op requires left", path));
  PyRef right = dict_get_str_key(expr, kRightKey);
  if (!right) throw_value_error(fmt::format("{} binary op requires right", path));
  // The operator is looked up between the two operands, which settles the error reported: a faulty
  // left operand comes before an unknown operator, and that comes before a faulty right operand.
  GraphRowExpr l = parse_expr(left.get(), sub(path, "left"), depth + 1);
  const auto binary = lookup_word(op, kBinaryOps);
  if (!binary) throw_value_error(fmt::format("{} binary op is unsupported: '{}'", path, op));
  GraphRowExpr r = parse_expr(right.get(), sub(path, "right"), depth + 1);
  return GraphRowExpr::binary(std::move(l), *binary, std::move(r));
}

GraphRowExpr parse_case(PyObject* expr, std::string_view path, size_t depth) {
  check_known_keys(expr, {"case"}, path);
  PyRef body = dict_get_str_key(expr, kCaseKey);
  require_dict(body.get());
  PyRef branches = dict_get_opt_object(body.get(), kBranchesKey);
  if (!branches) throw_value_error(fmt::format("{} case requires branches", path));
  require_list(branches.get());
  std::vector<std::pair<GraphRowExpr, GraphRowExpr>> parsed;
  // Branches are kept in list order, each as a when and then pair, and a branch needs both. The
  // branch's own path leads the messages of everything inside it.
  for_each_list_item(branches.get(), [&](size_t i, PyObject* branch) {
    const std::string bpath = fmt::format("{} case branches[{}]", path, i);
    require_dict(branch);
    PyRef when = dict_get_opt_object(branch, kWhenKey);
    if (!when) throw_value_error(fmt::format("{} requires when", bpath));
    PyRef then = dict_get_opt_object(branch, kThenKey);
    if (!then) throw_value_error(fmt::format("{} requires then", bpath));
    GraphRowExpr w = parse_expr(when.get(), sub(bpath, "when"), depth + 1);
    GraphRowExpr t = parse_expr(then.get(), sub(bpath, "then"), depth + 1);
    parsed.emplace_back(std::move(w), std::move(t));
  });
  // Read after the branches, so an error inside a branch is raised first. When left out, the
  // operand and the else part stay nullopt and are handed to case_of that way.
  std::optional<GraphRowExpr> operand;
  if (PyRef o = dict_get_opt_object(body.get(), kOperandKey)) operand = parse_expr(o.get(), sub(path, "case operand"), depth + 1);
  std::optional<GraphRowExpr> else_expr;
  if (PyRef e = dict_get_opt_object(body.get(), kElseKey)) else_expr = parse_expr(e.get(), sub(path, "case else"), depth + 1);
  return GraphRowExpr::case_of(std::move(operand), std::move(parsed), std::move(else_expr));
}

// Picks the form by its discriminant key, and exactly one must be present. {"op": "=", "left": a,
// "right": b} has one, since "left" and "right" are not in the table; {"param": "x", "binding":
// "y"} has two and {"foo": 1} has none, so both are refused.
GraphRowExpr parse_expression(PyObject* expr, std::string_view path, size_t depth) {
  if (PyDict_Size(expr) == 0) throw_value_error(fmt::format("{} expression object must not be empty", path));
  const Discriminant* found = nullptr;
  size_t count = 0;
  if (!find_discriminant_by_keys(expr, found, count)) {
    // The key walk may have stopped halfway with something already counted, so the lookups start
    // from zero.
    count = 0;
    found = nullptr;
    for (const auto& d : kDiscriminants) {
      if (dict_get_field(expr, *d.key)) {
        ++count;
        found = &d;
      }
    }
  }
  if (count != 1) throw_value_error(fmt::format("{} expression object must contain exactly one known discriminant", path));
  const std::string_view name = found->name;
  // Four forms leave before the shared key check below: "fn" and "op" allow further keys beside
  // their own, and "bytes" and "case" run the check themselves.
  if (name == "bytes") {
    auto bytes = convert_graph_row_bytes_list(expr, path);
    check_known_keys(expr, {"bytes"}, path);
    // The optional is read without a test because the discriminant has just been found in this
    // dict.
    return GraphRowExpr::byte_string(std::move(*bytes));
  }
  if (name == "fn") return parse_function(expr, path, depth);
  if (name == "op") return parse_operator(expr, path, depth);
  if (name == "case") return parse_case(expr, path, depth);
  // The forms from here on may hold nothing but their discriminant, so an extra key beside "list"
  // or "param" is refused before the value is looked at.
  check_known_keys(expr, {name}, path);
  PyRef value = dict_get_str_key(expr, *found->key);
  if (name == "list") {
    require_list(value.get());
    std::vector<GraphRowExpr> items;
    for_each_list_item(value.get(), [&](size_t i, PyObject* item) {
      items.push_back(parse_expr(item, fmt::format("{} list[{}]", path, i), depth + 1));
    });
    return GraphRowExpr::list(std::move(items));
  }
  if (name == "map") {
    require_dict(value.get());
    std::vector<std::pair<std::string, GraphRowExpr>> entries;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    // Entries go into a vector of pairs and so keep the order in which the dict yields them. The
    // value is held while it is parsed, because that may run Python code.
    while (PyDict_Next(value.get(), &pos, &key, &item)) {
      std::string k = require_str(key);
      PyRef held = PyRef::borrow(item);
      GraphRowExpr e = parse_expr(held.get(), fmt::format("{} map.{}", path, k), depth + 1);
      entries.emplace_back(std::move(k), std::move(e));
    }
    return GraphRowExpr::map(std::move(entries));
  }
  if (name == "param") return GraphRowExpr::param(require_str(value.get()));
  if (name == "binding") return GraphRowExpr::binding(require_str(value.get()));
  if (name == "property") {
    auto [alias, key] = reference_pair(expr, kPropertyKey, kKeyKey, "key", path);
    return GraphRowExpr::property(std::move(alias), std::move(key));
  }
  if (name == "node_field") {
    auto [alias, field] = reference_pair(expr, kNodeFieldKey, kFieldKey, "field", path);
    // The word is translated after the inner dict has passed its own checks, so a missing alias is
    // reported before an unsupported field. The edge and path forms below work alike.
    auto f = lookup_word(field, kNodeFields);
    if (!f) throw_value_error(fmt::format("{} node_field field is unsupported: '{}'", path, field));
    return GraphRowExpr::node_field(std::move(alias), *f);
  }
  if (name == "edge_field") {
    auto [alias, field] = reference_pair(expr, kEdgeFieldKey, kFieldKey, "field", path);
    auto f = lookup_word(field, kEdgeFields);
    if (!f) throw_value_error(fmt::format("{} edge_field field is unsupported: '{}'", path, field));
    return GraphRowExpr::edge_field(std::move(alias), *f);
  }
  if (name == "path_field") {
    auto [alias, field] = reference_pair(expr, kPathFieldKey, kFieldKey, "field", path);
    auto f = lookup_word(field, kPathFields);
    if (!f) throw_value_error(fmt::format("{} path_field field is unsupported: '{}'", path, field));
    return GraphRowExpr::path_field(std::move(alias), *f);
  }
  if (name == "aggregate") {
    require_dict(value.get());
    const std::string function = dict_get_required_str(value.get(), kFunctionKey);
    auto fn = lookup_word(function, kAggregates);
    if (!fn) throw_value_error(fmt::format("{} aggregate function is unsupported: '{}'", path, function));
    const bool distinct = dict_get_opt_flag(value.get(), kDistinctKey).value_or(false);
    // A missing arg is handed on as nullopt whichever function was named, so {"aggregate":
    // {"function": "count"}} parses without one.
    std::optional<GraphRowExpr> arg;
    if (PyRef a = dict_get_opt_object(value.get(), kArgKey)) arg = parse_expr(a.get(), sub(path, "aggregate arg"), depth + 1);
    return GraphRowExpr::aggregate(*fn, distinct, std::move(arg));
  }
  if (name == "exists") {
    // The subquery is a pipeline request, nested one level below this expression; graph-row
    // lowering refuses EXISTS whatever it holds, with the engine's own message.
    require_dict(value.get());
    // The stage parser takes no depth, so the level travels through the thread-local value for as
    // long as this object lives. With this expression at depth 3 the scope is set to 4, and an
    // expression read inside through parse_expr_field starts at 5.
    RequestNestingScope nested(depth + 1);
    return GraphRowExpr::exists(
        std::make_shared<const GraphSubqueryStage>(parse_subquery_stage(value.get(), sub(path, "exists"))));
  }
  // is_null, is_not_null: None is the literal Null.
  GraphRowExpr operand = parse_expr(value.get(), sub(path, name), depth + 1);
  // Only these two names can reach this line, because every other row of kDiscriminants has
  // returned above.
  return name == "is_null" ? GraphRowExpr::is_null(std::move(operand)) : GraphRowExpr::is_not_null(std::move(operand));
}

// Takes a literal or an expression object. A plain Python list or tuple ends in the type error at
// the bottom; a list has to be written as {"list": [...]}.
GraphRowExpr parse_expr(PyObject* value, std::string_view path, size_t depth) {
  // Tested before the value is looked at, so a dict that contains itself is stopped here and
  // cannot use up the native stack. A depth equal to the limit still passes.
  if (depth > kMaxFilterDepth) too_deep(path);
  if (value == Py_None) return GraphRowExpr::null();
  // Must come before the number conversion: bool is a subclass of int, and True would otherwise
  // become the integer 1.
  if (PyBool_Check(value)) return GraphRowExpr::boolean(value == Py_True);
  const NumberResult n = convert_number(value);
  switch (n.kind) {
    case NumberResult::Int: return GraphRowExpr::integer(n.i);
    case NumberResult::UInt: return GraphRowExpr::uinteger(n.u);
    case NumberResult::Float:
      // NaN and infinity are refused here for literals, so no floating expression built by this
      // function holds them.
      if (!std::isfinite(n.f)) throw_value_error(fmt::format("{} must be finite", path));
      return GraphRowExpr::floating(n.f);
    case NumberResult::None: break;
  }
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(value, &data, &size));
    // The copy uses the size of the object and not a terminator, so zero bytes inside the value
    // are kept.
    return GraphRowExpr::byte_string(std::vector<uint8_t>(data, data + size));
  }
  if (PyUnicode_Check(value)) return GraphRowExpr::string(std::string(extract_str(value)));
  if (PyDict_Check(value)) return parse_expression(value, path, depth);
  throw_type_error(fmt::format("{} must be a graph expression", path));
}

// --- parameters ---

PropValue convert_param(PyObject* value, std::string_view name, size_t depth);

// The flag selects the matching list or tuple calls. The depth is that of the container, and its
// elements are converted one level deeper, which is what stops a list that contains itself.
PropArray collect_param_items(PyObject* seq, bool is_list, std::string_view name, size_t depth) {
  PropArray items;
  // Asked again in each round, because converting an element can run Python code that changes the
  // length of a list.
  const auto size = [&] { return is_list ? PyList_Size(seq) : PyTuple_Size(seq); };
  for (Py_ssize_t i = 0; i < size(); ++i) {
    PyRef item = PyRef::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
    items.push_back(convert_param(item.get(), name, depth + 1));
  }
  return items;
}

PropertyMap convert_param_map(PyObject* dict, size_t depth) {
  PropertyMap map;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &item)) {
    std::string k = require_str(key);
    PyRef held = PyRef::borrow(item);
    // From here down the entry's key takes the place of the parameter name in messages: for a
    // parameter "a" holding {"b": NaN} the error speaks of 'b'.
    PropValue v = convert_param(held.get(), k, depth + 1);
    map.insert_or_assign(std::move(k), std::move(v));
  }
  return map;
}

// Unlike parse_expr this takes plain lists, tuples and dicts as values. A dict is tried as
// "bytes", "list" and "map" wrapper in that order, and one with none of these keys is a map
// itself: {"list": [1, 2]} is an array of two, {"x": 1} a map of one entry. A map with a key named
// "list" has to be wrapped, as in {"map": {"list": 1}}.
PropValue convert_param(PyObject* value, std::string_view name, size_t depth) {
  if (depth > kMaxFilterDepth) too_deep(fmt::format("graph row param '{}'", name));
  if (value == Py_None) return PropValue();
  if (PyBool_Check(value)) return PropValue::boolean(value == Py_True);
  const NumberResult n = convert_number(value);
  switch (n.kind) {
    case NumberResult::Int: return PropValue::integer(n.i);
    case NumberResult::UInt: return PropValue::uinteger(n.u);
    case NumberResult::Float:
      if (!std::isfinite(n.f)) throw_value_error(fmt::format("graph row param '{}' must be finite", name));
      return PropValue::floating(n.f);
    case NumberResult::None: break;
  }
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(value, &data, &size));
    return PropValue::bytes(PropBytes(data, data + size));
  }
  if (PyUnicode_Check(value)) return PropValue::string(std::string(extract_str(value)));
  if (PyList_Check(value)) return PropValue::array(collect_param_items(value, true, name, depth));
  if (PyTuple_Check(value)) return PropValue::array(collect_param_items(value, false, name, depth));
  if (PyDict_Check(value)) {
    if (auto bytes = convert_graph_row_bytes_list(value, name)) return PropValue::bytes(PropBytes(bytes->begin(), bytes->end()));
    if (PyRef list = dict_get_opt_object(value, kListKey)) {
      check_known_keys(value, {"list"}, name);
      require_list(list.get());
      // The wrapper adds no level of its own: the depth is passed on unchanged, so {"list": [1]}
      // nests exactly as deep as [1].
      return PropValue::array(collect_param_items(list.get(), true, name, depth));
    }
    if (PyRef map = dict_get_opt_object(value, kMapKey)) {
      check_known_keys(value, {"map"}, name);
      require_dict(map.get());
      return PropValue::map(convert_param_map(map.get(), depth));
    }
    return PropValue::map(convert_param_map(value, depth));
  }
  PyRef type_name = check_new(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
  throw_type_error(fmt::format("Unsupported graph row param value type: {}", extract_str(type_name.get())));
}

// --- patterns ---

std::string parse_endpoint_alias(PyObject* dict, FixedKey& first, std::string_view first_name, FixedKey& second,
                                 std::string_view second_name, std::string_view path) {
  // Both spellings are looked up, and exactly one may be given. Two are refused even when they
  // name the same alias, since only presence is tested.
  std::optional<std::string> taken;
  for (FixedKey* key : {&first, &second}) {
    PyRef value = dict_get_opt_object(dict, *key);
    if (!value) continue;
    if (taken) throw_value_error(fmt::format("{} accepts only one of {}, {}", path, first_name, second_name));
    taken = require_str(value.get());
  }
  if (!taken) throw_value_error(fmt::format("{} requires {} or {}", path, first_name, second_name));
  return std::move(*taken);
}

// A missing key gives nullopt and an empty list gives an empty vector. The elements are checked
// one at a time, so that the error can name the index of the first one that is not a str.
std::optional<std::vector<std::string>> extract_label_list(PyObject* dict, FixedKey& key, std::string_view path) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return std::nullopt;
  require_list(value.get());
  std::vector<std::string> names;
  for_each_list_item(value.get(), [&](size_t i, PyObject* item) {
    if (!PyUnicode_Check(item)) throw_type_error(fmt::format("{}[{}] must be str", path, i));
    names.emplace_back(extract_str(item));
  });
  return names;
}

// The two keys are alternative names for one list. Giving both is refused before either is read;
// giving neither ends in an empty vector.
std::vector<std::string> parse_edge_label_list(PyObject* dict, std::string_view path) {
  const bool labels = dict_get_field(dict, kLabelsKey);
  const bool label_filter = dict_get_field(dict, kLabelFilterKey);
  if (labels && label_filter) throw_value_error(fmt::format("{} accepts only one of labels or label_filter", path));
  auto names = labels ? extract_label_list(dict, kLabelsKey, sub(path, "labels"))
                      : extract_label_list(dict, kLabelFilterKey, sub(path, "label_filter"));
  return names ? std::move(*names) : std::vector<std::string>{};
}

// A piece that states no direction is read as outgoing. The words are those of parse_direction,
// which raises its own error without the path of the piece.
Direction read_direction(PyObject* dict) {
  PyRef value = dict_get_opt_object(dict, kDirectionKey);
  if (!value) return Direction::Outgoing;
  return parse_direction(require_str(value.get()));
}

std::optional<EdgeFilter> read_piece_edge_filter(PyObject* dict, std::string_view path) {
  return read_edge_filter_field(dict, path);
}

// Declared ahead because pieces and optional groups contain each other.
GraphPatternPiece parse_piece(PyObject* dict, std::string_view path, size_t depth);

GraphOptionalGroup parse_optional_group(PyObject* dict, std::string_view path, size_t depth) {
  PyRef pieces = dict_get_opt_object(dict, kPiecesKey);
  if (!pieces) throw_value_error(fmt::format("{} requires pieces", path));
  require_list(pieces.get());
  GraphOptionalGroup group;
  for_each_list_item(pieces.get(), [&](size_t j, PyObject* item) {
    require_dict(item);
    // Every optional group adds a level: a piece at the top is at depth 1, one inside a group at
    // 2, and one inside a group within that group at 3. parse_piece tests the limit on entry, so
    // groups that contain themselves end there.
    group.pieces.push_back(parse_piece(item, fmt::format("{} pieces[{}]", path, j), depth + 1));
  });
  if (PyRef where = dict_get_opt_object(dict, kWhereKey)) group.where_ = parse_expr(where.get(), sub(path, "where"), 1);
  return group;
}

GraphPatternPiece parse_piece(PyObject* dict, std::string_view path, size_t depth) {
  if (depth > kMaxFilterDepth) too_deep(path);
  // The kind is read first because it decides which of the other keys are looked at; an unknown
  // kind is refused only after all three known ones have been compared.
  const std::string kind = dict_get_required_str(dict, kKindKey);
  if (kind == "variable_length") {
    reject_legacy_filter_keys(dict, path);
    GraphVariableLengthPattern v;
    v.direction = read_direction(dict);
    v.path_alias = dict_get_opt_str(dict, kPathAliasKey);
    v.edge_alias = dict_get_opt_str(dict, kEdgeAliasKey);
    v.from_alias = parse_endpoint_alias(dict, kFromKey, "from", kFromAliasKey, "from_alias", path);
    v.to_alias = parse_endpoint_alias(dict, kToKey, "to", kToAliasKey, "to_alias", path);
    v.label_filter = parse_edge_label_list(dict, path);
    v.filter = read_piece_edge_filter(dict, path);
    // Both hop bounds have to be stated, as there is no default for either. They are stored as
    // uint8_t, so each must lie between 0 and 255.
    PyRef min_hops = dict_get_opt_object(dict, kMinHopsKey);
    if (!min_hops) throw_value_error(fmt::format("{} requires min_hops", path));
    v.min_hops = extract_u8_not_bool(min_hops.get(), sub(path, "min_hops"));
    PyRef max_hops = dict_get_opt_object(dict, kMaxHopsKey);
    if (!max_hops) throw_value_error(fmt::format("{} requires max_hops", path));
    v.max_hops = extract_u8_not_bool(max_hops.get(), sub(path, "max_hops"));
    return v;
  }
  if (kind == "optional") return parse_optional_group(dict, path, depth);
  if (kind == "edge") {
    reject_legacy_filter_keys(dict, path);
    GraphEdgePattern e;
    e.direction = read_direction(dict);
    e.alias = dict_get_opt_str(dict, kAliasKey);
    e.from_alias = parse_endpoint_alias(dict, kFromKey, "from", kFromAliasKey, "from_alias", path);
    e.to_alias = parse_endpoint_alias(dict, kToKey, "to", kToAliasKey, "to_alias", path);
    e.label_filter = parse_edge_label_list(dict, path);
    e.filter = read_piece_edge_filter(dict, path);
    return e;
  }
  throw_value_error(fmt::format("{} kind must be 'edge', 'optional', or 'variable_length', got '{}'", path, kind));
}

// --- projections ---

PropertySelection parse_props_selection(PyObject* dict) {
  // Leaving the key out selects no properties. True and False are short forms of "all" and "none".
  PyRef value = dict_get_opt_object(dict, kPropsKey);
  if (!value) return PropertySelection::none();
  if (PyBool_Check(value.get())) return value.get() == Py_True ? PropertySelection::all() : PropertySelection::none();
  // A string can only be one of the two words. A single property has to be given as a list:
  // ["name"] selects that key, while "name" is an error.
  if (PyUnicode_Check(value.get())) {
    const std::string_view text = extract_str(value.get());
    if (text == "none") return PropertySelection::none();
    if (text == "all") return PropertySelection::all();
    throw_value_error(fmt::format("props selection must be 'all', 'none', bool, or a list of keys, got '{}'", text));
  }
  // The helper looks the same key up a second time. Its result is read without a test because the
  // value was found above.
  return PropertySelection::of_keys(*dict_get_opt_str_list(dict, kPropsKey));
}

// Leaving the key out selects no vectors, and "all" is accepted as another word for "both".
VectorSelection parse_vectors_selection(PyObject* dict) {
  PyRef value = dict_get_opt_object(dict, kVectorsKey);
  if (!value) return VectorSelection::None;
  const std::string text = require_str(value.get());
  if (text == "none") return VectorSelection::None;
  if (text == "dense") return VectorSelection::Dense;
  if (text == "sparse") return VectorSelection::Sparse;
  if (text == "both" || text == "all") return VectorSelection::Both;
  throw_value_error(fmt::format("vectors selection must be 'none', 'dense', 'sparse', or 'both', got '{}'", text));
}

// A missing flag counts as false, so the node and edge selections below turn on only what the
// request asks for.
bool flag(PyObject* dict, FixedKey& key) { return dict_get_opt_flag(dict, key).value_or(false); }

// The key check comes first, so a misspelled field name is an error and not a field that is
// silently missing from the output.
GraphSelectedNodeProjection parse_selected_node_projection(PyObject* dict) {
  check_known_keys(dict, {"id", "labels", "key", "props", "weight", "created_at", "updated_at", "vectors"},
                   "selected node projection");
  GraphSelectedNodeProjection s;
  s.id = flag(dict, kIdKey);
  s.labels = flag(dict, kLabelsKey);
  s.key = flag(dict, kKeyKey);
  s.props = parse_props_selection(dict);
  s.weight = flag(dict, kWeightKey);
  s.created_at = flag(dict, kCreatedAtKey);
  s.updated_at = flag(dict, kUpdatedAtKey);
  s.vectors = parse_vectors_selection(dict);
  return s;
}

bool read_exclusive_flag_pair(PyObject* dict, FixedKey& long_key, std::string_view long_name, FixedKey& short_key,
                              std::string_view short_name) {
  // What counts is presence and not truth: "from_id": false together with "from": true is refused.
  // With one of the two given, that one decides; with neither, the result is false.
  const auto a = dict_get_opt_flag(dict, long_key);
  const auto b = dict_get_opt_flag(dict, short_key);
  if (a && b) {
    throw_value_error(fmt::format("{} accepts only one of '{}' or '{}'", "selected edge projection", long_name, short_name));
  }
  return a.value_or(b.value_or(false));
}

GraphSelectedEdgeProjection parse_selected_edge_projection(PyObject* dict) {
  check_known_keys(dict, {"id", "from", "from_id", "to", "to_id", "label", "props", "weight", "created_at",
                          "updated_at", "valid_from", "valid_to"},
                   "selected edge projection");
  GraphSelectedEdgeProjection s;
  s.from = read_exclusive_flag_pair(dict, kFromIdKey, "from_id", kFromKey, "from");
  s.to = read_exclusive_flag_pair(dict, kToIdKey, "to_id", kToKey, "to");
  s.id = flag(dict, kIdKey);
  s.label = flag(dict, kLabelKey);
  s.props = parse_props_selection(dict);
  s.weight = flag(dict, kWeightKey);
  s.created_at = flag(dict, kCreatedAtKey);
  s.updated_at = flag(dict, kUpdatedAtKey);
  s.valid_from = flag(dict, kValidFromKey);
  s.valid_to = flag(dict, kValidToKey);
  return s;
}

GraphSelectedPathProjection parse_selected_path_projection(PyObject* dict) {
  check_known_keys(dict, {"node_ids", "edge_ids", "nodes", "edges"}, "selected path projection");
  GraphSelectedPathProjection s;
  // Both id lists are on unless switched off, in contrast to the node and edge flags, so an empty
  // path selection still yields them. The nodes and edges themselves are selected only when their
  // own dicts are given.
  s.node_ids = dict_get_opt_flag(dict, kNodeIdsKey).value_or(true);
  s.edge_ids = dict_get_opt_flag(dict, kEdgeIdsKey).value_or(true);
  if (PyRef nodes = dict_get_opt_object(dict, kNodesKey)) s.nodes = parse_selected_node_projection(require_dict(nodes.get()));
  if (PyRef edges = dict_get_opt_object(dict, kEdgesKey)) s.edges = parse_selected_edge_projection(require_dict(edges.get()));
  return s;
}

GraphProjectionMode element_mode(GraphElementForm form) {
  GraphProjectionMode m;
  m.kind = GraphProjectionMode::Kind::Element;
  m.form = form;
  return m;
}

GraphOptionalGroup parse_optional_group(PyObject* dict, std::string_view path, size_t depth);

}  // namespace

namespace {
// The level at which the request being parsed on this thread sits, 0 for one that is not nested.
// It exists because parse_expr_field has no depth parameter to pass it through.
thread_local size_t tl_request_nesting = 0;
}  // namespace

// Stores the level in force before it sets the new one, so scopes can be nested. It has to be a
// named local variable that lives for the whole nested parse; a temporary would restore the old
// level at once.
RequestNestingScope::RequestNestingScope(size_t depth) : saved_(tl_request_nesting) { tl_request_nesting = depth; }
// Runs as well when a parse error is thrown through the scope; without it the next request on this
// thread would start at too deep a level.
RequestNestingScope::~RequestNestingScope() { tl_request_nesting = saved_; }
size_t RequestNestingScope::current() { return tl_request_nesting; }
void throw_request_too_deep(std::string_view path) { too_deep(path); }

// Starts one level below the current request: at depth 1 outside any subquery, and at 5 within a
// scope set to 4.
GraphRowExpr parse_expr_field(PyObject* value, std::string_view path) {
  return parse_expr(value, path, tl_request_nesting + 1);
}

// Converts every entry of "params", whether or not the query uses it, and starts each value at
// depth 1. A request without the key gets an empty map.
GraphParamMap convert_graph_row_params(PyObject* request) {
  GraphParamMap params;
  PyRef value = dict_get_opt_object(request, kParamsKey);
  if (!value) return params;
  require_dict(value.get());
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.get(), &pos, &key, &item)) {
    std::string name = require_str(key);
    PyRef held = PyRef::borrow(item);
    PropValue v = convert_param(held.get(), name, 1);
    params.insert_or_assign(std::move(name), std::move(v));
  }
  return params;
}

// The label filter has to be read before the keys, because a key given as a bare string takes its
// label from it. With the single label "Person" in all mode, keys ["ada", {"label": "City", "key":
// "rome"}] become ("Person", "ada") and ("City", "rome").
GraphNodePattern parse_node_pattern(PyObject* dict, std::string_view path) {
  reject_legacy_label_key(dict, "node pattern");
  GraphNodePattern n;
  n.alias = dict_get_required_str(dict, kAliasKey);
  // Kept in a named string because the filter parser receives a bare pointer to its text.
  const std::string label_path = sub(path, "label_filter");
  if (PyRef lf = dict_get_opt_object(dict, kLabelFilterKey)) n.label_filter = parse_node_label_filter(lf.get(), label_path.c_str());
  n.ids = dict_get_id_list(dict, kIdsKey, sub(path, "ids"));
  if (PyRef keys = dict_get_opt_object(dict, kKeysKey)) {
    require_list(keys.get());
    for_each_list_item(keys.get(), [&](size_t i, PyObject* item) {
      const std::string kpath = fmt::format("{} keys[{}]", path, i);
      if (PyUnicode_Check(item)) {
        // A bare key needs one definite label. Without a filter there is none, and an any-mode
        // filter or one with several labels would not settle which to use.
        if (!n.label_filter || n.label_filter->mode != LabelMatchMode::All) {
          throw_value_error(fmt::format("{} string form requires label_filter with exactly one all-mode label", kpath));
        }
        if (n.label_filter->labels.size() != 1) {
          throw_value_error(fmt::format("{} string form requires exactly one label", kpath));
        }
        n.keys.push_back({n.label_filter->labels[0], std::string(extract_str(item))});
        // Leaves only the lambda, so the loop goes on with the next key.
        return;
      }
      require_dict(item);
      std::string label = dict_get_required_str(item, kLabelKey);
      std::string key = dict_get_required_str(item, kKeyKey);
      n.keys.push_back({std::move(label), std::move(key)});
    });
  }
  n.filter = read_node_filter_field(dict, path);
  return n;
}

GraphPatternPiece parse_pattern_piece(PyObject* dict, std::string_view path) { return parse_piece(dict, path, 1); }

// Accepts a missing value, a word, or an object with "element" or "selected". Both a missing
// projection and "auto" give the default-constructed mode.
GraphProjectionMode parse_item_projection(PyObject* item, std::string_view path) {
  PyRef value = dict_get_opt_object(item, kProjectionKey);
  if (!value) return {};
  if (PyUnicode_Check(value.get())) {
    const std::string_view text = extract_str(value.get());
    if (text == "auto") return {};
    // The same word means different things at the two levels: a plain "id" gives the IdOnly kind,
    // while {"element": "id"} gives the Element kind with the IdOnly form, which as a plain word
    // is spelled "element_id".
    if (text == "id" || text == "id_only") return GraphProjectionMode{GraphProjectionMode::Kind::IdOnly, {}, {}};
    if (text == "element_id") return element_mode(GraphElementForm::IdOnly);
    if (text == "compact") return element_mode(GraphElementForm::Compact);
    if (text == "full" || text == "element") return element_mode(GraphElementForm::Full);
    throw_value_error(fmt::format("{} projection has unsupported value '{}'", path, text));
  }
  PyObject* obj = require_dict(value.get());
  const bool element = dict_get_field(obj, kElementKey);
  const bool selected = dict_get_field(obj, kSelectedKey);
  // One comparison covers both mistakes, as the flags are equal when both keys are present and
  // when neither is.
  if (element == selected) {
    throw_value_error(fmt::format("{} projection object must contain exactly one of 'element' or 'selected'", path));
  }
  if (element) {
    PyRef form = dict_get_str_key(obj, kElementKey);
    const std::string text = require_str(form.get());
    if (text == "id" || text == "id_only") return element_mode(GraphElementForm::IdOnly);
    if (text == "compact") return element_mode(GraphElementForm::Compact);
    if (text == "full" || text == "element") return element_mode(GraphElementForm::Full);
    throw_value_error(fmt::format("{} element projection has unsupported value '{}'", path, text));
  }
  PyRef sel_value = dict_get_str_key(obj, kSelectedKey);
  PyObject* sel = require_dict(sel_value.get());
  // Each key found adds 1, so an empty object gives 0 and one with "node" and "edge" gives 2; both
  // are refused.
  const int count = dict_get_field(sel, kNodeKey) + dict_get_field(sel, kEdgeKey) + dict_get_field(sel, kPathKey);
  if (count != 1) {
    throw_value_error(fmt::format("{} selected projection must contain exactly one of 'node', 'edge', or 'path'", path));
  }
  GraphProjectionMode m;
  m.kind = GraphProjectionMode::Kind::Selected;
  if (PyRef node = dict_get_opt_object(sel, kNodeKey)) {
    m.selection = parse_selected_node_projection(require_dict(node.get()));
  } else if (PyRef edge = dict_get_opt_object(sel, kEdgeKey)) {
    m.selection = parse_selected_edge_projection(require_dict(edge.get()));
  } else if (PyRef p = dict_get_opt_object(sel, kPathKey)) {
    m.selection = parse_selected_path_projection(require_dict(p.get()));
  } else {
    throw_value_error(fmt::format("{} selected projection requires node, edge, or path", path));
  }
  return m;
}

// Reads the two spellings of a column name. Each is checked for its type before the two are
// compared, so a wrong type is reported ahead of a double alias; with neither given the result is
// nullopt.
std::optional<std::string> parse_item_alias(PyObject* item, std::string_view path) {
  std::optional<std::string> as;
  if (PyRef v = dict_get_opt_object(item, kAsKey)) {
    if (!PyUnicode_Check(v.get())) throw_type_error(fmt::format("{} as alias must be a string", path));
    as = std::string(extract_str(v.get()));
  }
  std::optional<std::string> alias;
  if (PyRef v = dict_get_opt_object(item, kAliasKey)) {
    if (!PyUnicode_Check(v.get())) throw_type_error(fmt::format("{} alias must be a string", path));
    alias = std::string(extract_str(v.get()));
  }
  if (as && alias) throw_value_error(fmt::format("{} accepts only one of 'as' or 'alias'", path));
  return as ? as : alias;
}

std::vector<GraphOrderItem> parse_order_by_items(PyObject* dict) {
  std::vector<GraphOrderItem> items;
  PyRef list = dict_get_opt_object(dict, kOrderByKey);
  if (!list) return items;
  require_list(list.get());
  for_each_list_item(list.get(), [&](size_t i, PyObject* item) {
    require_dict(item);
    const std::string path = at("graph row order_by", i);
    PyRef expr = dict_get_opt_object(item, kExprKey);
    if (!expr) throw_value_error(fmt::format("{} requires expr", path));
    // Ascending is the default, so "asc" needs no assignment and is named below only to keep it
    // from being refused.
    OrderDirection direction = OrderDirection::Asc;
    if (PyRef d = dict_get_opt_object(item, kDirectionKey)) {
      const std::string text = require_str(d.get());
      if (text == "desc") {
        direction = OrderDirection::Desc;
      } else if (text != "asc") {
        throw_value_error(fmt::format("{} direction must be 'asc' or 'desc', got '{}'", path, text));
      }
    }
    // The direction is settled first, so a wrong direction word is reported before an error inside
    // the expression. Items keep the order of the list.
    items.push_back({parse_expr_field(expr.get(), sub(path, "expr")), direction});
  });
  return items;
}

// Without an "output" object all fields keep the defaults of GraphOutputOptions. With one, a
// missing mode still keeps its default, while the two flags below become false when they are
// missing.
GraphOutputOptions parse_output_options(PyObject* dict) {
  GraphOutputOptions out;
  PyRef value = dict_get_opt_object(dict, kOutputKey);
  if (!value) return out;
  PyObject* o = require_dict(value.get());
  if (PyRef mode = dict_get_opt_object(o, kModeKey)) {
    const std::string text = require_str(mode.get());
    if (text == "ids") {
      out.mode = GraphOutputMode::Ids;
    } else if (text == "elements") {
      out.mode = GraphOutputMode::Elements;
    } else if (text == "projected") {
      out.mode = GraphOutputMode::Projected;
    } else {
      throw_value_error(
          fmt::format("graph row output mode must be 'ids', 'elements', or 'projected', got '{}'", text));
    }
  }
  out.compact_rows = dict_get_opt_flag(o, kCompactRowsKey).value_or(false);
  out.include_vectors = dict_get_opt_flag(o, kIncludeVectorsKey).value_or(false);
  return out;
}

// A missing key gives nullopt and not a number, so each caller can put its own default in place
// with value_or. The path is used only for messages.
std::optional<uint64_t> dict_get_opt_u64(PyObject* dict, FixedKey& key, std::string_view path) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return std::nullopt;
  return request_u64(value.get(), path);
}

std::optional<uint8_t> dict_get_opt_u8(PyObject* dict, FixedKey& key, std::string_view path) {
  PyRef value = dict_get_opt_object(dict, key);
  if (!value) return std::nullopt;
  return extract_u8_not_bool(value.get(), path);
}

std::optional<int64_t> dict_get_at_epoch(PyObject* dict, std::string_view path) {
  PyRef value = dict_get_opt_object(dict, kAtEpochKey);
  if (!value) return std::nullopt;
  // Python counts bool as an int, so without this guard True would be accepted as epoch 1.
  reject_bool_for_int(value.get(), path);
  return extract_i64(value.get());
}

// Counts the containers only, meaning dicts, lists and tuples, with the root as the first:
// {"nodes": [{"alias": "a"}, {"alias": "b"}]} has 4. A container that holds itself is counted anew
// each time it is reached, so the walk ends once the cap is passed.
void check_request_node_count(PyObject* root, std::string_view path, uint64_t cap) {
  // An explicit stack, so that neither depth nor sharing can exhaust the native one: every
  // container is counted each time it is reached, which bounds the work the parse would do.
  // How a container was reached (its dict key or list index) is kept as it is and only turned
  // into text for the message.
  struct Frame {
    PyRef container;
    Py_ssize_t position = 0;  // the next dict position or list/tuple index
    PyRef key;                // the dict key it was reached by, or null for a list index
    Py_ssize_t index = 0;
  };
  // Gives " where" for a dict key and "[2]" for a list index. A key that is no str or has no UTF-8
  // form becomes " ?", and its error is cleared so that it cannot take the place of the message
  // being built.
  auto step_text = [](const PyRef& key, Py_ssize_t index) {
    if (!key) return fmt::format("[{}]", index);
    if (!PyUnicode_Check(key.get())) return std::string(" ?");
    PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(key.get()));
    if (!utf8) {
      PyErr_Clear();
      return std::string(" ?");
    }
    return " " + std::string(PyBytes_AsString(utf8.get()));
  };
  std::vector<Frame> stack;
  uint64_t count = 1;
  stack.push_back({PyRef::borrow(root), 0, PyRef(), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    PyObject* c = top.container.get();
    PyObject* child = nullptr;
    PyRef key;
    Py_ssize_t index = 0;
    if (PyDict_Check(c)) {
      PyObject* k = nullptr;
      // The position is stored in the frame and moved on by the call, so the walk goes on with the
      // next entry after the whole subtree of a child is done.
      if (!PyDict_Next(c, &top.position, &k, &child)) {
        stack.pop_back();
        continue;
      }
      key = PyRef::borrow(k);
    } else {
      const bool list = PyList_Check(c);
      const Py_ssize_t size = list ? PyList_Size(c) : PyTuple_Size(c);
      if (top.position >= size) {
        stack.pop_back();
        continue;
      }
      index = top.position++;
      child = list ? PyList_GetItem(c, index) : PyTuple_GetItem(c, index);
    }
    if (!PyDict_Check(child) && !PyList_Check(child) && !PyTuple_Check(child)) continue;
    // Adding a frame may move the stack's storage, so the reference to the top frame must not be
    // used after this line.
    stack.push_back({PyRef::borrow(child), 0, std::move(key), index});
    if (++count > cap) {
      std::string full(path);
      // The frames on the stack are exactly the way down to the container that passed the cap. The
      // root at index 0 has no step of its own, so a result reads like "graph row nodes[3]
      // filter".
      for (size_t i = 1; i < stack.size(); ++i) full += step_text(stack[i].key, stack[i].index);
      throw_value_error(fmt::format("{} exceeds the maximum of {} request nodes", full, cap));
    }
  }
}

GraphRowQuery parse_graph_row_fields(PyObject* dict) {
  // Has to come before any parsing, since it bounds the work that the recursive parsers can be
  // made to do, also for a small dict that refers to the same container many times.
  check_request_node_count(dict, "graph row", kMaxGraphRowRequestNodes);
  GraphRowQuery q;
  if (PyRef options = dict_get_opt_object(dict, kOptionsKey)) {
    PyObject* o = require_dict(options.get());
    GraphRowOptions& opt = q.options;
    // Each option falls back to the value the struct already has, so the defaults are kept in
    // GraphRowOptions alone and a request changes only what it names.
    opt.allow_full_scan = dict_get_opt_flag(o, kAllowFullScanKey).value_or(opt.allow_full_scan);
    opt.max_intermediate_bindings = dict_get_opt_u64(o, kMaxIntermediateKey, "max_intermediate_bindings").value_or(opt.max_intermediate_bindings);
    opt.max_frontier = dict_get_opt_u64(o, kMaxFrontierKey, "max_frontier").value_or(opt.max_frontier);
    opt.max_path_hops = dict_get_opt_u8(o, kMaxPathHopsKey, "max_path_hops").value_or(opt.max_path_hops);
    opt.max_paths_per_start = dict_get_opt_u64(o, kMaxPathsPerStartKey, "max_paths_per_start").value_or(opt.max_paths_per_start);
    opt.max_page_limit = dict_get_opt_u64(o, kMaxPageLimitKey, "max_page_limit").value_or(opt.max_page_limit);
    opt.max_order_materialization = dict_get_opt_u64(o, kMaxOrderKey, "max_order_materialization").value_or(opt.max_order_materialization);
    opt.max_cursor_bytes = dict_get_opt_u64(o, kMaxCursorBytesKey, "max_cursor_bytes").value_or(opt.max_cursor_bytes);
    opt.max_query_bytes = dict_get_opt_u64(o, kMaxQueryBytesKey, "max_query_bytes").value_or(opt.max_query_bytes);
    opt.include_plan = dict_get_opt_flag(o, kIncludePlanKey).value_or(opt.include_plan);
    opt.profile = dict_get_opt_flag(o, kProfileKey).value_or(opt.profile);
  }
  q.page.skip = dict_get_opt_u64(dict, kSkipKey, "graph row skip").value_or(0);
  // The default page limit is computed from the options, so those have to be read before this
  // line.
  q.page.limit = dict_get_opt_u64(dict, kLimitKey, "graph row limit").value_or(default_graph_row_page_limit(q.options));
  q.page.cursor = dict_get_opt_str(dict, kCursorKey);
  if (PyRef nodes = dict_get_opt_object(dict, kNodesKey)) {
    require_list(nodes.get());
    for_each_list_item(nodes.get(), [&](size_t i, PyObject* item) {
      require_dict(item);
      q.nodes.push_back(parse_node_pattern(item, at("graph row nodes", i)));
    });
  }
  if (PyRef pieces = dict_get_opt_object(dict, kPiecesKey)) {
    require_list(pieces.get());
    for_each_list_item(pieces.get(), [&](size_t i, PyObject* item) {
      require_dict(item);
      q.pieces.push_back(parse_pattern_piece(item, at("graph row pieces", i)));
    });
  }
  // Tested after the nodes and pieces, so errors in them are raised first. The limit covers the
  // computed default as well as a given value.
  if (q.page.limit == 0) throw_value_error("graph row limit must be > 0");
  if (PyRef where = dict_get_opt_object(dict, kWhereKey)) q.where_ = parse_expr_field(where.get(), "graph row where");
  // Without "return" the items stay unset, which is different from an empty list: that one sets an
  // empty vector.
  if (PyRef ret = dict_get_opt_object(dict, kReturnKey)) {
    require_list(ret.get());
    std::vector<GraphProjectItem> items;
    for_each_list_item(ret.get(), [&](size_t i, PyObject* item) {
      require_dict(item);
      const std::string path = at("graph row return", i);
      PyRef expr = dict_get_opt_object(item, kExprKey);
      if (!expr) throw_value_error(fmt::format("{} requires expr", path));
      // The alias is read first, then the expression, then the projection, and the first of them
      // to fail gives the error for the item.
      std::optional<std::string> alias = parse_item_alias(item, path);
      GraphRowExpr e = parse_expr_field(expr.get(), sub(path, "expr"));
      items.push_back({std::move(e), std::move(alias), parse_item_projection(item, path)});
    });
    q.return_items = std::move(items);
  }
  q.order_by = parse_order_by_items(dict);
  q.at_epoch = dict_get_at_epoch(dict, "graph row at_epoch");
  q.params = convert_graph_row_params(dict);
  q.output = parse_output_options(dict);
  return q;
}

GraphRowQuery parse_graph_row_request(PyObject* request) {
  // The field parser works on a borrowed dict, so the reference is held here until the query is
  // complete.
  PyRef dict = request_dict(request, "graph row");
  return parse_graph_row_fields(dict.get());
}

}  // namespace quarvelle::py
