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
#include "util/coding.h"
#include "wal/wal_op.h"

namespace quarvelle {

inline constexpr std::array<uint8_t, 4> kWalMagic = {'Q', 'R', 'V', 'L'};
inline constexpr uint32_t kWalFormatVersion = 3;
inline constexpr size_t kWalHeaderSize = 8;
// Bytes of framing before the `L` bytes of a record: the length and the CRC.
inline constexpr size_t kWalRecordPrefixSize = 8;
inline constexpr size_t kWalRecordLengthAt = 0;  // u32 `L`
inline constexpr size_t kWalRecordCrcAt = 4;     // u32 CRC-32 of the `L` bytes
// The `L` bytes open with the u64 sequence; the payload's type byte follows it.
inline constexpr size_t kWalSequenceSize = 8;
inline constexpr size_t kWalOpTypeAt = kWalSequenceSize;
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
// Appends `head` bytes of room for the caller (their values unspecified) and then the payload of
// `op` to `out`, sized together; on a refusal `out` keeps only what it held before.
void append_wal_op_payload(const WalOp& op, ByteBuffer& out, size_t head = 0);

// The display name of an op kind in decode errors, by type byte ("node WAL op", ...).
std::string_view wal_op_name(uint8_t type_byte);

// --- Decoding ---

// The log's failure text for a read past the end of a record: "unexpected EOF reading {}",
// naming the field's type ("u64", "i64", ...) or the run ("string", "bytes"); CorruptRecord.
struct WalShortRead {
  [[noreturn, gnu::cold]] static void short_read(const LeShortRead& s);
};
// A read position over one record's bytes: every read checks the remaining length first.
using WalCursor = LeCursor<WalShortRead>;

inline uint8_t read_wal_u8(WalCursor& c) { return c.read<uint8_t>(); }
inline uint32_t read_wal_u32(WalCursor& c) { return c.read<uint32_t>(); }
inline uint64_t read_wal_u64(WalCursor& c) { return c.read<uint64_t>(); }
inline int64_t read_wal_i64(WalCursor& c) { return c.read<int64_t>(); }
inline float read_wal_f32(WalCursor& c) { return c.read<float>(); }
std::string read_wal_string(WalCursor& c);
// A view into the cursor's data.
ByteSpan read_wal_bytes(WalCursor& c);

// Decodes the op of one record whose checksum matched: `record` is the sequence followed by the
// payload. CorruptRecord or SerializationError with the texts of the format.
WalOp decode_wal_op(ByteSpan record);

}  // namespace quarvelle
