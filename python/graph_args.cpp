/*
 * Converts arguments the graph-read methods have in common, and refuses unknown words and fields
 * instead of ignoring them. The direction and mode words are matched exactly, in lower case.
 */
#include "graph_args.h"

#include <fmt/format.h>

#include "result_dict.h"
#include "write_inputs.h"

namespace quarvelle::py {

Direction parse_direction(std::string_view text) {
  if (text == "outgoing") return Direction::Outgoing;
  if (text == "incoming") return Direction::Incoming;
  if (text == "both") return Direction::Both;
  throw_value_error(fmt::format(
      "Invalid direction '{}'. Must be 'outgoing', 'incoming', or 'both'.", text));
}

std::optional<std::vector<std::string>> extract_edge_label_names(PyObject* value) {
  // A str is itself a sequence, so without this test "KNOWS" would be read as five labels of one
  // letter each.
  if (PyUnicode_Check(value)) throw_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(value)) throw_downcast_error(value, kSequenceKind);
  Py_ssize_t size = PySequence_Size(value);
  if (size < 0) throw_pending();
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // The item is a new reference, released at the end of each round. If the sequence has become
    // shorter since its size was read, the failed access raises here.
    PyRef item = check_new(PySequence_GetItem(value, i));
    names.emplace_back(extract_str(item.get()));
  }
  return names;
}

NodeLabelFilter parse_node_label_filter(PyObject* value, const char* path) {
  if (!PyDict_Check(value)) throw_type_error(fmt::format("{} must be a dict", path));
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t at = 0;
  while (PyDict_Next(value, &at, &key, &item)) {
    // A key that is not a str gets an empty name, so it is refused like an unknown field, with its
    // str() text in the message.
    const std::string_view name = PyUnicode_Check(key) ? extract_str(key) : std::string_view();
    if (name != "labels" && name != "mode") {
      PyRef text = check_new(PyObject_Str(key));
      throw_value_error(fmt::format("{} does not accept field '{}'", path, extract_str(text.get())));
    }
  }
  NodeLabelFilter filter;
  filter.labels = extract_required_labels(dict_get_str_key(value, "labels").get(), path, "labels");
  filter.mode = LabelFilterMode::All;
  PyRef mode = dict_get_str_key(value, "mode");
  // The filter already stands at All, so a missing mode, None and "all" need no assignment; only
  // "any" changes it.
  if (mode && mode.get() != Py_None) {
    const std::string_view text = extract_str(mode.get());
    if (text == "any") {
      filter.mode = LabelFilterMode::Any;
    } else if (text != "all") {
      throw_value_error(fmt::format("{} mode must be 'any' or 'all', got '{}'", path, text));
    }
  }
  return filter;
}

std::optional<NodeLabelFilter> optional_node_label_filter(PyObject* value, const char* path) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return parse_node_label_filter(value, path);
}

}  // namespace quarvelle::py
