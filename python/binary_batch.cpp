// Packed binary batches: a whole batch of nodes ("QVNB" header, version 2) or edges (headerless)
// in one little-endian byte string. A buffer is decoded completely, in place and with the
// interpreter lock held, before anything is submitted.
#include "binary_batch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include "core/utf8.h"
#include "engine/cpu_pool.h"

#include "classes.h"
#include "database.h"
#include "json_props_reader.h"

namespace quarvelle::py {
namespace {

constexpr size_t kNodeHeaderBytes = 10;
constexpr size_t kMinNodeRecordBytes = 14;
constexpr size_t kEdgeHeaderBytes = 4;
constexpr size_t kMinEdgeRecordBytes = 34;

uint8_t read_u8(BinaryBatchReader& reader) { return read_binary_bytes(reader, 1)[0]; }

template <typename T>
T read_le64(BinaryBatchReader& reader) {
  auto bytes = read_binary_bytes(reader, 8);
  uint64_t value;
  std::memcpy(&value, bytes.data(), 8);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return static_cast<T>(value);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void check_label_length(uint16_t length) {
  if (length < 1 || length > 255) {
    throw_value_error(fmt::format("{} length must be between 1 and 255 bytes", "label"));
  }
}

// `text` is valid UTF-8 and not empty.
void validate_label_text(std::string_view text, const char* what) {
  const Utf8Scalar first = utf8_decode_at(text, 0);
  const Utf8Scalar last = utf8_decode_at(text, utf8_last_scalar_start(text));
  if (is_white_space(first.code_point) || is_white_space(last.code_point)) {
    throw_value_error(fmt::format("{} must not contain leading or trailing whitespace", what));
  }
  for (char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte < 32 || byte == 127) {
      throw_value_error(fmt::format("{} must not contain ASCII control characters or NUL", what));
    }
  }
}

PyError invalid_edge_label_utf8_error(const Utf8Error& error) {
  return PyError::new_error(PyExc_ValueError,
                            fmt::format("Invalid UTF-8 in edge label: {}", utf8_error_text(error)));
}

// The property texts of a buffer. The structural pass only locates them; they are parsed once
// it has read every record it could, in pieces at once for a large buffer, since parsing them is
// most of the decoding work.
class PropsTexts {
 public:
  explicit PropsTexts(bool node) : node_(node) {}

  void reserve(size_t n) { texts_.reserve(n); }

  // The props field of the next record (empty for props_len 0).
  void read(BinaryBatchReader& reader) {
    const uint32_t length = read_binary_u32(reader);
    texts_.push_back(length == 0 ? std::span<const uint8_t>() : read_binary_bytes(reader, length));
  }

  // Parses text i into inputs[i].props for every text read, and throws the error of the first
  // record whose text fails. `inputs` holds an entry for every text.
  template <typename Input>
  void parse_into(std::vector<Input>& inputs) const {
    const size_t n = texts_.size();
    const size_t pieces =
        n >= 2 * kRecordsPerPiece ? std::min(kMaxPieces, n / kRecordsPerPiece) : 1;
    std::vector<std::optional<Failure>> failures(pieces);
    run_pieces_beside(pieces, [&](size_t p) {
      failures[p] = parse_range(inputs, n * p / pieces, n * (p + 1) / pieces);
    });
    for (const std::optional<Failure>& failure : failures) {
      if (!failure) continue;
      if (failure->out_of_memory) throw std::bad_alloc();
      throw_value_error(failure->message);
    }
  }

 private:
  static constexpr size_t kRecordsPerPiece = 1024;
  static constexpr size_t kMaxPieces = 8;

  struct Failure {
    std::string message;
    bool out_of_memory = false;
  };

  // Runs beside the interpreter thread: touches no Python object and throws nothing.
  template <typename Input>
  std::optional<Failure> parse_range(std::vector<Input>& inputs, size_t begin, size_t end) const {
    try {
      JsonPropsReader json;
      for (size_t i = begin; i < end; ++i) {
        if (texts_[i].empty()) continue;
        PropValue value;
        try {
          value = json_text_to_prop_value(json, texts_[i]);
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception& error) {
          return Failure{invalid_props_json_text(error, node_)};
        }
        if (value.kind() != PropKind::Map) {
          return Failure{node_ ? "Node props must be a JSON object"
                               : "Edge props must be a JSON object"};
        }
        inputs[i].props = std::move(value.as_map());
      }
    } catch (const std::bad_alloc&) {
      return Failure{{}, true};
    }
    return std::nullopt;
  }

  bool node_;
  std::vector<std::span<const uint8_t>> texts_;
};

// Decodes `count` records after the header: the structural pass reads each record with
// `read_record` and locates its property text, which is the last field of every record; then
// the texts of the records read whole are parsed. A text that fails comes before any structural
// error (which stopped the pass at a later record or at the end of the buffer), so it is
// reported first.
template <typename Input, typename ReadRecord>
std::vector<Input> decode_records(BinaryBatchReader& reader, uint32_t count, size_t header_bytes,
                                  size_t min_record_bytes, bool node, ReadRecord&& read_record) {
  PropsTexts props(node);
  std::vector<Input> inputs;
  std::optional<PyError> structural;
  try {
    const size_t hint =
        std::min<size_t>(count, (reader.bytes.size() - header_bytes) / min_record_bytes);
    inputs.reserve(hint);
    props.reserve(hint);
    for (uint32_t i = 0; i < count; ++i) {
      // Filled in place: a record that fails to read is left behind only with an error.
      read_record(reader, inputs.emplace_back());
      props.read(reader);
    }
    if (reader.offset < reader.bytes.size()) {
      throw_value_error(fmt::format("Binary buffer has {} trailing bytes after decoding {} {}",
                                    reader.bytes.size() - reader.offset, count,
                                    node ? "nodes" : "edges"));
    }
  } catch (PyError& error) {
    structural = std::move(error);
  }
  props.parse_into(inputs);
  if (structural) throw std::move(*structural);
  return inputs;
}

std::string read_label(BinaryBatchReader& reader, bool node) {
  const uint16_t length = read_binary_u16(reader);
  check_label_length(length);
  auto decoded = decode_utf8(read_binary_bytes(reader, length));
  if (!decoded) {
    throw node ? invalid_node_label_utf8_error(decoded.error())
               : invalid_edge_label_utf8_error(decoded.error());
  }
  validate_label_text(*decoded, node ? "node label" : "edge label");
  return std::string(*decoded);
}

std::vector<uint64_t> submit_batch(PyObject* self, CoreWriteRequest request) {
  DatabaseHandle handle = acquire_engine(self);
  CoreWriteResponse reply = with_engine(
      std::move(handle), [&](DatabaseRuntime& rt) { return submit_request(rt, std::move(request)); });
  auto* ids = std::get_if<CoreWriteResponse::Ids>(&reply.value);
  if (ids == nullptr) throw InternalFailure("coordinator replied with an unexpected kind");
  return std::move(ids->ids);
}

PyObject* batch_upsert_nodes_binary(PyObject* self, std::span<const uint8_t> buffer) {
  std::vector<NodeInput> nodes = decode_node_batch(buffer);
  return u64_list_to_py(submit_batch(self, CoreWriteRequest::BatchUpsertNodes{std::move(nodes)}))
      .release();
}

PyObject* batch_upsert_edges_binary(PyObject* self, std::span<const uint8_t> buffer) {
  std::vector<EdgeInput> edges = decode_edge_batch(buffer);
  return u64_list_to_py(submit_batch(self, CoreWriteRequest::BatchUpsertEdges{std::move(edges)}))
      .release();
}

constexpr const char* kNodesBinaryDoc =
    "Batch upsert nodes from a packed binary buffer.\n"
    "\n"
    "Binary format (little-endian):\n"
    "  [magic: \"QVNB\"][version: u16 = 2][count: u32]\n"
    "  per node:\n"
    "    [label_count: u8] repeated labels: [label_len: u16][label: utf8]\n"
    "    [weight: f32][key_len: u16][key: utf8][props_len: u32][props: json utf8]\n"
    "  props_len 0 means no properties; the props text is one JSON object.\n"
    "\n"
    "Args:\n"
    "  buffer: bytes holding the batch.\n"
    "Returns:\n"
    "  list of int, the node ids in buffer order, as batch_upsert_nodes() gives.\n"
    "Raises:\n"
    "  ValueError: the buffer is truncated or malformed, or a props text is not\n"
    "    a JSON object (nothing is written).\n"
    "  QuarvelleError: the database is closed, or the engine refused the batch.";

constexpr const char* kEdgesBinaryDoc =
    "Batch upsert edges from a packed binary buffer.\n"
    "\n"
    "Binary format (little-endian):\n"
    "  [count: u32]\n"
    "  per edge:\n"
    "    [from: u64][to: u64][label_len: u16][label: utf8][weight: f32]\n"
    "    [valid_from: i64][valid_to: i64][props_len: u32][props: json utf8]\n"
    "  valid_from or valid_to 0 means not given (the defaults of upsert_edge).\n"
    "\n"
    "Args:\n"
    "  buffer: bytes holding the batch.\n"
    "Returns:\n"
    "  list of int, the edge ids in buffer order, as batch_upsert_edges() gives.\n"
    "Raises:\n"
    "  ValueError: the buffer is truncated or malformed, or a props text is not\n"
    "    a JSON object (nothing is written).\n"
    "  QuarvelleError: the database is closed, or the engine refused the batch.";

constexpr auto kBatchUpsertNodesBinary =
    method(ClassId::Quarvelle, "batch_upsert_nodes_binary", arg<arg_kind::Bytes>("buffer"))
        .with_doc(kNodesBinaryDoc);
constexpr auto kBatchUpsertEdgesBinary =
    method(ClassId::Quarvelle, "batch_upsert_edges_binary", arg<arg_kind::Bytes>("buffer"))
        .with_doc(kEdgesBinaryDoc);

}  // namespace

std::vector<NodeInput> decode_node_batch(std::span<const uint8_t> buffer) {
  BinaryBatchReader reader{buffer};
  auto magic = read_binary_bytes(reader, 4);
  if (std::memcmp(magic.data(), "QVNB", 4) != 0) {
    throw_value_error(
        "Unsupported node binary batch format: expected QVNB version 2 header; old version 1 "
        "buffers are not supported");
  }
  const uint16_t version = read_binary_u16(reader);
  if (version != 2) {
    throw_value_error(
        fmt::format("Unsupported node binary batch version {}; expected version 2", version));
  }
  const uint32_t count = read_binary_u32(reader);
  return decode_records<NodeInput>(
      reader, count, kNodeHeaderBytes, kMinNodeRecordBytes, true,
      [](BinaryBatchReader& r, NodeInput& node) {
        const uint8_t label_count = read_u8(r);
        if (label_count == 0 || label_count > 10) {
          throw_value_error("node binary label_count must be between 1 and 10");
        }
        node.labels.reserve(label_count);
        for (uint8_t l = 0; l < label_count; ++l) {
          std::string label = read_label(r, true);
          if (std::find(node.labels.begin(), node.labels.end(), label) != node.labels.end()) {
            throw_value_error(
                fmt::format("node binary labels contain duplicate label '{}'", label));
          }
          node.labels.push_back(std::move(label));
        }
        node.weight = read_binary_f32(r);
        const uint16_t key_len = read_binary_u16(r);
        auto key = decode_utf8(read_binary_bytes(r, key_len));
        if (!key) throw invalid_node_key_utf8_error(key.error());
        node.key = std::string(*key);
      });
}

std::vector<EdgeInput> decode_edge_batch(std::span<const uint8_t> buffer) {
  BinaryBatchReader reader{buffer};
  const uint32_t count = read_binary_u32(reader);
  return decode_records<EdgeInput>(
      reader, count, kEdgeHeaderBytes, kMinEdgeRecordBytes, false,
      [](BinaryBatchReader& r, EdgeInput& edge) {
        edge.from_id = read_le64<uint64_t>(r);
        edge.to_id = read_le64<uint64_t>(r);
        edge.label = read_label(r, false);
        edge.weight = read_binary_f32(r);
        // 0 means "not given": the engine applies its defaults.
        if (int64_t from = read_le64<int64_t>(r); from != 0) edge.valid_from = from;
        if (int64_t to = read_le64<int64_t>(r); to != 0) edge.valid_to = to;
      });
}

void add_binary_batch_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kBatchUpsertNodesBinary, &batch_upsert_nodes_binary>());
  items.push_back(method_item<kBatchUpsertEdgesBinary, &batch_upsert_edges_binary>());
}

}  // namespace quarvelle::py
