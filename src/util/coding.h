// The little-endian coding every stored format is written and read with: fixed-width puts and
// gets at a position, appends to a growing buffer, and a reading cursor that checks the bounds
// of what it reads. Everything is inline and memcpy-based, so a field costs one move on a
// little-endian host; the record decoders and the log codec sit on these in their inner loops.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarvelle {

template <typename T>
concept LeField = std::is_arithmetic_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 ||
                                              sizeof(T) == 4 || sizeof(T) == 8);

namespace coding_detail {
template <typename T>
using Bits = std::conditional_t<
    sizeof(T) == 1, uint8_t,
    std::conditional_t<sizeof(T) == 2, uint16_t,
                       std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
}  // namespace coding_detail

// Stores `v` little-endian at `at` and returns the position just past it.
template <LeField T>
inline uint8_t* put_le(uint8_t* at, T v) {
  if constexpr (std::endian::native != std::endian::little && sizeof(T) > 1) {
    const auto swapped = std::byteswap(std::bit_cast<coding_detail::Bits<T>>(v));
    std::memcpy(at, &swapped, sizeof(T));
  } else {
    std::memcpy(at, &v, sizeof(T));
  }
  return at + sizeof(T);
}

// The little-endian `T` at `at`; the caller has checked that sizeof(T) bytes are there.
template <LeField T>
inline T get_le(const uint8_t* at) {
  if constexpr (std::endian::native != std::endian::little && sizeof(T) > 1) {
    coding_detail::Bits<T> bits;
    std::memcpy(&bits, at, sizeof(T));
    return std::bit_cast<T>(std::byteswap(bits));
  } else {
    T v;
    std::memcpy(&v, at, sizeof(T));
    return v;
  }
}

// Appends `v` little-endian: one grow and one copy, not a push per byte.
template <LeField T>
inline void append_le(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  put_le(out.data() + at, v);
}

// A reading position over bytes whose every read is bounds-checked. A short read calls the
// format's own failure, which throws the error that format reports (and must not return), so
// each decoder keeps its messages while sharing the reads. A fixed record is checked once with
// `need` and then read field by field with the unchecked `get`/`get_at`.
class LeCursor {
 public:
  // Called with the position, the byte count wanted and the total length.
  using ShortRead = void (*)(size_t offset, size_t wanted, size_t length);

  LeCursor(std::span<const uint8_t> bytes, ShortRead on_short, size_t offset = 0)
      : bytes_(bytes), pos_(offset), on_short_(on_short) {}

  size_t offset() const { return pos_; }
  size_t remaining() const { return pos_ <= bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool at_end() const { return pos_ >= bytes_.size(); }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // Fails through the format's handler unless `n` more bytes are there.
  void need(size_t n) const {
    if (n > remaining()) [[unlikely]] {
      on_short_(pos_, n, bytes_.size());
      std::unreachable();
    }
  }

  // Unchecked reads of a record `need` has covered.
  template <LeField T>
  T get() {
    assert(sizeof(T) <= remaining());
    const T v = get_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  // The field `at` bytes past the current position, without moving.
  template <LeField T>
  T get_at(size_t at) const {
    assert(at + sizeof(T) <= remaining());
    return get_le<T>(bytes_.data() + pos_ + at);
  }

  // Checked reads.
  template <LeField T>
  T read() {
    need(sizeof(T));
    return get<T>();
  }
  std::span<const uint8_t> take(size_t n) {
    need(n);
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(size_t n) {
    need(n);
    pos_ += n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_;
  ShortRead on_short_;
};

}  // namespace quarvelle
