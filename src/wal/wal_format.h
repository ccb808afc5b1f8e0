// The byte format of log generation files: the file name and 8-byte header, the record framing
// (length, CRC-32, sequence, payload) and the payload of each operation, with the field decoders
// and their exact error texts. Everything is little-endian with no padding.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/msgpack.h"
#include "wal/wal_op.h"

namespace quarvelle {

inline constexpr std::array<uint8_t, 4> kWalMagic = {'Q', 'R', 'V', 'L'};
inline constexpr uint32_t kWalFormatVersion = 3;
inline constexpr size_t kWalHeaderSize = 8;
// Bytes of framing before the `L` bytes of a record: the length and the CRC.
inline constexpr size_t kWalRecordPrefixSize = 8;
// A record's `L` (sequence plus payload) must be in 1..kWalMaxRecordLength for the reader to
// accept it, so the writer refuses anything longer.
inline constexpr uint64_t kWalMaxRecordLength = 67108864;
inline constexpr size_t kWalMaxStringBytes = 65535;
inline constexpr size_t kWalMaxBytesField = 67108864;
inline constexpr uint8_t kWalMaxVectorFlags = 3;

// One logged operation with its engine sequence number.
struct SequencedWalOp {
  uint64_t seq = 0;
  WalOp op;
};

// "wal_17.wal" and its path inside the database directory.
std::string wal_generation_file_name(uint64_t generation);
std::filesystem::path wal_generation_path(const std::filesystem::path& dir, uint64_t generation);

std::array<uint8_t, kWalHeaderSize> wal_file_header();
// CorruptWal on a wrong magic or version.
void check_wal_header(std::span<const uint8_t, kWalHeaderSize> header);

// --- Encoding ---

// Append one string (u16 length) or bytes (u32 length) field; oversize values are a
// SerializationError and nothing is appended.
void encode_wal_string(std::string_view text, ByteBuffer& out);
void encode_wal_bytes(ByteSpan data, ByteBuffer& out);
// Clears `scratch` and writes the payload of `op` into it.
void encode_wal_op(const WalOp& op, ByteBuffer& scratch);
// Appends the payload of `op` to `out`; on a refusal `out` keeps only what it held before.
void append_wal_op_payload(const WalOp& op, ByteBuffer& out);

// The display name of an op kind in decode errors, by type byte ("node WAL op", ...).
std::string_view wal_op_name(uint8_t type_byte);

// --- Decoding ---

// A read position over one record's bytes. Every reader checks the remaining length before it
// reads; a short read moves the position to the end and throws CorruptRecord.
struct WalCursor {
  ByteSpan data;
  size_t pos = 0;

  size_t remaining() const { return data.size() - pos; }
  bool at_end() const { return pos >= data.size(); }
};

uint8_t read_wal_u8(WalCursor& c);
uint32_t read_wal_u32(WalCursor& c);
uint64_t read_wal_u64(WalCursor& c);
int64_t read_wal_i64(WalCursor& c);
float read_wal_f32(WalCursor& c);
std::string read_wal_string(WalCursor& c);
// A view into the cursor's data.
ByteSpan read_wal_bytes(WalCursor& c);

// Decodes the op of one record whose checksum matched: `record` is the sequence followed by the
// payload. CorruptRecord or SerializationError with the texts of the format.
WalOp decode_wal_op(ByteSpan record);

}  // namespace quarvelle
