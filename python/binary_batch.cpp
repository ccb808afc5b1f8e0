// Packed binary batches: a whole batch of nodes ("QVNB" header, version 2) or edges (headerless)
// in one little-endian byte string. A buffer is decoded completely, with the interpreter lock
// held, before anything is submitted.
//
// A buffer is refused with the error of its first bad record, and within that record with the
// error of its first bad field, whichever way it is decoded. Large buffers are decoded in pieces
// at once: one cheap pass over the length fields finds where each record starts, then ranges of
// records are decoded beside each other, each into its own place.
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

constexpr size_t kMinNodeRecordBytes = 14;
constexpr size_t kMinEdgeRecordBytes = 34;

// A malformed buffer, as the text of its ValueError. Records may be decoded off the interpreter
// thread, where no Python error can be made, so decoding throws this and the calling thread
// raises it. Not a std::exception, so that no handler of the JSON readers' errors takes it.
struct DecodeError {
  std::string message;
};

[[noreturn, gnu::cold, gnu::noinline]] void fail(std::string message) {
  throw DecodeError{std::move(message)};
}

// The bounds-checked read position over a buffer, inline since every field of every record goes
// through it. The offset only grows and never passes the end.
class Cursor {
 public:
  Cursor(std::span<const uint8_t> bytes, size_t offset)
      : data_(bytes.data()), size_(bytes.size()), offset_(offset) {}

  size_t offset() const { return offset_; }
  size_t left() const { return size_ - offset_; }

  const uint8_t* take(size_t n) {
    if (n > size_ - offset_) [[unlikely]] truncated(n);
    const uint8_t* p = data_ + offset_;
    offset_ += n;
    return p;
  }
  void skip(size_t n) { take(n); }
  std::span<const uint8_t> bytes(size_t n) { return {take(n), n}; }

  uint8_t u8() { return *take(1); }
  template <typename T>
  T le() {
    T value;
    std::memcpy(&value, take(sizeof(T)), sizeof(T));
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
  }
  float f32() { return std::bit_cast<float>(le<uint32_t>()); }

 private:
  [[noreturn, gnu::cold, gnu::noinline]] void truncated(size_t n) const {
    fail(fmt::format("Binary buffer truncated at offset {} (need {} bytes, have {})", offset_, n,
                     size_ - offset_));
  }

  const uint8_t* data_;
  size_t size_;
  size_t offset_;
};

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(uint8_t byte) { return byte < 32 || byte == 127; }

[[noreturn, gnu::cold]] void fail_label_white_space(const char* what) {
  fail(fmt::format("{} must not contain leading or trailing whitespace", what));
}

[[noreturn, gnu::cold]] void fail_label_control(const char* what) {
  fail(fmt::format("{} must not contain ASCII control characters or NUL", what));
}

// The label rules for text that is not all ASCII: its UTF-8, then its ends, then its bytes.
[[gnu::noinline]] void check_non_ascii_label(std::span<const uint8_t> bytes, const char* what) {
  auto decoded = decode_utf8(bytes);
  if (!decoded) fail(invalid_utf8_text(what, decoded.error()));
  const std::string_view text = *decoded;
  const Utf8Scalar first = utf8_decode_at(text, 0);
  const Utf8Scalar last = utf8_decode_at(text, utf8_last_scalar_start(text));
  if (is_white_space(first.code_point) || is_white_space(last.code_point)) {
    fail_label_white_space(what);
  }
  for (char c : text) {
    if (is_control(static_cast<uint8_t>(c))) fail_label_control(what);
  }
}

// A label: its length, its bytes, then the rules for its text. Labels are nearly always short
// ASCII, which is checked in one pass.
std::string_view read_label(Cursor& c, bool node) {
  const uint16_t length = c.le<uint16_t>();
  if (length < 1 || length > 255) fail("label length must be between 1 and 255 bytes");
  const uint8_t* p = c.take(length);
  const char* what = node ? "node label" : "edge label";
  uint8_t any_high = 0;
  bool any_control = false;
  for (size_t i = 0; i < length; ++i) {
    any_high |= p[i];
    any_control |= is_control(p[i]);
  }
  if (any_high >= 0x80) {
    check_non_ascii_label({p, length}, what);
  } else {
    // ASCII: the first and last scalars are the first and last bytes.
    if (is_white_space(p[0]) || is_white_space(p[length - 1])) fail_label_white_space(what);
    if (any_control) fail_label_control(what);
  }
  return {reinterpret_cast<const char*>(p), length};
}

std::string_view read_key(Cursor& c) {
  const uint16_t length = c.le<uint16_t>();
  const uint8_t* p = c.take(length);
  uint8_t any_high = 0;
  for (size_t i = 0; i < length; ++i) any_high |= p[i];
  if (any_high >= 0x80) {
    auto decoded = decode_utf8({p, length});
    if (!decoded) fail(invalid_utf8_text("node key", decoded.error()));
  }
  return {reinterpret_cast<const char*>(p), length};
}

// The props field, the last of every record (length 0: no properties).
void read_props(Cursor& c, PropertyMap& props, JsonPropsReader& json, bool node) {
  const uint32_t length = c.le<uint32_t>();
  if (length == 0) return;
  const std::span<const uint8_t> text = c.bytes(length);
  if (json.read_map(text, props)) return;
  // Text the fast reader leaves alone: the reference reader gives its value or its error.
  PropValue value;
  try {
    value = reference_json_to_prop_value(text);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    fail(invalid_props_json_text(error, node));
  }
  if (value.kind() != PropKind::Map) {
    fail(node ? "Node props must be a JSON object" : "Edge props must be a JSON object");
  }
  props = std::move(value.as_map());
}

struct NodeCodec {
  using Input = NodeInput;
  static constexpr size_t kMinRecordBytes = kMinNodeRecordBytes;
  static constexpr const char* kPlural = "nodes";

  static void decode(Cursor& c, NodeInput& node, JsonPropsReader& json) {
    const uint8_t label_count = c.u8();
    if (label_count == 0 || label_count > 10) {
      fail("node binary label_count must be between 1 and 10");
    }
    node.labels.reserve(label_count);
    for (uint8_t l = 0; l < label_count; ++l) {
      const std::string_view label = read_label(c, true);
      if (std::find(node.labels.begin(), node.labels.end(), label) != node.labels.end()) {
        fail(fmt::format("node binary labels contain duplicate label '{}'", label));
      }
      node.labels.emplace_back(label);
    }
    node.weight = c.f32();
    node.key = read_key(c);
    read_props(c, node.props, json, true);
  }

  // Steps over one record by its length fields alone.
  static void skip(Cursor& c) {
    const uint8_t label_count = c.u8();
    for (uint8_t l = 0; l < label_count; ++l) c.skip(c.le<uint16_t>());
    c.skip(4);
    c.skip(c.le<uint16_t>());
    c.skip(c.le<uint32_t>());
  }
};

struct EdgeCodec {
  using Input = EdgeInput;
  static constexpr size_t kMinRecordBytes = kMinEdgeRecordBytes;
  static constexpr const char* kPlural = "edges";

  static void decode(Cursor& c, EdgeInput& edge, JsonPropsReader& json) {
    edge.from_id = c.le<uint64_t>();
    edge.to_id = c.le<uint64_t>();
    edge.label = read_label(c, false);
    edge.weight = c.f32();
    // 0 means "not given": the engine applies its defaults.
    if (const int64_t from = c.le<int64_t>(); from != 0) edge.valid_from = from;
    if (const int64_t to = c.le<int64_t>(); to != 0) edge.valid_to = to;
    read_props(c, edge.props, json, false);
  }

  static void skip(Cursor& c) {
    c.skip(16);
    c.skip(c.le<uint16_t>());
    c.skip(20);
    c.skip(c.le<uint32_t>());
  }
};

// Buffers with fewer records are decoded on the calling thread alone: below this, handing out
// the pieces costs about what it saves.
constexpr size_t kMinParallelRecords = 4096;
constexpr size_t kRecordsPerPiece = 1024;
constexpr size_t kMaxPieces = 8;

template <typename Codec>
void check_trailing(const Cursor& c, uint32_t count) {
  if (c.left() > 0) {
    fail(fmt::format("Binary buffer has {} trailing bytes after decoding {} {}", c.left(), count,
                     Codec::kPlural));
  }
}

template <typename Codec>
std::vector<typename Codec::Input> decode_sequentially(Cursor c, uint32_t count, size_t hint) {
  JsonPropsReader json;
  std::vector<typename Codec::Input> inputs;
  inputs.reserve(hint);
  for (uint32_t i = 0; i < count; ++i) Codec::decode(c, inputs.emplace_back(), json);
  check_trailing<Codec>(c, count);
  return inputs;
}

// The first failure of one piece: its record and error (none for running out of memory).
struct PieceFailure {
  size_t record = 0;
  std::optional<DecodeError> error;
};

// Decodes records [begin, end) into their places. Runs beside the interpreter thread: touches no
// Python object and throws nothing.
template <typename Codec>
std::optional<PieceFailure> decode_piece(std::span<const uint8_t> buffer,
                                         const std::vector<size_t>& starts,
                                         std::vector<typename Codec::Input>& inputs, size_t begin,
                                         size_t end) {
  size_t i = begin;
  try {
    JsonPropsReader json;
    for (; i < end; ++i) {
      Cursor c(buffer, starts[i]);
      Codec::decode(c, inputs[i], json);
    }
  } catch (DecodeError& error) {
    return PieceFailure{i, std::move(error)};
  } catch (const std::bad_alloc&) {
    return PieceFailure{i, std::nullopt};
  }
  return std::nullopt;
}

template <typename Codec>
std::vector<typename Codec::Input> decode_in_pieces(std::span<const uint8_t> buffer, Cursor c,
                                                    uint32_t count, size_t hint) {
  // Where each record starts. A record whose length fields run past the end stops the pass; the
  // records before it are whole.
  std::vector<size_t> starts;
  starts.reserve(hint);
  std::optional<DecodeError> cut;
  try {
    for (uint32_t i = 0; i < count; ++i) {
      starts.push_back(c.offset());
      Codec::skip(c);
    }
  } catch (DecodeError& error) {
    cut = std::move(error);
  }
  const size_t whole = cut ? starts.size() - 1 : starts.size();

  std::vector<typename Codec::Input> inputs(whole);
  const size_t pieces = std::max<size_t>(1, std::min(kMaxPieces, whole / kRecordsPerPiece));
  std::vector<std::optional<PieceFailure>> failures(pieces);
  run_pieces_beside(pieces, [&](size_t p) {
    failures[p] = decode_piece<Codec>(buffer, starts, inputs, whole * p / pieces,
                                      whole * (p + 1) / pieces);
  });
  // Each piece stopped at its own first failure, so the first piece that failed holds the
  // buffer's first bad record.
  for (std::optional<PieceFailure>& failure : failures) {
    if (!failure) continue;
    if (!failure->error) throw std::bad_alloc();
    throw std::move(*failure->error);
  }
  if (cut) {
    // The record the pass stopped at is the first bad one. Decoded in full it fails with the
    // error the sequential decoding gives: one of its fields may fail a check before the read
    // that ran past the end.
    Cursor at(buffer, starts.back());
    JsonPropsReader json;
    typename Codec::Input scratch;
    Codec::decode(at, scratch, json);
    throw std::move(*cut);
  }
  check_trailing<Codec>(c, count);
  return inputs;
}

template <typename Codec>
std::vector<typename Codec::Input> decode_records(std::span<const uint8_t> buffer, Cursor c,
                                                  uint32_t count) {
  // Reservations are capped by what the buffer can hold.
  const size_t hint = std::min<size_t>(count, c.left() / Codec::kMinRecordBytes);
  if (hint >= kMinParallelRecords && parallel_write_steps()) {
    return decode_in_pieces<Codec>(buffer, c, count, hint);
  }
  return decode_sequentially<Codec>(c, count, hint);
}

template <typename Decode>
auto raising_value_errors(Decode&& decode) {
  try {
    return decode();
  } catch (DecodeError& error) {
    throw_value_error(std::move(error.message));
  }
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
  return raising_value_errors([&] {
    Cursor c(buffer, 0);
    if (std::memcmp(c.take(4), "QVNB", 4) != 0) {
      fail(
          "Unsupported node binary batch format: expected QVNB version 2 header; old version 1 "
          "buffers are not supported");
    }
    const uint16_t version = c.le<uint16_t>();
    if (version != 2) {
      fail(fmt::format("Unsupported node binary batch version {}; expected version 2", version));
    }
    const uint32_t count = c.le<uint32_t>();
    return decode_records<NodeCodec>(buffer, c, count);
  });
}

std::vector<EdgeInput> decode_edge_batch(std::span<const uint8_t> buffer) {
  return raising_value_errors([&] {
    Cursor c(buffer, 0);
    const uint32_t count = c.le<uint32_t>();
    return decode_records<EdgeCodec>(buffer, c, count);
  });
}

void add_binary_batch_methods(std::vector<ClassItem>& items) {
  items.push_back(method_item<kBatchUpsertNodesBinary, &batch_upsert_nodes_binary>());
  items.push_back(method_item<kBatchUpsertEdgesBinary, &batch_upsert_edges_binary>());
}

}  // namespace quarvelle::py
