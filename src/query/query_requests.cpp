/*
 * Builds one-line text for filter trees and node key queries by appending piece by piece to a
 * string that the caller owns. The two filter functions dispatch on the kind of the root: And, Or
 * and Not recurse into the same function for their children, while the predicates common to nodes
 * and edges go to one shared visitor, so both sides spell them identically. Text goes out strictly
 * left to right, so the order of the append calls is the format. The functions that return a
 * string start from an empty one and call their appending twin.
 */
#include "query/query_requests.h"

#include <fmt/format.h>

#include "core/overloaded.h"
#include "core/text_form.h"

namespace quarvelle {

namespace {

// Writes a record one field at a time: "Name { a: 1, b: 2 }". Every record here has a field.
class RecordText {
 public:
  // Writes the opening at once, so the object must be created exactly where its text belongs.
  RecordText(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // Returns the output string so that the caller can append the value right after the colon. That
  // value must be finished before the next call, which starts with the separator: after "a: 1",
  // field("b") adds ", b: ".
  std::string& field(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }
  // No destructor does this, so each user calls it after the last value; without it the closing
  // brace is missing.
  void close() { out_ += " }"; }

 private:
  // Refers to the caller's string, so text appended directly to that string between two fields
  // lands inside the record.
  std::string& out_;
  bool first_ = true;
};

// `append` runs only for a present value and writes just the inner text: 5 becomes "Some(5)", an
// absent value "None".
template <typename T, typename Append>
void append_optional(std::string& out, const std::optional<T>& value, Append append) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append(out, *value);
  out += ')';
}

void append_i64(std::string& out, int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void append_bound(std::string& out, const std::optional<FilterBound>& bound) {
  append_optional(out, bound, [](std::string& o, const FilterBound& b) { append_range_bound(o, b); });
}

void append_ms(std::string& out, const std::optional<int64_t>& ms) {
  append_optional(out, ms, append_i64);
}

// Both ends are written even when absent, so an open end stays visible: no lower end and an upper
// end of 9 under ValidToRange gives "ValidToRange { lower_ms: None, upper_ms: Some(9) }".
void append_ms_window(std::string& out, std::string_view name, const std::optional<int64_t>& lower,
                      const std::optional<int64_t>& upper) {
  RecordText r(out, name);
  append_ms(r.field("lower_ms"), lower);
  append_ms(r.field("upper_ms"), upper);
  r.close();
}

// The leaves node and edge filters share, written alike on both sides.
struct SharedLeafText {
  std::string& out;
  void operator()(const FilterPropertyEquals& f) const {
    RecordText r(out, "PropertyEquals");
    append_quoted(r.field("key"), f.key);
    fmt_prop_value_debug(f.value, r.field("value"));
    r.close();
  }
  void operator()(const FilterPropertyIn& f) const {
    RecordText r(out, "PropertyIn");
    append_quoted(r.field("key"), f.key);
    // The bracket follows "values: " directly, and the elements are then appended to the same
    // string. An empty list gives "values: []".
    r.field("values") += '[';
    for (size_t i = 0; i < f.values.size(); ++i) {
      if (i) out += ", ";
      fmt_prop_value_debug(f.values[i], out);
    }
    out += ']';
    r.close();
  }
  void operator()(const FilterPropertyRange& f) const {
    RecordText r(out, "PropertyRange");
    append_quoted(r.field("key"), f.key);
    append_bound(r.field("lower"), f.lower);
    append_bound(r.field("upper"), f.upper);
    r.close();
  }
  void operator()(const FilterPropertyExists& f) const {
    RecordText r(out, "PropertyExists");
    append_quoted(r.field("key"), f.key);
    r.close();
  }
  void operator()(const FilterPropertyMissing& f) const {
    RecordText r(out, "PropertyMissing");
    append_quoted(r.field("key"), f.key);
    r.close();
  }
  void operator()(const FilterUpdatedAtRange& f) const {
    append_ms_window(out, "UpdatedAtRange", f.lower_ms, f.upper_ms);
  }
};

// Children keep their request order and repeats, so the same children in another order give a
// different text. No children gives "And([])" or "Or([])".
template <typename Filter, typename AppendChild>
void append_children(std::string& out, std::string_view name, const std::vector<Filter>& children,
                     AppendChild append_child) {
  out += name;
  out += "([";
  for (size_t i = 0; i < children.size(); ++i) {
    if (i) out += ", ";
    append_child(out, children[i]);
  }
  out += "])";
}

template <typename Filter, typename AppendChild>
void append_negation(std::string& out, const Filter& child, AppendChild append_child) {
  out += "Not(";
  append_child(out, child);
  out += ')';
}

}  // namespace

// The function passes itself down as the child writer, which is how nesting of any shape is
// handled.
void append_node_filter_text(std::string& out, const NodeFilter& filter) {
  std::visit(Overloaded{
                 [&](const NodeFilter::And& f) {
                   append_children(out, "And", f.children, append_node_filter_text);
                 },
                 [&](const NodeFilter::Or& f) {
                   append_children(out, "Or", f.children, append_node_filter_text);
                 },
                 [&](const NodeFilter::Not& f) {
                   append_negation(out, f.child(), append_node_filter_text);
                 },
                 [&](const auto& leaf) { SharedLeafText{out}(leaf); },
             },
             filter.node());
}

std::string node_filter_text(const NodeFilter& filter) {
  std::string out;
  append_node_filter_text(out, filter);
  return out;
}

// Handles the weight and validity leaves itself, as only edges have them; UpdatedAtRange still
// reaches the shared visitor through the generic overload.
void append_edge_filter_text(std::string& out, const EdgeFilter& filter) {
  const auto append_weight = [](std::string& o, const std::optional<float>& w) {
    append_optional(o, w, [](std::string& oo, float v) { append_f32(oo, v); });
  };
  std::visit(Overloaded{
                 [&](const EdgeFilter::WeightRange& f) {
                   RecordText r(out, "WeightRange");
                   append_weight(r.field("lower"), f.lower);
                   append_weight(r.field("upper"), f.upper);
                   r.close();
                 },
                 [&](const EdgeFilter::ValidAt& f) {
                   RecordText r(out, "ValidAt");
                   append_i64(r.field("epoch_ms"), f.epoch_ms);
                   r.close();
                 },
                 [&](const EdgeFilter::ValidFromRange& f) {
                   append_ms_window(out, "ValidFromRange", f.lower_ms, f.upper_ms);
                 },
                 [&](const EdgeFilter::ValidToRange& f) {
                   append_ms_window(out, "ValidToRange", f.lower_ms, f.upper_ms);
                 },
                 [&](const EdgeFilter::And& f) {
                   append_children(out, "And", f.children, append_edge_filter_text);
                 },
                 [&](const EdgeFilter::Or& f) {
                   append_children(out, "Or", f.children, append_edge_filter_text);
                 },
                 [&](const EdgeFilter::Not& f) {
                   append_negation(out, f.child(), append_edge_filter_text);
                 },
                 [&](const auto& leaf) { SharedLeafText{out}(leaf); },
             },
             filter.node());
}

std::string edge_filter_text(const EdgeFilter& filter) {
  std::string out;
  append_edge_filter_text(out, filter);
  return out;
}

void append_node_key_query_text(std::string& out, const NodeKeyQuery& query) {
  RecordText r(out, "NodeKeyQuery");
  append_quoted(r.field("label"), query.label);
  append_quoted(r.field("key"), query.key);
  r.close();
}

std::string node_key_query_text(const NodeKeyQuery& query) {
  std::string out;
  append_node_key_query_text(out, query);
  return out;
}

}  // namespace quarvelle
