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

// What a short read was after, for the format's failure to name: a fixed-width field named by
// its type ("u8", "i64", "f32", ...), or a run of bytes named by the caller ("string", "bytes").
struct LeShortRead {
  enum class Kind : uint8_t { Field, Run };
  Kind kind;
  const char* what;
  size_t offset;  // where the read would start
  size_t wanted;  // how many bytes it needs
  size_t length;  // how many bytes there are in all
};

// The name of a field type in failure texts.
template <LeField T>
constexpr const char* le_type_name() {
  if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "f32" : "f64";
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  } else {
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  }
}

// A format's failure: a type whose static `short_read(const LeShortRead&)` throws the error
// that format reports and never returns.
template <typename F>
concept LeFailure = requires(const LeShortRead& s) { F::short_read(s); };

// A reading position over bytes whose every read is bounds-checked. A short read calls the
// format's own failure with what was read, where and how much, so each decoder keeps its
// messages while sharing the reads; the failure is a template parameter and sits out of line,
// so a read that fits costs one compare and one move. The reads are forced inline: left to
// itself the compiler keeps them as calls in decoders that make many (a metadata row is seven),
// and the call costs more than the read. A fixed record is checked once with
// `need` and then read field by field with the unchecked `get`/`get_at`. A failed read leaves
// the position where it was.
template <LeFailure Fail>
class LeCursor {
 public:
  // A start past the end is allowed: it has nothing left, and every read from it fails.
  explicit LeCursor(std::span<const uint8_t> bytes, size_t offset = 0) : bytes_(bytes), pos_(offset) {}

  size_t offset() const { return pos_; }
  size_t remaining() const { return pos_ <= bytes_.size() ? bytes_.size() - pos_ : 0; }
  bool at_end() const { return pos_ >= bytes_.size(); }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // Fails, naming the run `what`, unless `n` more bytes are there.
  [[gnu::always_inline]] void need(size_t n, const char* what = "bytes") const {
    if (!fits(n)) [[unlikely]] fail({LeShortRead::Kind::Run, what, pos_, n, bytes_.size()});
  }

  // Unchecked reads of a record `need` has covered.
  template <LeField T>
  [[gnu::always_inline]] T get() {
    assert(sizeof(T) <= remaining());
    const T v = get_le<T>(bytes_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  // The field `at` bytes past the current position, without moving.
  template <LeField T>
  [[gnu::always_inline]] T get_at(size_t at) const {
    assert(at + sizeof(T) <= remaining());
    return get_le<T>(bytes_.data() + pos_ + at);
  }

  // Checked reads. A field's failure names its type.
  template <LeField T>
  [[gnu::always_inline]] T read() {
    if (!fits(sizeof(T))) [[unlikely]] {
      fail({LeShortRead::Kind::Field, le_type_name<T>(), pos_, sizeof(T), bytes_.size()});
    }
    return get<T>();
  }
  [[gnu::always_inline]] std::span<const uint8_t> take(size_t n, const char* what = "bytes") {
    need(n, what);
    const auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(size_t n, const char* what = "bytes") {
    need(n, what);
    pos_ += n;
  }

 private:
  // Also false for an empty run at a start past the end, which names no bytes of the input.
  [[gnu::always_inline]] bool fits(size_t n) const { return pos_ <= bytes_.size() && n <= bytes_.size() - pos_; }

  [[noreturn, gnu::cold, gnu::noinline]] static void fail(LeShortRead s) {
    Fail::short_read(s);
    std::unreachable();
  }

  std::span<const uint8_t> bytes_;
  size_t pos_;
};

// The checked field at `offset`, for decoders that read where a table puts a field rather than
// in order; a failure reports `offset` as the cursor's would.
template <LeField T, LeFailure Fail>
[[gnu::always_inline]] inline T read_le_at(std::span<const uint8_t> bytes, uint64_t offset) {
  return LeCursor<Fail>(bytes, offset).template read<T>();
}

}  // namespace quarvelle
