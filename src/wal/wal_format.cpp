#include "wal/wal_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/engine_error.h"
#include "core/label_set.h"
#include "core/prop_codec.h"
#include "core/text_form.h"
#include "util/coding.h"

namespace quarvelle {

namespace {

// A run of fixed-width little-endian fields gathered on the stack and appended in one piece:
// growing the buffer field by field cost more than encoding the fields.
template <size_t N>
class FieldRun {
 public:
  template <LeField T>
  FieldRun& le(T value) {
    put_le(bytes_.data() + size_, value);
    size_ += sizeof value;
    return *this;
  }
  FieldRun& f32(float value) { return le(value); }
  void append_to(ByteBuffer& out) const {
    out.insert(out.end(), bytes_.data(), bytes_.data() + size_);
  }

 private:
  std::array<uint8_t, N> bytes_{};
  size_t size_ = 0;
};

// A property map as a bytes field. The map is encoded in place behind a length slot filled in
// afterwards, which saves a temporary buffer per record.
void encode_props_field(const PropertyMap& props, ByteBuffer& out) {
  const size_t slot = out.size();
  append_le<uint32_t>(out, 0);
  try {
    encode_prop_map(props, out);
  } catch (const MsgpackError& e) {
    out.resize(slot);
    throw EngineError::serialization(e.what());
  }
  const size_t len = out.size() - slot - 4;
  if (len > kWalMaxBytesField) {
    out.resize(slot);
    throw EngineError::serialization(
        fmt::format("bytes payload too large: {} bytes (max {})", len, kWalMaxBytesField));
  }
  put_le(out.data() + slot, static_cast<uint32_t>(len));
}

void encode_node(const NodeRecord& n, ByteBuffer& out) {
  const auto ids = n.labels.ids();
  FieldRun<9 + 4 * kMaxNodeLabels> head;
  head.le<uint64_t>(n.id).le(static_cast<uint8_t>(ids.size()));
  for (uint32_t id : ids) head.le<uint32_t>(id);
  head.append_to(out);
  encode_wal_string(n.key, out);
  FieldRun<20>().le<int64_t>(n.created_at).le<int64_t>(n.updated_at).f32(n.weight).append_to(out);
  encode_props_field(n.props, out);
  const uint8_t flags = (n.dense_vector ? 1 : 0) | (n.sparse_vector ? 2 : 0);
  out.push_back(flags);
  if (n.dense_vector) {
    append_le<uint32_t>(out, static_cast<uint32_t>(n.dense_vector->size()));
    for (float f : *n.dense_vector) append_le(out, f);
  }
  if (n.sparse_vector) {
    append_le<uint32_t>(out, static_cast<uint32_t>(n.sparse_vector->size()));
    for (const auto& [dim, w] : *n.sparse_vector) {
      append_le<uint32_t>(out, dim);
      append_le(out, w);
    }
  }
}

void encode_edge(const EdgeRecord& e, ByteBuffer& out) {
  FieldRun<48>()
      .le<uint64_t>(e.id)
      .le<uint64_t>(e.from)
      .le<uint64_t>(e.to)
      .le<uint32_t>(e.label_id)
      .le<int64_t>(e.created_at)
      .le<int64_t>(e.updated_at)
      .f32(e.weight)
      .append_to(out);
  encode_props_field(e.props, out);
  FieldRun<16>().le<int64_t>(e.valid_from).le<int64_t>(e.valid_to).append_to(out);
}

void encode_payload_body(const WalOp& op, ByteBuffer& scratch) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NodeRecord>) {
          encode_node(v, scratch);
        } else if constexpr (std::is_same_v<T, EdgeRecord>) {
          encode_edge(v, scratch);
        } else if constexpr (std::is_same_v<T, DeleteNodeOp> || std::is_same_v<T, DeleteEdgeOp>) {
          append_le<uint64_t>(scratch, v.id);
          append_le<int64_t>(scratch, v.deleted_at);
        } else if constexpr (std::is_same_v<T, EnsureNodeLabelOp> ||
                             std::is_same_v<T, EnsureEdgeLabelOp>) {
          encode_wal_string(v.name, scratch);
          append_le<uint32_t>(scratch, v.label_id);
        } else {
          append_le<uint64_t>(scratch, v.first_seq);
          append_le<uint32_t>(scratch, v.op_count);
        }
      },
      op);
}

PropertyMap decode_props(WalCursor& c) {
  const ByteSpan bytes = read_wal_bytes(c);
  try {
    return decode_prop_map(bytes);
  } catch (const MsgpackError& e) {
    throw EngineError::serialization(e.what());
  }
}

void check_trailing(const WalCursor& c, WalOpType type) {
  if (!c.at_end()) {
    throw EngineError::corrupt_record(
        fmt::format("unexpected trailing bytes in {}", wal_op_name(static_cast<uint8_t>(type))));
  }
}

NodeRecord decode_node(WalCursor& c) {
  NodeRecord n;
  n.id = read_wal_u64(c);
  const uint8_t count = read_wal_u8(c);
  if (count == 0) throw EngineError::corrupt_record("node WAL label_count must be at least 1");
  if (count > kMaxNodeLabels) {
    throw EngineError::corrupt_record(
        fmt::format("node WAL label_count {} exceeds maximum {}", count, kMaxNodeLabels));
  }
  std::array<uint32_t, kMaxNodeLabels> ids{};
  for (size_t i = 0; i < count; ++i) {
    ids[i] = read_wal_u32(c);
    if (i > 0 && ids[i] <= ids[i - 1]) {
      throw EngineError::corrupt_record("node WAL label IDs must be sorted ascending and unique");
    }
  }
  try {
    n.labels = validate_node_label_set(std::span<const uint32_t>(ids.data(), count));
  } catch (const EngineError& e) {
    throw EngineError::corrupt_record(fmt::format("invalid node WAL label set: {}", e.display()));
  }
  n.key = read_wal_string(c);
  n.created_at = read_wal_i64(c);
  n.updated_at = read_wal_i64(c);
  n.weight = read_wal_f32(c);
  n.props = decode_props(c);
  // Records written before vectors existed end right after the properties.
  if (c.at_end()) return n;
  const uint8_t flags = read_wal_u8(c);
  if (flags > kWalMaxVectorFlags) {
    throw EngineError::corrupt_record(
        fmt::format("invalid vector flags on node WAL op: {:#010b}", flags));
  }
  if (flags & 1) {
    const uint32_t d = read_wal_u32(c);
    DenseVector v;
    v.reserve(std::min<size_t>(d, c.remaining() / 4));
    for (uint32_t i = 0; i < d; ++i) v.push_back(read_wal_f32(c));
    n.dense_vector = std::move(v);
  }
  if (flags & 2) {
    const uint32_t s = read_wal_u32(c);
    SparseVector v;
    v.reserve(std::min<size_t>(s, c.remaining() / 8));
    for (uint32_t i = 0; i < s; ++i) {
      const uint32_t dim = read_wal_u32(c);
      const float w = read_wal_f32(c);
      v.emplace_back(dim, w);
    }
    n.sparse_vector = std::move(v);
  }
  check_trailing(c, WalOpType::UpsertNode);
  return n;
}

EdgeRecord decode_edge(WalCursor& c) {
  EdgeRecord e;
  e.id = read_wal_u64(c);
  e.from = read_wal_u64(c);
  e.to = read_wal_u64(c);
  e.label_id = read_wal_u32(c);
  e.created_at = read_wal_i64(c);
  e.updated_at = read_wal_i64(c);
  e.weight = read_wal_f32(c);
  e.props = decode_props(c);
  e.valid_from = read_wal_i64(c);
  e.valid_to = read_wal_i64(c);
  check_trailing(c, WalOpType::UpsertEdge);
  return e;
}

}  // namespace

std::string wal_generation_file_name(uint64_t generation) {
  return fmt::format("wal_{}.wal", generation);
}

std::filesystem::path wal_generation_path(const std::filesystem::path& dir, uint64_t generation) {
  return dir / wal_generation_file_name(generation);
}

std::array<uint8_t, kWalHeaderSize> wal_file_header() {
  std::array<uint8_t, kWalHeaderSize> header{};
  std::copy(kWalMagic.begin(), kWalMagic.end(), header.begin());
  put_le<uint32_t>(header.data() + kWalMagic.size(), kWalFormatVersion);
  return header;
}

void check_wal_header(std::span<const uint8_t, kWalHeaderSize> header) {
  if (!std::equal(kWalMagic.begin(), kWalMagic.end(), header.begin())) {
    std::string expected;
    std::string got;
    append_byte_list(expected, kWalMagic);
    append_byte_list(got, header.first<4>());
    throw EngineError::corrupt_wal(
        fmt::format("invalid WAL magic: expected {}, got {}", expected, got));
  }
  const uint32_t version = get_le<uint32_t>(header.data() + kWalMagic.size());
  if (version != kWalFormatVersion) {
    throw EngineError::corrupt_wal(fmt::format("unsupported WAL version: expected {}, got {}",
                                               kWalFormatVersion, version));
  }
}

void encode_wal_string(std::string_view text, ByteBuffer& out) {
  if (text.size() > kWalMaxStringBytes) {
    throw EngineError::serialization(
        fmt::format("string too long: {} bytes (max {})", text.size(), kWalMaxStringBytes));
  }
  append_le<uint16_t>(out, static_cast<uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void encode_wal_bytes(ByteSpan data, ByteBuffer& out) {
  if (data.size() > kWalMaxBytesField) {
    throw EngineError::serialization(
        fmt::format("bytes payload too large: {} bytes (max {})", data.size(), kWalMaxBytesField));
  }
  append_le<uint32_t>(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

void encode_wal_op(const WalOp& op, ByteBuffer& scratch) {
  scratch.clear();
  append_wal_op_payload(op, scratch);
}

void append_wal_op_payload(const WalOp& op, ByteBuffer& scratch) {
  const size_t start = scratch.size();
  scratch.push_back(wal_op_type_byte(op));
  try {
    encode_payload_body(op, scratch);
  } catch (...) {
    scratch.resize(start);
    throw;
  }
}

std::string_view wal_op_name(uint8_t type_byte) {
  using enum WalOpType;
  switch (static_cast<WalOpType>(type_byte)) {
    case UpsertNode: return "node WAL op";
    case UpsertEdge: return "edge WAL op";
    case DeleteNode: return "delete-node WAL op";
    case DeleteEdge: return "delete-edge WAL op";
    case EnsureNodeLabel: return "ensure-node-label WAL op";
    case EnsureEdgeLabel: return "ensure-edge-label WAL op";
    case BeginAtomicBatch: return "begin-atomic-batch WAL op";
    case CommitAtomicBatch: return "commit-atomic-batch WAL op";
  }
  return "unknown WAL op";
}

void WalShortRead::short_read(const LeShortRead& s) {
  throw EngineError::corrupt_record(fmt::format("unexpected EOF reading {}", s.what));
}

std::string read_wal_string(WalCursor& c) {
  const uint16_t n = c.read<uint16_t>();
  const ByteSpan bytes = c.take(n, "string");
  // Keys and label names are mostly ASCII, which needs no decoding to be valid.
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b < 0x80; });
  if (!ascii) {
    try {
      MsgpackReader::check_utf8(bytes);
    } catch (const MsgpackError&) {
      throw EngineError::corrupt_record("invalid UTF-8 in string");
    }
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ByteSpan read_wal_bytes(WalCursor& c) {
  const uint32_t n = read_wal_u32(c);
  if (n > kWalMaxBytesField) {
    throw EngineError::corrupt_record(
        fmt::format("bytes payload too large: {} (max {})", n, kWalMaxBytesField));
  }
  return c.take(n, "bytes");
}

WalOp decode_wal_op(ByteSpan record) {
  WalCursor c(record);
  (void)read_wal_u64(c);  // the sequence, which the caller reads itself
  const uint8_t type_byte = read_wal_u8(c);
  using enum WalOpType;
  const auto type = static_cast<WalOpType>(type_byte);
  switch (type) {
    case UpsertNode: return decode_node(c);
    case UpsertEdge: return decode_edge(c);
    case DeleteNode:
    case DeleteEdge: {
      const uint64_t id = read_wal_u64(c);
      const int64_t deleted_at = read_wal_i64(c);
      check_trailing(c, type);
      if (type == DeleteNode) return DeleteNodeOp{id, deleted_at};
      return DeleteEdgeOp{id, deleted_at};
    }
    case EnsureNodeLabel:
    case EnsureEdgeLabel: {
      std::string name = read_wal_string(c);
      const uint32_t label_id = read_wal_u32(c);
      check_trailing(c, type);
      if (type == EnsureNodeLabel) return EnsureNodeLabelOp{std::move(name), label_id};
      return EnsureEdgeLabelOp{std::move(name), label_id};
    }
    case BeginAtomicBatch:
    case CommitAtomicBatch: {
      const uint64_t first_seq = read_wal_u64(c);
      const uint32_t op_count = read_wal_u32(c);
      check_trailing(c, type);
      if (type == BeginAtomicBatch) return BeginAtomicBatchOp{first_seq, op_count};
      return CommitAtomicBatchOp{first_seq, op_count};
    }
  }
  throw EngineError::corrupt_record(fmt::format("unknown op tag: {}", type_byte));
}

}  // namespace quarvelle
