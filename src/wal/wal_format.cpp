/*
 * Turns log operations into record payloads and back, and builds and checks the log file's header.
 * Encoding goes through append_wal_op_payload, which picks an encoder by the op's type and
 * restores the buffer when a value is refused. Nodes and edges are written into room sized in
 * advance, the smaller ops field by field. decode_wal_op steps over the sequence, picks a decoder
 * by the type byte and reads the fields in the order they were written. No table ties the two
 * sides together, so a field changed in an encoder must change in its decoder too.
 */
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

// A node or edge record written through one pointer into room sized once for its most bytes
// (with the caller's head room and the type byte before it), then cut to what it took: growing
// the buffer field by field, and once more for the property map, cost more than encoding the
// fields. A refusal leaves the room to the caller, which cuts the buffer back to where the
// payload began.
class BoundedRecord {
 public:
  // `bound` must be a true upper limit, since the writes that follow are not checked against the
  // room. With an empty buffer, a head of 8 and a bound of 100, the buffer grows to 109 bytes, the
  // type lands at index 8 and the fields start at 9. The buffer must not be resized elsewhere
  // until finish, because at_ points into it.
  BoundedRecord(ByteBuffer& out, size_t head, uint8_t type, size_t bound) : out_(out) {
    const size_t start = out.size();
    out.resize(start + head + 1 + bound);
    at_ = out.data() + start + head;
    *at_++ = type;
  }

  template <LeField T>
  BoundedRecord& le(T value) {
    at_ = put_le(at_, value);
    return *this;
  }
  BoundedRecord& f32(float value) { return le(value); }

  // A string field whose length encode_wal_string has checked (check_wal_string).
  void string(std::string_view text) {
    le(static_cast<uint16_t>(text.size()));
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

  // The property map as a bytes field: its length slot, filled in once the map is written.
  void props(const PropertyMap& props) {
    uint8_t* slot = at_;
    at_ = write_prop_entries(props.entries(), slot + 4);
    // The length leaves out its own four-byte slot: if at_ ends 30 bytes past the slot, 26 is
    // stored.
    const size_t len = static_cast<size_t>(at_ - slot) - 4;
    // Tested after writing, because the exact size is not known earlier; the size reserved is only
    // an upper bound. The throw leaves the buffer at its full reserved size, which
    // append_wal_op_payload undoes.
    if (len > kWalMaxBytesField) {
      throw EngineError::serialization(
          fmt::format("bytes payload too large: {} bytes (max {})", len, kWalMaxBytesField));
    }
    put_le(slot, static_cast<uint32_t>(len));
  }

  // Must follow the last field: until then the buffer still includes the unused part of the room.
  void finish() { out_.resize(static_cast<size_t>(at_ - out_.data())); }

 private:
  ByteBuffer& out_;
  uint8_t* at_ = nullptr;
};

// The most bytes of a property map's bytes field.
size_t props_field_bound(const PropertyMap& props) { return 4 + prop_entries_encoded_bound(props.entries()); }

// Must run before the length is narrowed to uint16_t, where 65536 would become 0.
void check_wal_string(std::string_view text) {
  if (text.size() > kWalMaxStringBytes) {
    throw EngineError::serialization(
        fmt::format("string too long: {} bytes (max {})", text.size(), kWalMaxStringBytes));
  }
}

// id, label count and ids, key length, created_at, updated_at, weight, vector flags.
constexpr size_t kNodeFixedBytes = 8 + 1 + 2 + 8 + 8 + 4 + 1;
// id, from, to, label_id, created_at, updated_at, weight, valid_from, valid_to.
constexpr size_t kEdgeFixedBytes = 8 + 8 + 8 + 4 + 8 + 8 + 4 + 8 + 8;

void encode_node(const NodeRecord& n, size_t head, uint8_t type, ByteBuffer& out) {
  check_wal_string(n.key);
  const auto ids = n.labels.ids();
  // Two labels, a five-byte key and a dense vector of three floats give 32 + 8 + 5 + 16 = 61
  // bytes, plus the bound of the properties. A field added below must be added here as well, or
  // the writes run past the room.
  size_t bound = kNodeFixedBytes + 4 * ids.size() + n.key.size() + props_field_bound(n.props);
  if (n.dense_vector) bound += 4 + 4 * n.dense_vector->size();
  if (n.sparse_vector) bound += 4 + 8 * n.sparse_vector->size();
  BoundedRecord r(out, head, type, bound);
  r.le<uint64_t>(n.id).le(static_cast<uint8_t>(ids.size()));
  for (uint32_t id : ids) r.le<uint32_t>(id);
  r.string(n.key);
  r.le<int64_t>(n.created_at).le<int64_t>(n.updated_at).f32(n.weight);
  r.props(n.props);
  // Bit 0 marks a dense vector and bit 1 a sparse one, so both give 3. The byte is written even
  // when it is 0. A vector that is present but empty still sets its bit and stores a count of 0,
  // so it reads back as empty, not as absent.
  r.le(static_cast<uint8_t>((n.dense_vector ? 1 : 0) | (n.sparse_vector ? 2 : 0)));
  if (n.dense_vector) {
    r.le<uint32_t>(static_cast<uint32_t>(n.dense_vector->size()));
    for (float f : *n.dense_vector) r.f32(f);
  }
  if (n.sparse_vector) {
    r.le<uint32_t>(static_cast<uint32_t>(n.sparse_vector->size()));
    for (const auto& [dim, w] : *n.sparse_vector) r.le<uint32_t>(dim).f32(w);
  }
  r.finish();
}

// The validity times come after the properties, whose length varies, so they have no fixed offset
// in the record.
void encode_edge(const EdgeRecord& e, size_t head, uint8_t type, ByteBuffer& out) {
  BoundedRecord r(out, head, type, kEdgeFixedBytes + props_field_bound(e.props));
  r.le<uint64_t>(e.id)
      .le<uint64_t>(e.from)
      .le<uint64_t>(e.to)
      .le<uint32_t>(e.label_id)
      .le<int64_t>(e.created_at)
      .le<int64_t>(e.updated_at)
      .f32(e.weight);
  r.props(e.props);
  r.le<int64_t>(e.valid_from).le<int64_t>(e.valid_to);
  r.finish();
}

// The payload of `op` after `head` bytes of room: the type byte, then its fields.
void encode_payload(const WalOp& op, size_t head, ByteBuffer& scratch) {
  const uint8_t type = wal_op_type_byte(op);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NodeRecord>) {
          encode_node(v, head, type, scratch);
        } else if constexpr (std::is_same_v<T, EdgeRecord>) {
          encode_edge(v, head, type, scratch);
        } else {
          // The head bytes are only reserved here; filling them is left to the caller.
          scratch.resize(scratch.size() + head);
          scratch.push_back(type);
          if constexpr (std::is_same_v<T, DeleteNodeOp> || std::is_same_v<T, DeleteEdgeOp>) {
            append_le<uint64_t>(scratch, v.id);
            append_le<int64_t>(scratch, v.deleted_at);
          } else if constexpr (std::is_same_v<T, EnsureNodeLabelOp> || std::is_same_v<T, EnsureEdgeLabelOp>) {
            encode_wal_string(v.name, scratch);
            append_le<uint32_t>(scratch, v.label_id);
          } else {
            // This last branch serves both batch markers, which have the same fields and differ in
            // the type byte alone. An op kind added without a branch of its own would land here.
            append_le<uint64_t>(scratch, v.first_seq);
            append_le<uint32_t>(scratch, v.op_count);
          }
        }
      },
      op);
}

// Unreadable property bytes are reported as a serialization error, while a length that is too
// large or runs past the record is reported as a corrupt record by read_wal_bytes, outside the
// try.
PropertyMap decode_props(WalCursor& c) {
  const ByteSpan bytes = read_wal_bytes(c);
  try {
    return decode_prop_map(bytes);
  } catch (const MsgpackError& e) {
    throw EngineError::serialization(e.what());
  }
}

// Leftover bytes mean that writer and reader disagree on the layout, so the record is refused
// instead of being read in part. A delete record takes 8 bytes of sequence, 1 of type, 8 of id and
// 8 of time: 25 bytes pass and 26 do not.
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
  // Must precede the loop, which uses the count to index an array of kMaxNodeLabels entries.
  if (count > kMaxNodeLabels) {
    throw EngineError::corrupt_record(
        fmt::format("node WAL label_count {} exceeds maximum {}", count, kMaxNodeLabels));
  }
  std::array<uint32_t, kMaxNodeLabels> ids{};
  for (size_t i = 0; i < count; ++i) {
    ids[i] = read_wal_u32(c);
    // Strictly ascending order rules out duplicates in the same test: 2, 5 passes, while 5, 2 and
    // 5, 5 are refused. encode_node does not sort, so it relies on the label set to yield its ids
    // in this order.
    if (i > 0 && ids[i] <= ids[i - 1]) {
      throw EngineError::corrupt_record("node WAL label IDs must be sorted ascending and unique");
    }
  }
  try {
    n.labels = validate_node_label_set(std::span<const uint32_t>(ids.data(), count));
  } catch (const EngineError& e) {
    // The rethrow turns a rejected label set into a corrupt record, so the caller sees the fault
    // as one of the log and not of a request.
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
  // An unknown flag would announce data this decoder cannot step over, so it is refused before a
  // vector is read.
  if (flags > kWalMaxVectorFlags) {
    throw EngineError::corrupt_record(
        fmt::format("invalid vector flags on node WAL op: {:#010b}", flags));
  }
  if (flags & 1) {
    const uint32_t d = read_wal_u32(c);
    DenseVector v;
    // The count comes from the record, so the reservation is limited to what the remaining bytes
    // can hold: a count of 1,000,000 with 12 bytes left reserves room for 3 floats, and the loop
    // then fails on the fourth read.
    v.reserve(std::min<size_t>(d, c.remaining() / 4));
    for (uint32_t i = 0; i < d; ++i) v.push_back(read_wal_f32(c));
    n.dense_vector = std::move(v);
  }
  if (flags & 2) {
    const uint32_t s = read_wal_u32(c);
    SparseVector v;
    // An entry takes 8 bytes, 4 for the dimension and 4 for the weight. Entries keep their stored
    // order, and the dimensions are not compared with one another.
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
  // Both validity times are required: unlike a node, an edge record may not end after its
  // properties.
  e.valid_from = read_wal_i64(c);
  e.valid_to = read_wal_i64(c);
  check_trailing(c, WalOpType::UpsertEdge);
  return e;
}

}  // namespace

std::string wal_generation_file_name(uint64_t generation) {
  // The number is not padded, so names do not sort by generation: wal_10.wal comes before
  // wal_2.wal as text. Order generations by number.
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
  // The magic is compared first, because the version bytes mean nothing in a file of another kind.
  if (!std::equal(kWalMagic.begin(), kWalMagic.end(), header.begin())) {
    std::string expected;
    std::string got;
    append_byte_list(expected, kWalMagic);
    append_byte_list(got, header.first<4>());
    throw EngineError::corrupt_wal(
        fmt::format("invalid WAL magic: expected {}, got {}", expected, got));
  }
  const uint32_t version = get_le<uint32_t>(header.data() + kWalMagic.size());
  // The version must match exactly, so older and newer files are both refused.
  if (version != kWalFormatVersion) {
    throw EngineError::corrupt_wal(fmt::format("unsupported WAL version: expected {}, got {}",
                                               kWalFormatVersion, version));
  }
}

void encode_wal_string(std::string_view text, ByteBuffer& out) {
  // Checked before the first byte is written, so a refused text leaves `out` unchanged.
  check_wal_string(text);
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

// Replaces whatever `scratch` held; after a refusal it is left empty.
void encode_wal_op(const WalOp& op, ByteBuffer& scratch) {
  scratch.clear();
  append_wal_op_payload(op, scratch);
}

// Adds to what the buffer already holds, so several payloads can be gathered in one. With 200
// bytes present and a head of 8, the type byte lands at index 208; if the op is refused, the
// buffer returns to 200 bytes and the earlier payloads stay intact.
void append_wal_op_payload(const WalOp& op, ByteBuffer& scratch, size_t head) {
  const size_t start = scratch.size();
  try {
    encode_payload(op, head, scratch);
  } catch (...) {
    scratch.resize(start);
    throw;
  }
}

// Takes the raw byte and never throws, so an error message can be built for an unknown type as
// well.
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
      // The checker's own error type is translated here, so callers see a corrupt record.
      MsgpackReader::check_utf8(bytes);
    } catch (const MsgpackError&) {
      throw EngineError::corrupt_record("invalid UTF-8 in string");
    }
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ByteSpan read_wal_bytes(WalCursor& c) {
  const uint32_t n = read_wal_u32(c);
  // The limit is tested before the bytes are taken, so an oversized length is reported as such
  // even when the record is also too short to hold it.
  if (n > kWalMaxBytesField) {
    throw EngineError::corrupt_record(
        fmt::format("bytes payload too large: {} (max {})", n, kWalMaxBytesField));
  }
  return c.take(n, "bytes");
}

// `record` must begin with the eight-byte sequence, followed by the payload that
// append_wal_op_payload writes after its head.
WalOp decode_wal_op(ByteSpan record) {
  WalCursor c(record);
  (void)read_wal_u64(c);  // the sequence, which the caller reads itself
  const uint8_t type_byte = read_wal_u8(c);
  using enum WalOpType;
  const auto type = static_cast<WalOpType>(type_byte);
  // There is no default case: a byte that matches no enumerator leaves the switch and reaches the
  // throw at the end.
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
    // The sequence and the count are returned as stored; whether they agree with the records
    // between the markers is not checked here.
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
