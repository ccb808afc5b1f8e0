#include "write_inputs.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "prop_convert.h"

namespace quarvelle::py {
namespace {

// Looks up one exact key: real entries only, no __missing__. Borrowed result; null when absent.
PyObject* lookup(PyObject* dict, const char* key) {
  PyRef key_obj = to_py_str(key);
  PyObject* value = PyDict_GetItemWithError(dict, key_obj.get());
  if (value == nullptr && PyErr_Occurred()) throw_pending();
  return value;
}

// The required label list of a request: any sequence of str except a str itself.
std::vector<std::string> required_labels(PyObject* value, const char* context, const char* field) {
  if (value == nullptr || value == Py_None) {
    throw_value_error(fmt::format("{} requires {}", context, field));
  }
  if (PyUnicode_Check(value)) {
    throw_type_error(fmt::format("{} {} must be a sequence of str, not str", context, field));
  }
  auto refuse = [&]() -> std::vector<std::string> {
    throw_type_error(fmt::format("{} {} must be a sequence of str", context, field));
  };
  if (!PySequence_Check(value)) return refuse();
  Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    PyErr_Clear();
    return refuse();
  }
  std::vector<std::string> labels;
  labels.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item || !PyUnicode_Check(item.get())) {
      PyErr_Clear();
      return refuse();
    }
    labels.emplace_back(extract_str(item.get()));
  }
  return labels;
}

PropertyMap optional_props(PyObject* value) {
  if (value == nullptr || value == Py_None) return PropertyMap();
  if (!PyDict_Check(value)) throw_downcast_error(value, kDictKind);
  return py_dict_to_props(value);
}

float f32_of(PyObject* value) { return static_cast<float>(extract_f64(value)); }

// A non-str sequence, as a list of borrowed-then-owned items.
std::vector<PyRef> sequence_items(PyObject* value) {
  if (PyUnicode_Check(value)) throw_type_error(fmt::format("'{}' object is a str, not a list of numbers", type_qualname(Py_TYPE(value))));
  if (!PySequence_Check(value)) throw_downcast_error(value, kSequenceKind);
  Py_ssize_t size = PySequence_Size(value);
  if (size < 0) throw_pending();
  std::vector<PyRef> items;
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(check_new(PySequence_GetItem(value, i)));
  return items;
}

DenseVector dense_vector_of(PyObject* value) {
  DenseVector vector;
  for (const PyRef& item : sequence_items(value)) vector.push_back(f32_of(item.get()));
  return vector;
}

SparseVector sparse_vector_of(PyObject* value) {
  SparseVector vector;
  for (const PyRef& item : sequence_items(value)) {
    if (!PyTuple_Check(item.get())) throw_downcast_error(item.get(), kTupleKind);
    Py_ssize_t size = PyTuple_Size(item.get());
    if (size != 2) {
      throw_value_error(
          fmt::format("expected tuple of length {}, but got tuple of length {}", 2, size));
    }
    uint32_t index = extract_u32(PyTuple_GetItem(item.get(), 0));
    float weight = f32_of(PyTuple_GetItem(item.get(), 1));
    vector.emplace_back(index, weight);
  }
  return vector;
}

std::optional<int64_t> optional_time(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return extract_i64(value);
}

uint64_t required_id(PyObject* dict, const char* key, const char* missing) {
  PyObject* value = lookup(dict, key);
  if (value == nullptr) throw_value_error(missing);
  return extract_u64(value);
}

std::string required_str(PyObject* value) { return std::string(extract_str(value)); }

}  // namespace

std::vector<NodeInput> parse_node_inputs(PyObject* list) {
  std::vector<NodeInput> inputs;
  inputs.reserve(static_cast<size_t>(PyList_Size(list)));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(item.get())) throw_downcast_error(item.get(), kDictKind);
    PyObject* dict = item.get();
    NodeInput input;
    input.labels = required_labels(lookup(dict, "labels"), "Node input", "labels");
    PyObject* key = lookup(dict, "key");
    if (key == nullptr) throw_value_error("Node input missing 'key'");
    input.key = required_str(key);
    input.props = optional_props(lookup(dict, "props"));
    if (PyObject* weight = lookup(dict, "weight")) input.weight = f32_of(weight);
    if (PyObject* dense = lookup(dict, "dense_vector")) input.dense_vector = dense_vector_of(dense);
    if (PyObject* sparse = lookup(dict, "sparse_vector")) input.sparse_vector = sparse_vector_of(sparse);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::vector<EdgeInput> parse_edge_inputs(PyObject* list) {
  std::vector<EdgeInput> inputs;
  inputs.reserve(static_cast<size_t>(PyList_Size(list)));
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!PyDict_Check(item.get())) throw_downcast_error(item.get(), kDictKind);
    PyObject* dict = item.get();
    EdgeInput input;
    input.from_id = required_id(dict, "from_id", "Edge input missing 'from_id'");
    input.to_id = required_id(dict, "to_id", "Edge input missing 'to_id'");
    PyObject* label = lookup(dict, "label");
    if (label == nullptr) throw_value_error("Edge input missing 'label'");
    input.label = required_str(label);
    input.props = optional_props(lookup(dict, "props"));
    if (PyObject* weight = lookup(dict, "weight")) input.weight = f32_of(weight);
    input.valid_from = optional_time(lookup(dict, "valid_from"));
    input.valid_to = optional_time(lookup(dict, "valid_to"));
    inputs.push_back(std::move(input));
  }
  return inputs;
}

PyError missing_edge_id_error() { return PyError::new_error(PyExc_ValueError, "Missing 'edge_id'"); }
PyError missing_valid_to_error() {
  return PyError::new_error(PyExc_ValueError, "Missing 'valid_to'");
}

void check_binary_remaining(const BinaryBatchReader& reader, size_t n) {
  size_t left = reader.offset < reader.bytes.size() ? reader.bytes.size() - reader.offset : 0;
  if (n > left) {
    throw_value_error(fmt::format("Binary buffer truncated at offset {} (need {} bytes, have {})",
                                  reader.offset, n, left));
  }
}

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
  std::memcpy(&value, bytes.data(), sizeof(T));
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}
}  // namespace

uint16_t read_binary_u16(BinaryBatchReader& reader) { return read_le<uint16_t>(reader); }
uint32_t read_binary_u32(BinaryBatchReader& reader) { return read_le<uint32_t>(reader); }
float read_binary_f32(BinaryBatchReader& reader) {
  return std::bit_cast<float>(read_le<uint32_t>(reader));
}

}  // namespace quarvelle::py
