/*
 * Turns Python dicts and packed bytes into the typed inputs of an engine write. The node and edge
 * list parsers look up the fields of a dict in a fixed order, convert them through small helpers
 * and throw at the first bad value, so a caller gets a complete vector or an error. Binary reads
 * share one bounds check and advance the reader's offset, so they must be made in the order of the
 * record's fields. JSON property text goes to a caller-supplied reader first, then to nlohmann,
 * whose tree is converted recursively. The error builders return their exceptions instead of
 * throwing them.
 */
#include "write_inputs.h"

#include <bit>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

#include "json_props_reader.h"
#include "prop_convert.h"
#include "result_dict.h"

namespace quarvelle::py {
namespace {

// An absent key (null) and an explicit None both mean no properties.
PropertyMap optional_props(PyObject* value) {
  if (value == nullptr || value == Py_None) return PropertyMap();
  if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
  return py_dict_to_props(value);
}

float f32_of(PyObject* value) { return static_cast<float>(extract_f64(value)); }

// A non-str sequence, as owned items. A str is a sequence too, but never a vector.
std::vector<PyRef> sequence_items(PyObject* value, const char* field) {
  if (PyUnicode_Check(value)) {
    throw_type_error(fmt::format("Node input {} must be a sequence, not str", field));
  }
  // PySequence_Check only looks for item access on the type, so asking for the size can still fail
  // and is checked separately.
  if (!PySequence_Check(value)) throw_downcast_error(value, kSequenceKind);
  Py_ssize_t size = PySequence_Size(value);
  if (size < 0) throw_pending();
  std::vector<PyRef> items;
  items.reserve(static_cast<size_t>(size));
  // Owned references keep the items alive if the sequence changes during conversion. The size was
  // read once, so a sequence that has shrunk since then fails here.
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(check_new(PySequence_GetItem(value, i)));
  return items;
}

DenseVector dense_vector_of(PyObject* value) {
  DenseVector vector;
  for (const PyRef& item : sequence_items(value, "dense_vector")) vector.push_back(f32_of(item.get()));
  return vector;
}

// Pairs keep their given order, and repeated indices are neither merged nor refused here. [(7,
// 0.5), (2, 1.0)] becomes index 7 with weight 0.5, then index 2 with weight 1.0.
SparseVector sparse_vector_of(PyObject* value) {
  SparseVector vector;
  for (const PyRef& item : sequence_items(value, "sparse_vector")) {
    // A two-element list is refused; the pair has to be a tuple.
    if (!PyTuple_Check(item.get())) throw_downcast_error(item.get(), kTupleKind);
    Py_ssize_t size = PyTuple_Size(item.get());
    if (size != 2) {
      throw_value_error(
          fmt::format("expected tuple of length {}, but got tuple of length {}", 2, size));
    }
    // PyTuple_GetItem returns a borrowed pointer, which stays valid because `item` holds the
    // tuple.
    uint32_t index = extract_u32(PyTuple_GetItem(item.get(), 0));
    float weight = f32_of(PyTuple_GetItem(item.get(), 1));
    vector.emplace_back(index, weight);
  }
  return vector;
}

// Zero is a real time; only an absent or None value gives nullopt.
std::optional<int64_t> optional_time(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return extract_i64(value);
}

// `missing` is reported only when the key is absent. A None value counts as present and goes on to
// extract_u64.
uint64_t required_id(PyObject* dict, FixedKey& key, const char* missing) {
  PyRef value = dict_get_str_key(dict, key);
  if (!value) throw_value_error(missing);
  return extract_u64(value.get());
}

// Copies the text, so the result does not depend on the Python object staying alive.
std::string required_str(PyObject* value) { return std::string(extract_str(value)); }

FixedKey kLabelsKey("labels");
FixedKey kKeyKey("key");
FixedKey kPropsKey("props");
FixedKey kWeightKey("weight");
FixedKey kDenseVectorKey("dense_vector");
FixedKey kSparseVectorKey("sparse_vector");
FixedKey kFromIdKey("from_id");
FixedKey kToIdKey("to_id");
FixedKey kLabelKey("label");
FixedKey kValidFromKey("valid_from");
FixedKey kValidToKey("valid_to");

}  // namespace

std::vector<std::string> extract_required_labels(PyObject* value, const char* context, const char* field) {
  if (value == nullptr || value == Py_None) {
    throw_value_error(fmt::format("{} requires {}", context, field));
  }
  // This has to come before the sequence check, which a str passes: "Person" would otherwise
  // become six one-letter labels.
  if (PyUnicode_Check(value)) {
    throw_type_error(fmt::format("{} {} must be a sequence of str, not str", context, field));
  }
  // Declared to return a vector so that the branches below can write `return refuse()`, although
  // it throws.
  auto refuse = [&]() -> std::vector<std::string> {
    throw_type_error(fmt::format("{} {} must be a sequence of str", context, field));
  };
  if (!PySequence_Check(value)) return refuse();
  Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    // Unlike sequence_items, which passes the sequence's own exception on, this drops it so that
    // every malformed label list gets the same message.
    PyErr_Clear();
    return refuse();
  }
  std::vector<std::string> labels;
  labels.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    // A failed fetch leaves a Python exception set, while a non-str item does not; clearing is
    // harmless in the second case.
    if (!item || !PyUnicode_Check(item.get())) {
      PyErr_Clear();
      return refuse();
    }
    labels.emplace_back(extract_str(item.get()));
  }
  // An empty sequence reaches this point and returns an empty vector without an error.
  return labels;
}


// A large batch takes a while to convert, and nothing is handed to the engine before the whole
// list is converted: a signal whose handler raises (Ctrl-C) refuses the batch whole.
namespace {
void check_signals_now_and_then(Py_ssize_t i) {
  // Runs at i = 4095, 8191 and so on, so a list shorter than 4096 items is converted without a
  // check.
  if (i % 4096 == 4095 && PyErr_CheckSignals() < 0) throw_pending();
}
}  // namespace

// `list` must already be known to be a Python list: PyList_Size returns -1 for anything else,
// which the cast to size_t would turn into a huge reservation.
std::vector<NodeInput> parse_node_inputs(PyObject* list) {
  std::vector<NodeInput> inputs;
  // The reservation is only a hint. `input` is taken afresh in each round, so a reallocation
  // caused by a growing list leaves no stale reference in use.
  inputs.reserve(static_cast<size_t>(PyList_Size(list)));
  // The size is read again at each step, because converting an item can run Python code that
  // changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    check_signals_now_and_then(i);
    // The list only lends its item; holding a reference keeps the dict alive even if the list
    // drops it midway.
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(item.get())) throw_downcast_error(item.get(), kDictKind);
    PyObject* dict = item.get();
    // Filled in place; a failure discards the whole list.
    NodeInput& input = inputs.emplace_back();
    input.weight = 1.0f;
    // The temporary reference returned by the lookup lives until the end of the full statement, so
    // the raw pointer is valid throughout the call.
    input.labels =
        extract_required_labels(dict_get_str_key(dict, kLabelsKey).get(), "Node input", "labels");
    PyRef key = dict_get_str_key(dict, kKeyKey);
    if (!key) throw_value_error("Node input missing 'key'");
    input.key = required_str(key.get());
    input.props = optional_props(dict_get_str_key(dict, kPropsKey).get());
    // Only an absent weight keeps the 1.0 set above; None is not treated as absent here, unlike
    // for props.
    if (PyRef weight = dict_get_str_key(dict, kWeightKey)) input.weight = f32_of(weight.get());
    if (PyRef dense = dict_get_str_key(dict, kDenseVectorKey)) {
      input.dense_vector = dense_vector_of(dense.get());
    }
    if (PyRef sparse = dict_get_str_key(dict, kSparseVectorKey)) {
      input.sparse_vector = sparse_vector_of(sparse.get());
    }
  }
  return inputs;
}

// Works as parse_node_inputs does, with the same requirement on `list`. The two validity times are
// converted independently, and their order is not compared here.
std::vector<EdgeInput> parse_edge_inputs(PyObject* list) {
  std::vector<EdgeInput> inputs;
  inputs.reserve(static_cast<size_t>(PyList_Size(list)));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    check_signals_now_and_then(i);
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(item.get())) throw_downcast_error(item.get(), kDictKind);
    PyObject* dict = item.get();
    // Filled in place; a failure discards the whole list.
    EdgeInput& input = inputs.emplace_back();
    input.weight = 1.0f;
    input.from_id = required_id(dict, kFromIdKey, "Edge input missing 'from_id'");
    input.to_id = required_id(dict, kToIdKey, "Edge input missing 'to_id'");
    PyRef label = dict_get_str_key(dict, kLabelKey);
    if (!label) throw_value_error("Edge input missing 'label'");
    input.label = required_str(label.get());
    input.props = optional_props(dict_get_str_key(dict, kPropsKey).get());
    if (PyRef weight = dict_get_str_key(dict, kWeightKey)) input.weight = f32_of(weight.get());
    input.valid_from = optional_time(dict_get_str_key(dict, kValidFromKey).get());
    input.valid_to = optional_time(dict_get_str_key(dict, kValidToKey).get());
  }
  return inputs;
}

PyError missing_edge_id_error() { return PyError::new_error(PyExc_ValueError, "Missing 'edge_id'"); }
PyError missing_valid_to_error() {
  return PyError::new_error(PyExc_ValueError, "Missing 'valid_to'");
}

void check_binary_remaining(const BinaryBatchReader& reader, size_t n) {
  // The guard keeps the unsigned subtraction from wrapping when the offset lies past the end.
  // Comparing `n` with what is left also avoids computing offset + n, which could overflow. With
  // 10 bytes, offset 8 and n = 4, `left` is 2 and the read is refused.
  size_t left = reader.offset < reader.bytes.size() ? reader.bytes.size() - reader.offset : 0;
  if (n > left) {
    throw_value_error(fmt::format("Binary buffer truncated at offset {} (need {} bytes, have {})",
                                  reader.offset, n, left));
  }
}

// The check throws before the offset moves. The returned span points into the reader's buffer, so
// it must not outlive that buffer.
std::span<const uint8_t> read_binary_bytes(BinaryBatchReader& reader, size_t n) {
  check_binary_remaining(reader, n);
  auto out = reader.bytes.subspan(reader.offset, n);
  reader.offset += n;
  return out;
}

namespace {
template <typename T>
T read_le(BinaryBatchReader& reader) {
  auto bytes = read_binary_bytes(reader, sizeof(T));
  T value;
  // Copied instead of cast, because a record's field can start at any offset and need not be
  // aligned for T.
  std::memcpy(&value, bytes.data(), sizeof(T));
  // The buffer is little-endian: bytes 34 12 read as 0x1234 on either kind of host.
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}
}  // namespace

uint16_t read_binary_u16(BinaryBatchReader& reader) { return read_le<uint16_t>(reader); }
uint32_t read_binary_u32(BinaryBatchReader& reader) { return read_le<uint32_t>(reader); }
float read_binary_f32(BinaryBatchReader& reader) {
  // The value is read as an integer because std::byteswap takes only integers, then its bits are
  // reinterpreted. Bytes 00 00 80 3f give 0x3f800000, which is 1.0f.
  return std::bit_cast<float>(read_le<uint32_t>(reader));
}

// ---------------------------------------------------------------------------------------------
// JSON property text

namespace {

// Not derived from nlohmann's exception type, so a handler for that type alone does not catch it;
// std::exception covers both.
class JsonNestingError : public std::runtime_error {
 public:
  JsonNestingError()
      : std::runtime_error(fmt::format("nesting exceeds {} levels", kMaxPropsJsonDepth)) {}
};

}  // namespace

nlohmann::json parse_props_json(std::span<const uint8_t> text) {
  // The callback sees each array and object as it opens, at the depth of its parent (the
  // outermost at 0), so the text is refused before anything deeper is built.
  auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // The outermost container opens at depth 0, so 127 nested ones open at depths 0 to 126 and
    // pass. The 128th opens at depth 127 and is refused.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxPropsJsonDepth) {
      throw JsonNestingError();
    }
    // Returning false would make the parser discard the value, so true keeps everything that is
    // not refused.
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), limit_depth);
}

PropValue json_to_prop_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: return PropValue::null();
    case Type::boolean: return PropValue::boolean(value.get<bool>());
    // The parser gives non-negative integers this type. 9223372036854775807 stays an integer;
    // 9223372036854775808 becomes a double, and values from there up can lose their low digits.
    case Type::number_unsigned: {
      uint64_t number = value.get<uint64_t>();
      if (number <= static_cast<uint64_t>(INT64_MAX)) {
        return PropValue::integer(static_cast<int64_t>(number));
      }
      return PropValue::floating(static_cast<double>(number));
    }
    // Negative integers arrive here and stay integers. One below the signed 64-bit range has
    // already become number_float in the parser.
    case Type::number_integer: return PropValue::integer(value.get<int64_t>());
    case Type::number_float: return PropValue::floating(value.get<double>());
    case Type::string: return PropValue::string(value.get<std::string>());
    case Type::binary: {
      const auto& bytes = value.get_binary();
      return PropValue::bytes(PropBytes(bytes.begin(), bytes.end()));
    }
    case Type::array: {
      PropArray items;
      items.reserve(value.size());
      for (const nlohmann::json& item : value) items.push_back(json_to_prop_value(item));
      return PropValue::array(std::move(items));
    }
    case Type::object: {
      // Object members are held in key-byte order, so the map is built by appending.
      PropertyMap map;
      map.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        map.insert_or_assign(key, json_to_prop_value(member));
      }
      return PropValue::map(std::move(map));
    }
  }
  return PropValue::null();
}

// Consumes `object`, freeing source members along the way so that the full JSON tree and the full
// property map are not both in memory at the end. get_ref throws if the value is not an object.
PropertyMap json_object_to_props(nlohmann::json&& object) {
  PropertyMap map;
  auto& members = object.get_ref<nlohmann::json::object_t&>();
  map.reserve(members.size());
  for (auto& [key, member] : members) {
    map.insert_or_assign(key, json_to_prop_value(member));
    member = nullptr;  // release the member's tree as soon as it is converted
  }
  // Frees the remaining keys and nulls; `members` refers into that storage and must not be used
  // after this.
  object = nullptr;
  return map;
}

// The text need not hold an object: `5` gives the integer 5. Only an object takes the path that
// releases memory as it converts.
PropValue reference_json_to_prop_value(std::span<const uint8_t> text) {
  nlohmann::json parsed = parse_props_json(text);
  if (parsed.is_object()) return PropValue::map(json_object_to_props(std::move(parsed)));
  return json_to_prop_value(parsed);
}

PropValue json_text_to_prop_value(JsonPropsReader& reader, std::span<const uint8_t> text) {
  // An empty result means the reader did not take the text, not that the text is wrong; the
  // fallback parses it again from the start.
  if (std::optional<PropValue> value = reader.read(text)) return std::move(*value);
  return reference_json_to_prop_value(text);
}

namespace {

// The reader's message without its bracketed error id ("[json.exception.parse_error.101] ").
// The message quotes the bytes last read, which need not be UTF-8: those bytes are written as
// \xNN so that the message can become a Python str.
std::string json_error_description(const std::exception& error) {
  std::string_view text = error.what();
  // A message without a bracketed id, such as that of JsonNestingError, is kept whole.
  if (text.starts_with('[')) {
    size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Scalar scalar = utf8_decode_at(text, i);
    if (scalar.valid) {
      out.append(text.substr(i, scalar.width));
    } else {
      for (size_t j = 0; j < scalar.width; ++j) {
        // The cast keeps a byte such as 0xff from being formatted as a negative char; it comes out
        // as the four characters \xff.
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<uint8_t>(text[i + j]));
      }
    }
    i += scalar.width;
  }
  return out;
}

}  // namespace

// The depth error for an edge, for example, reads "Invalid JSON in edge props: nesting exceeds 127
// levels".
std::string invalid_props_json_text(const std::exception& error, bool node) {
  return fmt::format("Invalid JSON in {} props: {}", node ? "node" : "edge",
                     json_error_description(error));
}

PyError invalid_edge_props_json_error(const std::exception& error) {
  return PyError::new_error(PyExc_ValueError, invalid_props_json_text(error, false));
}

PyError invalid_node_props_json_error(const std::exception& error) {
  return PyError::new_error(PyExc_ValueError, invalid_props_json_text(error, true));
}

// ---------------------------------------------------------------------------------------------
// UTF-8 text of binary records

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                       error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string invalid_utf8_text(std::string_view what, const Utf8Error& error) {
  return fmt::format("Invalid UTF-8 in {}: {}", what, utf8_error_text(error));
}

// On success the view covers the caller's bytes without copying them, so they must outlive it.
// Empty input is valid and gives an empty view.
std::expected<std::string_view, Utf8Error> decode_utf8(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Keys and labels are mostly ASCII, which is valid as it stands.
  size_t ascii = 0;
  while (ascii < bytes.size() && bytes[ascii] < 0x80) ++ascii;
  // Starts after the ASCII prefix, which is a whole number of characters, so `i` sits on a
  // character boundary at each step.
  for (size_t i = ascii; i < text.size();) {
    const Utf8Scalar scalar = utf8_decode_at(text, i);
    if (!scalar.valid) {
      Utf8Error error{i, std::nullopt};
      // The length is left unset for a sequence cut off by the end of input. Bytes 61 c3 stop at
      // index 1 and read "incomplete utf-8 byte sequence from index 1".
      if (!scalar.truncated) error.error_len = scalar.width;
      return std::unexpected(error);
    }
    i += scalar.width;
  }
  return text;
}

PyError invalid_node_key_utf8_error(const Utf8Error& error) {
  return PyError::new_error(PyExc_ValueError, invalid_utf8_text("node key", error));
}

PyError invalid_node_label_utf8_error(const Utf8Error& error) {
  return PyError::new_error(PyExc_ValueError, invalid_utf8_text("node label", error));
}

}  // namespace quarvelle::py
