// Little-endian field writes gathered in a fixed buffer and handed to a component writer in
// large chunks: the payload writers emit millions of 4- and 8-byte fields, and passing each one
// through the file buffer and two SHA-256 contexts separately would cost more than the bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/msgpack.h"
#include "segment/component_file.h"
#include "segment/packed_container.h"
#include "util/coding.h"

namespace quarvelle {

inline void payload_sink_write(ComponentPayloadWriter& sink, ByteSpan bytes) {
  sink.write_component_bytes(bytes);
}
inline void payload_sink_write(ComponentFileWriter& sink, ByteSpan bytes) {
  write_hashed_bytes(sink, bytes);
}

// The number of bytes of the LEB128 form of `v`.
inline size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the LEB128 form of `v` at `at` and returns the byte count (at most 10).
inline size_t put_varint(uint8_t* at, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    at[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  at[n++] = static_cast<uint8_t>(v);
  return n;
}

// Nothing reaches the sink before flush() or a full buffer; callers flush once at the end of
// the payload (a destructor cannot report a write error).
template <typename Sink>
class PayloadStream {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  explicit PayloadStream(Sink& sink) : sink_(sink), storage_(new uint8_t[kCapacity]), buf_(storage_.get()) {}
  PayloadStream(const PayloadStream&) = delete;
  PayloadStream& operator=(const PayloadStream&) = delete;

  template <typename T>
    requires LeField<T>
  void put(T v) {
    reserve(sizeof(T));
    put_le(buf_ + n_, v);
    n_ += sizeof(T);
  }
  void u8(uint8_t v) { put(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void i64(int64_t v) { put(v); }
  void f32(float v) { put(v); }
  void f64(double v) { put(v); }
  // Room for a fixed record of `count` bytes (at most the capacity), to be filled by the
  // record's own encoder: one capacity check per record instead of one per field.
  uint8_t* claim(size_t count) {
    reserve(count);
    uint8_t* at = buf_ + n_;
    n_ += count;
    return at;
  }
  void zeros(size_t count) {
    while (count > 0) {
      reserve(1);
      const size_t take = std::min(count, kCapacity - n_);
      std::memset(buf_ + n_, 0, take);
      n_ += take;
      count -= take;
    }
  }
  void varint(uint64_t v) {
    reserve(10);
    n_ += put_varint(buf_ + n_, v);
  }
  void bytes(ByteSpan data) {
    if (data.size() >= kCapacity) {
      flush();
      payload_sink_write(sink_, data);
      return;
    }
    reserve(data.size());
    std::memcpy(buf_ + n_, data.data(), data.size());
    n_ += data.size();
  }
  void flush() {
    if (n_ == 0) return;
    payload_sink_write(sink_, ByteSpan(buf_, n_));
    n_ = 0;
  }

 private:
  void reserve(size_t count) {
    if (n_ + count > kCapacity) flush();
  }

  Sink& sink_;
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* buf_;
  size_t n_ = 0;
};

}  // namespace quarvelle
