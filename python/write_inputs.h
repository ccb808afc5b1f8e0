// Batch write inputs from Python: lists of node and edge dicts, and the bounds-checked reader
// over packed binary buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding.h"
#include "core/prop_value.h"
#include "core/records.h"

namespace quarvelle::py {

struct NodeInput {
  std::vector<std::string> labels;
  std::string key;
  PropertyMap props;
  float weight = 1.0f;
  std::optional<DenseVector> dense_vector;
  std::optional<SparseVector> sparse_vector;
};

struct EdgeInput {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  std::string label;
  PropertyMap props;
  float weight = 1.0f;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_to;
};

std::vector<NodeInput> parse_node_inputs(PyObject* list);
std::vector<EdgeInput> parse_edge_inputs(PyObject* list);

PyError missing_edge_id_error();
PyError missing_valid_to_error();

// The read position over one binary buffer, borrowed for the length of the call. The offset only
// grows, and a failed read leaves it where it was.
struct BinaryBatchReader {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
};

void check_binary_remaining(const BinaryBatchReader& reader, size_t n);
std::span<const uint8_t> read_binary_bytes(BinaryBatchReader& reader, size_t n);
uint16_t read_binary_u16(BinaryBatchReader& reader);
uint32_t read_binary_u32(BinaryBatchReader& reader);
float read_binary_f32(BinaryBatchReader& reader);

}  // namespace quarvelle::py
