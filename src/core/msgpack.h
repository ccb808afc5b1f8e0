// A small MessagePack reader and writer. The stored formats of the engine (property maps, log
// payloads, positional records of segment manifests and sidecars) are built on it, so its bytes
// and its error texts are part of those formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarvelle {

using ByteBuffer = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// A decode failure. The text is what callers embed in their own EngineError message
// ("edge props decode at offset {}: {}"); the decoder never picks the EngineError variant.
class MsgpackError : public std::runtime_error {
 public:
  explicit MsgpackError(const std::string& text) : std::runtime_error(text) {}
};

// Every caller starts a decode with this nesting budget; a map or array entered with a budget
// of 1 fails with "depth limit exceeded", so 1023 nested containers decode and 1024 do not.
inline constexpr uint16_t kMsgpackDepthBudget = 1024;

// Writers append the smallest form that fits, as MessagePack defines it.
namespace msgpack {

void write_nil(ByteBuffer& out);
void write_bool(ByteBuffer& out, bool v);
void write_uint(ByteBuffer& out, uint64_t v);
// Non-negative values use the unsigned forms, so 200 is written cc c8.
void write_int(ByteBuffer& out, int64_t v);
void write_f32(ByteBuffer& out, float v);
void write_f64(ByteBuffer& out, double v);
void write_str(ByteBuffer& out, std::string_view s);
void write_bin(ByteBuffer& out, ByteSpan bytes);
void write_array_header(ByteBuffer& out, uint32_t n);
void write_map_header(ByteBuffer& out, uint32_t n);

}  // namespace msgpack

// The type of a MessagePack item as found at the reader's position.
enum class MsgpackFamily : uint8_t {
  Nil, Bool, UInt, NegInt, F32, F64, Str, Bin, Array, Map, Ext, Reserved,
};

// A value whose marker and scalar payload have been read: containers carry their count, strings
// and bins a view of their bytes. What a caller does not expect it reports with
// MsgpackReader::invalid_type, whose text names what was found.
struct MsgpackItem {
  MsgpackFamily family = MsgpackFamily::Nil;
  uint8_t marker = 0;
  bool boolean = false;
  uint64_t uint = 0;   // UInt
  int64_t sint = 0;    // NegInt (always < 0)
  double f64 = 0.0;    // F32 (widened) and F64
  ByteSpan bytes;      // Str, Bin, Ext body
  uint32_t count = 0;  // Array, Map: entries; Ext: body length
  int8_t ext_type = 0;
};

class MsgpackReader {
 public:
  explicit MsgpackReader(ByteSpan data, uint16_t depth_budget = kMsgpackDepthBudget)
      : data_(data), depth_(depth_budget) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  // Reads the next item's marker and fixed-size payload; containers are entered, not consumed.
  MsgpackItem read_item();
  // The marker at the position without consuming it (fails at end of input).
  uint8_t peek_marker() const;

  // The fast path of the common case: when the next item is a complete fixstr, consumes it and
  // returns its bytes (no UTF-8 check); otherwise consumes nothing.
  std::optional<ByteSpan> take_fixstr() {
    if (pos_ >= data_.size()) return std::nullopt;
    const uint8_t m = data_[pos_];
    const size_t n = m & 0x1fu;
    if ((m & 0xe0u) != 0xa0u || remaining() < 1 + n) return std::nullopt;
    ByteSpan body = data_.subspan(pos_ + 1, n);
    pos_ += 1 + n;
    return body;
  }
  // As take_fixstr, for text: consumes a complete fixstr whose bytes are all ASCII, and so
  // valid UTF-8 without decoding it; otherwise consumes nothing (the caller's general read then
  // checks, or refuses, what is there).
  std::optional<std::string_view> take_ascii_fixstr() {
    if (pos_ >= data_.size()) return std::nullopt;
    const uint8_t m = data_[pos_];
    const size_t n = m & 0x1fu;
    if ((m & 0xe0u) != 0xa0u || remaining() < 1 + n) return std::nullopt;
    const uint8_t* body = data_.data() + pos_ + 1;
    uint8_t high = 0;
    for (size_t i = 0; i < n; ++i) high |= body[i];
    if ((high & 0x80u) != 0) return std::nullopt;
    pos_ += 1 + n;
    return std::string_view(reinterpret_cast<const char*>(body), n);
  }
  // Consumes a positive or negative fixint (markers 0x00-0x7f, 0xe0-0xff); otherwise consumes
  // nothing.
  std::optional<int64_t> take_fixint() {
    if (pos_ >= data_.size()) return std::nullopt;
    const uint8_t m = data_[pos_];
    if (m <= 0x7fu) {
      ++pos_;
      return static_cast<int64_t>(m);
    }
    if (m >= 0xe0u) {
      ++pos_;
      return static_cast<int64_t>(static_cast<int8_t>(m));
    }
    return std::nullopt;
  }
  // The key of a one-entry map (marker 0x81 then a complete fixstr), without consuming
  // anything: a caller that accepts it consumes marker and key with skip_bytes(2 + key size).
  std::optional<ByteSpan> peek_single_entry_fixstr_key() const {
    if (remaining() < 2 || data_[pos_] != 0x81u) return std::nullopt;
    const uint8_t m = data_[pos_ + 1];
    const size_t n = m & 0x1fu;
    if ((m & 0xe0u) != 0xa0u || remaining() < 2 + n) return std::nullopt;
    return data_.subspan(pos_ + 2, n);
  }
  // Consumes bytes a peek has shown to be there.
  void skip_bytes(size_t n) { pos_ += n; }
  // Consumes a marker already looked at with peek_marker.
  void skip_marker() { ++pos_; }

  // Typed reads: each fails with "invalid type: {found}, expected {expected}" on another type.
  uint32_t read_map_header(std::string_view expected = "a map");
  uint32_t read_array_header(std::string_view expected = "a sequence");
  // A string; a bin holding valid UTF-8 is accepted in its place.
  std::string_view read_str(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  uint64_t read_u64(std::string_view expected = "u64");
  int64_t read_i64(std::string_view expected = "i64");
  // Floats as they are, f32 widened, integers converted to the nearest double.
  double read_f64(std::string_view expected = "f64");
  void read_nil(std::string_view expected = "unit");

  // Skips one complete value of any type without building it; containers count against the
  // nesting budget as decoding them would.
  void skip_value();

  // Nesting budget around one map or array: fails with "depth limit exceeded" at budget 1.
  void enter_container();
  void leave_container() { ++depth_; }

  // Error texts, shared by every decoder built on this reader.
  [[noreturn]] static void invalid_type(const MsgpackItem& found, std::string_view expected);
  [[noreturn]] static void invalid_value(std::string_view found, std::string_view expected);
  [[noreturn]] static void wrong_marker(uint8_t marker);
  // "integer `5`", "string \"x\"", "sequence", ...: what invalid_type says was found.
  static std::string describe(const MsgpackItem& item);
  static std::string marker_name(uint8_t marker);
  // Checks UTF-8; fails with "string found to be invalid utf8: {}".
  static std::string_view check_utf8(ByteSpan bytes);

 private:
  uint8_t take_marker();
  ByteSpan take_data(size_t n);  // fixed-size fields
  ByteSpan take_body(size_t n);  // string, bin and extension bodies
  uint64_t take_be(size_t n);

  ByteSpan data_;
  size_t pos_ = 0;
  uint16_t depth_;
};

}  // namespace quarvelle
